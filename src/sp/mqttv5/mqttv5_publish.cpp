// MqttV5Client's publications: Pub and PubMqtt queue them without waiting, and the
// connection's publisher hands them to the broker and raises [9] for each answer.
#include <algorithm>

#include "ostrel/format.h"
#include "ostrel/io.h"
#include "ostrel/panic_record.h"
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

// The connection whose publisher runs on this thread.
thread_local const void* tl_publisher = nullptr;

}  // namespace

bool MqttV5Client::State::OnPublisherThread() const {
  return tl_publisher == this;
}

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
  tl_publisher = this;
  std::deque<MqttInFlight> inflight;
  auto answer_first = [&] {
    // A fault costs this block only, counted as failed; it is recorded where it is caught.
    if (!ostrel::CatchPanic([&] { AnswerPub(inflight.front()); })) pub_failed.fetch_add(1);
    inflight.pop_front();
  };
  while (true) {
    // Beyond the broker's receive maximum the client would hold a publication back until
    // its next timer tick: the oldest answer is taken first. A block waits in the queue
    // meanwhile, where it counts against the bound.
    const std::shared_ptr<MqttConn> conn = Conn();
    const std::size_t window =
        conn ? std::clamp<std::size_t>(conn->ReceiveMaximum(), 1, kMqttPubWindow) : kMqttPubWindow;
    if (inflight.size() >= window) {
      answer_first();
      continue;
    }
    std::optional<MqttPendingPub> next = inflight.empty() ? queue->Pop() : queue->TryPop();
    if (next) {
      if (!ostrel::CatchPanic([&] { StartPub(std::move(*next), conn, inflight); }))
        pub_failed.fetch_add(1);
    } else if (!inflight.empty()) {
      answer_first();
    } else {
      return;  // closed, and nothing under way
    }
  }
}

void MqttV5Client::State::StartPub(MqttPendingPub pub, std::shared_ptr<MqttConn> conn,
                                   std::deque<MqttInFlight>& inflight) {
  // After a close there is no connection: what is left fails at once.
  if (!conn) {
    pub_failed.fetch_add(1);
    return;
  }
  auto [ref, err] =
      conn->StartPublish(pub.topic, pub.qos, pub.expiry, pub.payload.span(), pub.until);
  if (err) {
    pub_failed.fetch_add(1);
    return;
  }
  inflight.push_back({std::move(pub), std::move(conn), std::move(ref),
                      SteadyClock::now() + Steady(opts_.pub_deadline)});
}

void MqttV5Client::State::AnswerPub(const MqttInFlight& f) {
  if (f.conn->AwaitPublish(*f.ref, f.until)) {
    pub_failed.fetch_add(1);
    return;
  }
  ex_.Pub(sputils::kTopicNotifyExt, 0,
          {Value(sputils::kEvtSent), Value(static_cast<int>(f.pub.payload.size())),
           Value(f.pub.payload), Value(f.pub.topic)});
}

}  // namespace sp::mqttv5
