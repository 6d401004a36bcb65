// MqttV5Client's publications: Pub queues them without waiting and PubMqtt waits for the
// outcome; the connection's publisher hands them to the broker, raises [9] for each answer
// and counts and logs those that fail.
#include <algorithm>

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

const ostrel::Error& ErrPubQueueFull() {
  static const auto* err = new ostrel::Error(ostrel::NewError("mqtt publish: queue full"));
  return *err;
}

const ostrel::Error& ErrPubNoAnswer() {
  static const auto* err = new ostrel::Error(
      std::make_shared<const MqttNoAnswerError>("mqtt publish: no answer in time"));
  return *err;
}

SteadyClock::duration Steady(ostrel::Duration d) {
  return std::chrono::duration_cast<SteadyClock::duration>(d);
}

// The connection whose publisher runs on this thread.
thread_local const void* tl_publisher = nullptr;

}  // namespace

bool MqttPubWaiter::Waiting() {
  ostrel::MutexLock lock(mu_);
  return !gave_up_;
}

bool MqttPubWaiter::Claim() {
  ostrel::MutexLock lock(mu_);
  if (gave_up_) return false;
  claimed_ = true;
  return true;
}

bool MqttPubWaiter::Tell(const ostrel::Error& err) {
  {
    ostrel::MutexLock lock(mu_);
    if (gave_up_ || told_) return !gave_up_;
    told_ = true;
    outcome_ = err;
  }
  cv_.notify_all();
  return true;
}

ostrel::Error MqttPubWaiter::Wait(bool* unclaimed) {
  ostrel::MutexLock lock(mu_);
  cv_.wait_until(lock.Native(), until_, [this] {
    mu_.AssertHeld();
    return told_;
  });
  *unclaimed = false;
  if (told_) return outcome_;
  gave_up_ = true;
  *unclaimed = !claimed_;
  return ErrPubNoAnswer();
}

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
  // One deadline from the call, whether the block waits in the queue or for the broker.
  const auto until = SteadyClock::now() + Steady(opts_.pub_deadline);
  MqttPendingPub pub{std::string(topic), qos, expiry, payload.Detach(), until, nullptr};
  // The publisher's own events and the client library's threads cannot wait for an answer
  // that they would have to bring: there the outcome is not known when the block is queued.
  if (OnPublisherThread() || MqttConn::InHandler()) return QueuePub(std::move(pub));
  auto waiter = std::make_shared<MqttPubWaiter>(until);
  pub.waiter = waiter;
  if (auto queued = QueuePub(std::move(pub)); queued.err) return queued;
  bool unclaimed = false;
  if (ostrel::Error err = waiter->Wait(&unclaimed)) {
    // Never handed over, it never will be: lost, and counted now rather than when the
    // publisher reaches it behind a window the broker may keep full.
    if (unclaimed) CountPubLoss(err);
    return {-1, err};
  }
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
  // Queued while the link is down too: it waits for the next link within its deadline, and
  // the redial after a loss is at once, so a short outage neither loses blocks nor cuts the
  // stream they make in the middle of a frame.
  if (!queue->TryPush(std::move(pub))) {
    LogPubLoss(ErrPubQueueFull());
    pub_dropped.fetch_add(1);  // logged first, as for a failure
    return {-1, ErrPubQueueFull()};
  }
  return {1, nullptr};
}

void MqttV5Client::State::PubFailed(const MqttPendingPub& pub, const ostrel::Error& err) {
  CountPubLoss(err);
  if (pub.waiter) (void)pub.waiter->Tell(err);  // a caller that gave up knows already
}

void MqttV5Client::State::CountPubLoss(const ostrel::Error& err) {
  // Its kind is counted and it is logged (or held back for the next line) first: whoever
  // sees the failure counted sees its kind and its log too.
  if (dynamic_cast<const MqttRefusedError*>(err.get()) != nullptr) {
    pub_refused.fetch_add(1);
  } else if (dynamic_cast<const MqttNoAnswerError*>(err.get()) != nullptr) {
    pub_timeout.fetch_add(1);
  } else if (dynamic_cast<const MqttNotConnectedError*>(err.get()) != nullptr ||
             dynamic_cast<const MqttLinkLostError*>(err.get()) != nullptr) {
    pub_down.fetch_add(1);
  }
  LogPubLoss(err);
  pub_failed.fetch_add(1);
}

