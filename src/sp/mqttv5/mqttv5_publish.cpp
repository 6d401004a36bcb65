// MqttV5Client's publications: Pub queues them without waiting and PubMqtt waits for the
// outcome; the connection's publisher hands them to the broker, raises [9] for each answer
// and counts and logs those that fail.
#include <algorithm>
#include <future>

#include "goutils/utils/logger.h"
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

// A broker that refuses every publication must not fill the log: at most one line in this.
constexpr ostrel::Duration kPubFailLogEvery = 10 * ostrel::kSecond;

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
  // A lent view is copied: the block outlives the call.
  return QueuePub({std::string(topic), qos, expiry, payload.Detach(),
                   SteadyClock::now() + Steady(opts_.pub_deadline), nullptr})
      .value;
}

ostrel::Result<int> MqttV5Client::State::PubMqtt(std::string_view topic, std::uint8_t qos,
                                                 std::uint32_t expiry,
                                                 const ostrel::Bytes& payload) {
  MqttPendingPub pub{std::string(topic),
                     qos,
                     expiry,
                     payload.Detach(),
                     SteadyClock::now() + Steady(opts_.pub_deadline),
                     nullptr};
  // The publisher's own events and the client library's threads cannot wait for an answer
  // that they would have to bring: there the outcome is not known when the block is queued.
  if (OnPublisherThread() || MqttConn::InHandler()) return QueuePub(std::move(pub));
  auto outcome = std::make_shared<std::promise<ostrel::Error>>();
  std::future<ostrel::Error> answered = outcome->get_future();
  pub.done = [outcome](const ostrel::Error& err) {
    try {
      outcome->set_value(err);
    } catch (const std::future_error&) {
      // told already: the first outcome stands
    }
  };
  if (auto queued = QueuePub(std::move(pub)); queued.err) return queued;
  // Every queued block is answered or fails within its two deadlines; one that goes with a
  // fault or its queue breaks the promise.
  ostrel::Error err;
  try {
    err = answered.get();
  } catch (const std::future_error&) {
    err = ostrel::NewError("mqtt publish: dropped");
  }
  if (err) return {-1, err};
  return {1, nullptr};
}

ostrel::Result<int> MqttV5Client::State::QueuePub(MqttPendingPub pub) {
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
  if (!queue->TryPush(std::move(pub))) {
    pub_dropped.fetch_add(1);
    return {-1, ErrPubQueueFull()};
  }
  return {1, nullptr};
}

void MqttV5Client::State::PubFailed(const MqttPendingPub& pub, const ostrel::Error& err) {
  pub_failed.fetch_add(1);
  if (dynamic_cast<const MqttRefusedError*>(err.get()) != nullptr) {
    pub_refused.fetch_add(1);
  } else if (dynamic_cast<const MqttNoAnswerError*>(err.get()) != nullptr) {
    pub_timeout.fetch_add(1);
  }
  std::uint64_t unlogged = 0;
  bool log = false;
  {
    const ostrel::Time now = opts_.clock->Now();
    ostrel::MutexLock lock(pub_log_mu_);
    if (pub_logged_at_.IsZero() || now.Sub(pub_logged_at_) >= kPubFailLogEvery) {
      log = true;
      unlogged = std::exchange(pub_unlogged_, 0);
      pub_logged_at_ = now;
    } else {
      ++pub_unlogged_;
    }
  }
  if (log) {
    std::string text = ostrel::Sprintf("[%s]发布失败:%s", showaddr_, ostrel::ErrText(err));
    if (unlogged > 0) text += ostrel::Sprintf(" (%d more not reported)", unlogged);
    goutils::utils::GlobalLogger().WarnTypef("mqtt", "%s", text);
  }
  if (pub.done) pub.done(err);
}

void MqttV5Client::State::PubWork(const std::shared_ptr<MqttPubQueue>& queue) {
  tl_publisher = this;
  std::deque<MqttInFlight> inflight;
  auto answer_first = [&] {
    // A fault costs this block only, counted as failed; it is recorded where it is caught.
    if (!ostrel::CatchPanic([&] { AnswerPub(inflight.front()); }))
      PubFailed(inflight.front().pub, ostrel::NewError("mqtt publish: fault while answering"));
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
        pub_failed.fetch_add(1);  // the block went with the fault; nobody waits for it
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
  if (!conn) return PubFailed(pub, ostrel::ErrClosedPipe());
  auto [ref, err] =
      conn->StartPublish(pub.topic, pub.qos, pub.expiry, pub.payload.span(), pub.until);
  if (err) return PubFailed(pub, err);
  inflight.push_back({std::move(pub), std::move(conn), std::move(ref),
                      SteadyClock::now() + Steady(opts_.pub_deadline)});
}

void MqttV5Client::State::AnswerPub(const MqttInFlight& f) {
  if (ostrel::Error err = f.conn->AwaitPublish(*f.ref, f.until)) return PubFailed(f.pub, err);
  if (f.pub.done) f.pub.done(nullptr);
  ex_.Pub(sputils::kTopicNotifyExt, 0,
          {Value(sputils::kEvtSent), Value(static_cast<int>(f.pub.payload.size())),
           Value(f.pub.payload), Value(f.pub.topic)});
}

}  // namespace sp::mqttv5
