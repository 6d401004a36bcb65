// MqttV5Client's publications: Pub and PubMqtt queue them without waiting, and the
// connection's publisher hands them to the broker in batches and raises [9] for each answer.
#include "ostrel/format.h"
#include "ostrel/io.h"
#include "ostrel/strmap.h"
#include "sp/mqttv5/mqttv5_state.h"

namespace sp::mqttv5 {
namespace {

using ostrel::Value;
using SteadyClock = std::chrono::steady_clock;

const ostrel::Error& ErrPubNotConnected() {
  static const auto* err = new ostrel::Error(ostrel::NewError("mqtt publish: not connected"));
  return *err;
}

const ostrel::Error& ErrPubQueueFull() {
  static const auto* err = new ostrel::Error(ostrel::NewError("mqtt publish: queue full"));
  return *err;
}

SteadyClock::duration Steady(ostrel::Duration d) {
  return std::chrono::duration_cast<SteadyClock::duration>(d);
}

}  // namespace

int MqttV5Client::State::Pub(std::string_view topic, const ostrel::Args& args) {
  if (args.empty()) return -1;
  std::uint8_t qos = 1;
  std::uint32_t expiry = 0;
  if (args.size() >= 2) {
    if (auto opt = args.back().As<PubArgOption>()) {
      qos = opt->qos;
      expiry = opt->expiry.value_or(0);
    } else if (args[1].kind() == ostrel::Kind::String) {
      ostrel::StrMap settings;
      settings.URLFormDecode(args[1].AsString());
      qos = static_cast<std::uint8_t>(settings.IntByName("qos", 1));
      expiry = static_cast<std::uint32_t>(settings.IntByName("exp", 0));
    }
  }
  ostrel::Bytes payload;
  if (args[0].kind() == ostrel::Kind::Bytes) {
    payload = args[0].AsBytes();
  } else if (args[0].kind() == ostrel::Kind::String) {
    const std::string& text = args[0].AsString();
    payload =
        ostrel::Bytes::Borrow({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  } else {
    return -1;
  }
  return PubMqtt(topic, qos, expiry, payload).value;
}

ostrel::Result<int> MqttV5Client::State::PubMqtt(std::string_view topic, std::uint8_t qos,
                                                 std::uint32_t expiry,
                                                 const ostrel::Bytes& payload) {
  std::shared_ptr<MqttConn> conn;
  std::shared_ptr<MqttPubQueue> queue;
  {
    ostrel::MutexLock lock(cmmu_);
    conn = cm_;
    queue = pubq_;
  }
  if (!conn || !queue) return {-1, ostrel::ErrClosedPipe()};
  // Queued while the connection is down, a block would only wait out its deadline.
  if (!conn->Connected()) return {-1, ErrPubNotConnected()};
  // A lent view is copied: the block outlives the call.
  MqttPendingPub pub{std::string(topic), qos, expiry, payload.Detach(),
                     SteadyClock::now() + Steady(opts_.pub_deadline)};
  if (!queue->TryPush(std::move(pub))) {
    pub_dropped.fetch_add(1);
    return {-1, ErrPubQueueFull()};
  }
  return {1, nullptr};
}

void MqttV5Client::State::PubWork(const std::shared_ptr<MqttPubQueue>& queue) {
  std::vector<MqttPendingPub> batch;
  while (std::optional<MqttPendingPub> first = queue->Pop()) {
    batch.clear();
    batch.push_back(std::move(*first));
    while (batch.size() < kMqttPubBatch) {
      std::optional<MqttPendingPub> next = queue->TryPop();
      if (!next) break;
      batch.push_back(std::move(*next));
    }
    // A fault costs this batch only; it is recorded where it is caught.
    (void)ostrel::CatchPanic([&] { PublishBatch(batch); });
  }
}

void MqttV5Client::State::PublishBatch(std::vector<MqttPendingPub>& batch) {
  // After a close there is no connection: what is left fails at once.
  std::shared_ptr<MqttConn> conn = Conn();
  struct Started {
    MqttPendingPub* pub;
    MqttPublicationRef ref;
    SteadyClock::time_point until;
  };
  std::vector<Started> started;
  started.reserve(batch.size());
  auto await_all = [&] {
    for (const Started& s : started) {
      if (conn->AwaitPublish(*s.ref, s.until)) {
        pub_failed.fetch_add(1);
        continue;
      }
      const MqttPendingPub& pub = *s.pub;
      ex_.Pub(sputils::kTopicNotifyExt, 0,
              {Value(sputils::kEvtSent), Value(static_cast<int>(pub.payload.size())),
               Value(pub.payload), Value(pub.topic)});
    }
    started.clear();
  };
  for (MqttPendingPub& pub : batch) {
    if (!conn) {
      pub_failed.fetch_add(1);
      continue;
    }
    auto start = [&] {
      return conn->StartPublish(pub.topic, pub.qos, pub.expiry, pub.payload.span(), pub.until);
    };
    ostrel::Result<MqttPublicationRef> r = start();
    if (r.err && !started.empty()) {
      // The broker takes only so many unanswered publications (its receive maximum): the
      // ones under way are answered first, then this one goes again.
      await_all();
      r = start();
    }
    if (r.err) {
      pub_failed.fetch_add(1);
      continue;
    }
    started.push_back({&pub, std::move(r.value), SteadyClock::now() + Steady(opts_.pub_deadline)});
  }
  if (conn) await_all();
}

}  // namespace sp::mqttv5