void MqttV5Client::State::LogPubLoss(const ostrel::Error& err) {
  if (!lost_.Refused()) return;
  std::string text = ostrel::Sprintf("[%s]发布失败:%s", showaddr_, ostrel::ErrText(err));
  if (const std::uint64_t n = lost_.InBurst(); n > 1)
    text += ostrel::Sprintf(" (%d lost so far)", n);
  goutils::utils::GlobalLogger().WarnTypef("mqtt", "%s", text);
}

void MqttV5Client::State::EndPubLoss() {
  if (lost_.InBurst() == 0) return;
  if (const std::uint64_t n = lost_.End(); n > 0) {
    goutils::utils::GlobalLogger().WarnTypef(
        "mqtt", "[%s]发布失败:%d lost in all until the broker answered again", showaddr_, n);
  }
}

void MqttPubLane::Lose(MqttPendingPub pub) {
  auto at = std::upper_bound(
      lost.begin(), lost.end(), pub.seq,
      [](std::uint64_t seq, const MqttPendingPub& other) { return seq < other.seq; });
  lost.insert(at, std::move(pub));
  before_lost = inflight.size();
}

void MqttV5Client::State::PubWork(const std::shared_ptr<MqttPubQueue>& queue) {
  tl_publisher = this;
  MqttPubLane lane;
  while (true) {
    // The broker takes publications again and the queue has room for half of it: a burst of
    // losses is over.
    if (std::exchange(taken_, false) && queue->Size() <= queue->Capacity() / 2) EndPubLoss();
    // Beyond the broker's receive maximum the client would hold a publication back until
    // its next timer tick: the oldest answer is taken first. A block waits in the queue
    // meanwhile, where it counts against the bound.
    const std::shared_ptr<MqttConn> conn = Conn();
    const std::size_t window =
        conn ? std::clamp<std::size_t>(conn->ReceiveMaximum(), 1, kMqttPubWindow) : kMqttPubWindow;
    // Nothing goes to a new link before every block handed to the last is answered: one the
    // client dropped with that link goes again, and not after newer ones.
    const bool old_link = !lane.inflight.empty() && conn &&
                          MqttConn::LinkOf(*lane.inflight.front().ref) != conn->Link();
    if (lane.inflight.size() >= window || lane.before_lost > 0 || old_link) {
      AnswerFirst(lane);
      continue;
    }
    std::optional<MqttPendingPub> next;
    if (!lane.lost.empty()) {
      next = std::move(lane.lost.front());
      lane.lost.pop_front();
    } else {
      next = lane.inflight.empty() ? queue->Pop() : queue->TryPop();
      if (next) next->seq = ++lane.taken;
    }
    if (next) {
      if (!ostrel::CatchPanic([&] { StartPub(std::move(*next), conn, lane); }))
        pub_failed.fetch_add(1);  // the block went with the fault; nobody waits for it
    } else if (!lane.inflight.empty()) {
      AnswerFirst(lane);
    } else {
      return;  // closed, and nothing under way
    }
  }
}

void MqttV5Client::State::StartPub(MqttPendingPub pub, std::shared_ptr<MqttConn> conn,
                                   MqttPubLane& lane) {
  // Its caller was told it failed: it does not go out later, and was counted then unless
  // the publisher had claimed it before.
  if (pub.waiter && !pub.waiter->Claim()) {
    if (pub.claimed) PubFailed(pub, ErrPubNoAnswer());
    return;
  }
  pub.claimed = pub.waiter != nullptr;
  // After a close there is no connection: what is left fails at once.
  if (!conn) return PubFailed(pub, ostrel::ErrClosedPipe());
  // Behind blocks under way it goes to their link or waits: a newer link before every one of
  // them is answered would take it ahead of those its predecessor loses.
  const std::uint64_t on_link =
      lane.inflight.empty() ? 0 : MqttConn::LinkOf(*lane.inflight.front().ref);
  auto [ref, err] = conn->StartPublish(pub.topic, pub.qos, pub.expiry, pub.payload.span(),
                                       pub.until, pub.after_link, on_link);
  if (err) {
    if (GoesAgain(pub, err)) return lane.Lose(std::move(pub));
    return PubFailed(pub, err);
  }
  const auto answer_by = pub.waiter ? pub.until : SteadyClock::now() + Steady(opts_.pub_deadline);
  lane.inflight.push_back({std::move(pub), std::move(conn), std::move(ref), answer_by});
}

void MqttV5Client::State::AnswerFirst(MqttPubLane& lane) {
  Answer answer = Answer::kDone;
  // A fault costs this block only, counted as failed; it is recorded where it is caught.
  if (!ostrel::CatchPanic([&] { answer = AnswerPub(lane.inflight.front()); }))
    PubFailed(lane.inflight.front().pub, ostrel::NewError("mqtt publish: fault while answering"));
  if (answer == Answer::kWaits) return;
  MqttInFlight f = std::move(lane.inflight.front());
  lane.inflight.pop_front();
  lane.before_lost -= std::min<std::size_t>(lane.before_lost, 1);
  if (answer == Answer::kAgain) lane.Lose(std::move(f.pub));
}

bool MqttV5Client::State::GoesAgain(MqttPendingPub& pub, const ostrel::Error& err) {
  const auto* lost = dynamic_cast<const MqttLinkLostError*>(err.get());
  if (lost == nullptr || (pub.waiter && !pub.waiter->Waiting())) return false;
  // Lost once with its link, a block goes to the next: a brief loss costs nothing. A block
  // lost twice (a link that comes and goes at once) fails. One its link went without ever
  // taking waits, as a block made while the link is down does.
  if (lost->Handed()) {
    if (pub.again) return false;
    pub.again = true;
    if (!pub.waiter) pub.until = SteadyClock::now() + Steady(opts_.pub_deadline);
  }
  pub.after_link = lost->Link();
  return true;
}

MqttV5Client::State::Answer MqttV5Client::State::AnswerPub(MqttInFlight& f) {
  ostrel::Error err = f.conn->AwaitPublish(*f.ref, f.until);
  // A close takes along what is under way: failed as closed, whatever the client says.
  const bool closed = Conn() != f.conn;
  if (dynamic_cast<const MqttNoAnswerError*>(err.get()) != nullptr) {
    // The client holds the block until the broker answers or the link goes: a broker that
    // stalls (mosquitto stopped for 30 s) answers late, and what it took is no loss. Given
    // up here, it would stay in the client, which refuses new blocks once it holds 100, and
    // its late answer would make a block counted lost that did arrive.
    if (!closed && f.conn->Link() == MqttConn::LinkOf(*f.ref)) {
      f.until = SteadyClock::now() + Steady(opts_.pub_deadline);
      return Answer::kWaits;
    }
    // Its link went without the client failing it yet.
    err = std::make_shared<const MqttLinkLostError>(
        "mqtt publish: lost with the link (no answer before it went)", MqttConn::LinkOf(*f.ref),
        true);
  }
  if (closed && dynamic_cast<const MqttLinkLostError*>(err.get()) != nullptr)
    err = ostrel::ErrClosedPipe();
  if (GoesAgain(f.pub, err)) return Answer::kAgain;
  if (err) {
    PubFailed(f.pub, err);
    return Answer::kDone;
  }
  // Taken, in time for its caller or not: sent, whatever the caller was told.
  taken_ = true;
  if (f.pub.waiter) (void)f.pub.waiter->Tell(nullptr);
  ex_.Pub(sputils::kTopicNotifyExt, 0,
          {Value(sputils::kEvtSent), Value(static_cast<int>(f.pub.payload.size())),
           Value(f.pub.payload), Value(f.pub.topic)});
  return Answer::kDone;
}

}  // namespace sp::mqttv5
