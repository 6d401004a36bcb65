// RedisSpClient: start and close, its receive thread and its publisher (which pings too),
// patterns per first and last local session, publishing with its events, and the status text.
#include "sp/redis/redis_sp_client.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "goutils/dnet/refusal_burst.h"
#include "goutils/utils/logger.h"
#include "ostrel/blocking_queue.h"
#include "ostrel/format.h"
#include "ostrel/go.h"
#include "ostrel/mutex.h"
#include "ostrel/panic_record.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/timeutil.h"
#include "ostrel/wait_group.h"
#include "sp/sputils/subscribe.h"

namespace sp::redis {
namespace {

using ostrel::Value;

// The connection whose publisher runs on this thread (its events run there).
thread_local const void* tl_redis_publisher = nullptr;

ostrel::StrMap DecodeKey(std::string_view key) {
  ostrel::StrMap m;
  m.URLFormDecode(key);
  return m;
}

// Topics of the object's own events are never subscribed at the server ("evt" alone is).
bool IsEventTopic(std::string_view topic) {
  return topic.size() > 3 && topic.starts_with(sputils::kLocalEventPrefix);
}

}  // namespace

void JoinStopped(std::jthread t) {
  if (!t.joinable()) return;
  if (t.get_id() != std::this_thread::get_id()) {
    t.join();
    return;
  }
  auto held = std::make_shared<std::jthread>(std::move(t));
  ostrel::Go([held] { held->join(); });
}

// A publication waiting for the publisher.
struct RedisPendingPub {
  std::string channel;
  ostrel::Bytes payload;  // owned
};
using RedisPubQueue = ostrel::BlockingQueue<RedisPendingPub>;

namespace {

const ostrel::Error& ErrNotConnected() {
  static const auto* err = new ostrel::Error(ostrel::NewError("redis: not connected"));
  return *err;
}

const ostrel::Error& ErrQueueFull() {
  static const auto* err = new ostrel::Error(ostrel::NewError("redis publish: queue full"));
  return *err;
}

}  // namespace

// Publications sent on one connection before their answers are read.
constexpr std::size_t kRedisPubBatch = 64;

class RedisSpClient::State : public std::enable_shared_from_this<State> {
 public:
  State(std::string_view key, RedisSpOptions opts) : opts_(std::move(opts)) {
    const ostrel::StrMap conf = DecodeKey(key);
    opts_.client.addr = conf.StringByName("connstr", "");
    opts_.client.user = conf.StringByName("user", "");
    opts_.client.pass = conf.StringByName("pass", "");
    showaddr_ = DecodeKey(ostrel::MaskConnKeyPasswords(key)).StringByName("connstr", "");
  }

  ostrel::Error CheckStart();
  ostrel::Error Close();
  void JoinThreads();
  void Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn);
  bool Unsub(std::string_view id, std::string_view topic);
  int Pub(std::string_view topic, const ostrel::Args& args);
  ostrel::Error Ping();
  std::string GetStatus();

  ostrel::WaitGroup closewg;
  // Publications refused by a full queue, and those lost otherwise: of these, the ones the
  // server refused (an error reply) and the ones lost with it (refused while it was known
  // down, or failed on the way to it).
  std::atomic<std::uint64_t> pub_dropped{0};
  std::atomic<std::uint64_t> pub_failed{0};
  std::atomic<std::uint64_t> pub_refused{0};

 private:
  void SetStatus(const std::string& text) {
    std::string stamped = "[" + ostrel::NowString() + "]" + text;
    ostrel::MutexLock lock(statusmu_);
    statusText_ = std::move(stamped);
  }
  std::shared_ptr<RedisPool> Pool() {
    ostrel::MutexLock lock(cmmu_);
    return cm_;
  }
  void Notify(std::string_view topic, const ostrel::Args& values) { ex_.Pub(topic, 0, values); }
  void SendError(std::string_view topic, std::string_view why) {
    Notify(sputils::kTopicNotify,
           {Value(sputils::kEvtSendError),
            Value(ostrel::NewError(ostrel::Sprintf("pub:%s, err:%s", topic, why)))});
  }
  void Receive(const std::shared_ptr<RedisPatternStream>& stream);
  // The publisher: sends queued publications in batches and pings between them, until the
  // queue is closed.
  void PubWork(const std::shared_ptr<RedisPubQueue>& queue);
  void PublishBatch(std::vector<RedisPendingPub>& batch);
  void PingNow();
  // Counts a block lost and logs the first of a burst at once, then one line every 10 s while
  // it lasts; the burst's count is logged once the server answers again with room for half
  // the queue (EndPubLoss, after each batch and each ping).
  void PubLost(std::string_view topic, const ostrel::Error& err);
  void EndPubLoss(const RedisPubQueue& queue);
  // A half that lost the server says so once ("(pub)" or "(sub)" after the address); its
  // return is said too. `half` is 0 for the publisher and 1 for the subscription stream.
  void Tell(int half, bool up, const std::string& why);

  RedisSpOptions opts_;
  std::string showaddr_;
  sputils::Subscribe ex_;

  ostrel::SharedMutex startlk_;
  int startedflag_ PEX_GUARDED_BY(startlk_) = 0;
  std::jthread recv_ PEX_GUARDED_BY(startlk_);
  std::jthread publisher_ PEX_GUARDED_BY(startlk_);

  // The client and the publication queue of the current start.
  ostrel::Mutex cmmu_;
  std::shared_ptr<RedisPool> cm_ PEX_GUARDED_BY(cmmu_);
  std::shared_ptr<RedisPubQueue> pubq_ PEX_GUARDED_BY(cmmu_);

  // The patterns of the topics with local sessions, kept across starts, and the stream
  // they are subscribed on while started.
  ostrel::Mutex patmu_;
  std::set<std::string, std::less<>> patterns_ PEX_GUARDED_BY(patmu_);
  std::shared_ptr<RedisPatternStream> pub_ PEX_GUARDED_BY(patmu_);

  ostrel::Mutex statusmu_;
  std::string statusText_ PEX_GUARDED_BY(statusmu_);

  // Per half (0 publisher, 1 subscriber): 0 before the first answer, 1 up, 2 down. Pub
  // refuses blocks while the publisher knows the server is down, so a block is not reported
  // taken that a dead server would drop; before the first answer it takes them.
  enum : int { kLinkUnknown = 0, kLinkUp = 1, kLinkDown = 2 };
  // Counts publishers that have not yet handed out their last block.
  ostrel::WaitGroup pubwg_;
  std::atomic<int> link_[2] = {kLinkUnknown, kLinkUnknown};
  // The blocks lost since the server last answered, for the log.
  goutils::dnet::RefusalBurst lost_;
};

ostrel::Error RedisSpClient::State::CheckStart() {
  ostrel::WriterLock lock(startlk_);
  if (startedflag_ == 1) return nullptr;
  SetStatus("初始化RedisClient");
  auto pool = std::make_shared<RedisPool>(opts_.client);
  auto stream = std::make_shared<RedisPatternStream>(opts_.client);
  auto pubq = std::make_shared<RedisPubQueue>(opts_.pub_queue, *opts_.clock);
  {
    ostrel::MutexLock plock(patmu_);
    for (const std::string& p : patterns_)
      stream->PSubscribe(p);
    pub_ = stream;
  }
  {
    ostrel::MutexLock cmlock(cmmu_);
    cm_ = std::move(pool);
    pubq_ = pubq;
  }
  // Threads of an earlier start have been told to stop; background jobs join them.
  for (std::jthread* t : {&recv_, &publisher_}) {
    if (!t->joinable()) continue;
    auto held = std::make_shared<std::jthread>(std::move(*t));
    ostrel::Go([held] { held->join(); });
  }
  closewg.Add(1);
  recv_ = std::jthread([self = shared_from_this(), stream] { self->Receive(stream); });
  Notify(sputils::kTopicNotify, {Value(sputils::kEvtStarted)});
  pubwg_.Add(1);
  publisher_ = std::jthread([self = shared_from_this(), pubq] {
    tl_redis_publisher = self.get();
    self->PubWork(pubq);
    self->pubwg_.Done();
  });
  startedflag_ = 1;
  return nullptr;
}

void RedisSpClient::State::Tell(int half, bool up, const std::string& why) {
  const char* name = half == 0 ? "(pub)" : "(sub)";
  if (up) {
    if (link_[half].exchange(kLinkUp) == kLinkUp) return;
    goutils::utils::GlobalLogger().InfoTypef("redis", "[%s]%s连接成功", showaddr_, name);
    return;
  }
  if (link_[half].exchange(kLinkDown) != kLinkDown)
    goutils::utils::GlobalLogger().InfoTypef("redis", "[%s]%s断开连接:%s", showaddr_, name, why);
}

void RedisSpClient::State::Receive(const std::shared_ptr<RedisPatternStream>& stream) {
  stream->Run(
      [this](std::string_view channel, std::string_view, const ostrel::Bytes& payload) {
        ex_.Pub(channel, 0, {Value(sputils::kEvtData), Value(payload), Value(channel)});
      },
      [this](bool up, const std::string& why) { Tell(1, up, why); });
  SetStatus("终止工作");
  closewg.Done();
}

void RedisSpClient::State::PubWork(const std::shared_ptr<RedisPubQueue>& queue) {
  ostrel::Clock& clock = *opts_.clock;
  ostrel::MonoTime next_ping = clock.Mono() + opts_.first_ping;
  std::vector<RedisPendingPub> batch;
  while (true) {
    std::optional<RedisPendingPub> first = queue->PopUntil(next_ping);
    if (first) {
      batch.clear();
      batch.push_back(std::move(*first));
      while (batch.size() < kRedisPubBatch) {
        std::optional<RedisPendingPub> next = queue->TryPop();
        if (!next) break;
        batch.push_back(std::move(*next));
      }
      // A fault costs this batch only; it is recorded where it is caught.
      (void)ostrel::CatchPanic([&] { PublishBatch(batch); });
      EndPubLoss(*queue);
      // A batch that found the server gone: the ping now looks for its return.
      if (link_[0].load() == kLinkDown)
        next_ping = std::min(next_ping, clock.Mono() + opts_.ping_while_down);
    } else if (queue->Closed()) {
      return;
    }
    if (clock.Mono() >= next_ping) {
      PingNow();
      EndPubLoss(*queue);
      // While the server is away the ping is what finds it back, as Pub takes nothing then.
      next_ping =
          clock.Mono() + (link_[0].load() == kLinkUp ? opts_.ping_every : opts_.ping_while_down);
    }
  }
}

void RedisSpClient::State::PingNow() {
  const ostrel::Error err = Ping();
  SetStatus(err ? ostrel::Sprintf("Ping err:%s", ostrel::ErrText(err)) : "Ping ok");
  if (err != ostrel::ErrInvalidObject()) Tell(0, !err || IsReplyError(err), ostrel::ErrText(err));
}

void RedisSpClient::State::PublishBatch(std::vector<RedisPendingPub>& batch) {
  // After a close the blocks left are dropped without a word: nobody publishes any more.
  const std::shared_ptr<RedisPool> pool = Pool();
  if (!pool) return;
  std::vector<RedisMessage> msgs;
  msgs.reserve(batch.size());
  for (const RedisPendingPub& p : batch)
    msgs.push_back({p.channel, p.payload.span()});
  const std::vector<ostrel::Result<std::int64_t>> results = pool->PublishBatch(msgs);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const RedisPendingPub& p = batch[i];
    if (const ostrel::Error& err = results[i].err) {
      if (!IsReplyError(err)) Tell(0, false, ostrel::ErrText(err));
      PubLost(p.channel, err);
      continue;
    }
    Tell(0, true, "");
    Notify(sputils::kTopicNotifyExt,
           {Value(sputils::kEvtSent), Value(static_cast<int>(p.payload.size())), Value(p.payload),
            Value(p.channel)});
  }
}

ostrel::Error RedisSpClient::State::Close() {
  ostrel::WriterLock lock(startlk_);
  if (startedflag_ != 1) return nullptr;
  startedflag_ = 0;
  std::shared_ptr<RedisPubQueue> pubq;
  {
    ostrel::MutexLock cmlock(cmmu_);
    pubq = std::move(pubq_);
  }
  // Blocks taken before the close still go out before the pool goes, within the client's
  // time-outs; a close from one of the publisher's own events does not wait for itself.
  pubq->Close();
  if (tl_redis_publisher != this)
    (void)pubwg_.WaitFor(std::chrono::seconds(5));  // what is left fails with the pool
  std::shared_ptr<RedisPool> pool;
  {
    ostrel::MutexLock cmlock(cmmu_);
    pool = std::move(cm_);
  }
  std::shared_ptr<RedisPatternStream> stream;
  {
    ostrel::MutexLock plock(patmu_);
    stream = std::move(pub_);
  }
  // Commands running keep their own reference to the pool and finish first.
  pool->Close();
  stream->Close();
  return nullptr;
}

void RedisSpClient::State::JoinThreads() {
  std::jthread recv, publisher;
  {
    ostrel::WriterLock lock(startlk_);
    recv = std::move(recv_);
    publisher = std::move(publisher_);
  }
  JoinStopped(std::move(recv));
  JoinStopped(std::move(publisher));
}

void RedisSpClient::State::Sub(std::string_view id, std::string_view topic,
                               ostrel::subpub::SubFunc fn) {
  if (ex_.Sub(id, topic, std::move(fn)) != 1 || IsEventTopic(topic)) return;
  ostrel::MutexLock lock(patmu_);
  patterns_.emplace(topic);
  if (pub_) pub_->PSubscribe(topic);
}

bool RedisSpClient::State::Unsub(std::string_view id, std::string_view topic) {
  if (ex_.Unsub(id, topic).first != 0 || IsEventTopic(topic)) return true;
  ostrel::MutexLock lock(patmu_);
  if (auto it = patterns_.find(topic); it != patterns_.end()) patterns_.erase(it);
  if (pub_) pub_->PUnsubscribe(topic);
  return true;
}

int RedisSpClient::State::Pub(std::string_view topic, const ostrel::Args& args) {
  std::shared_ptr<RedisPubQueue> queue;
  {
    ostrel::MutexLock lock(cmmu_);
    queue = cm_ ? pubq_ : nullptr;
  }
  if (!queue) {
    SendError(topic, "redis is nil");
    return -1;
  }
  if (link_[0].load() == kLinkDown) {
    PubLost(topic, ErrNotConnected());
    return -1;
  }
  if (args.empty()) return -1;
  ostrel::Bytes payload;
  if (args[0].kind() == ostrel::Kind::Bytes) {
    // A lent view is copied: the block outlives the call.
    payload = args[0].AsBytes().Detach();
  } else if (args[0].kind() == ostrel::Kind::String) {
    payload = ostrel::Bytes::Copy(args[0].AsString());
  } else {
    return -1;
  }
  if (!queue->TryPush(RedisPendingPub{std::string(topic), std::move(payload)})) {
    PubLost(topic, ErrQueueFull());
    return -1;
  }
  return 1;
}

void RedisSpClient::State::EndPubLoss(const RedisPubQueue& queue) {
  if (lost_.InBurst() == 0 || link_[0].load() != kLinkUp || queue.Size() > queue.Capacity() / 2)
    return;
  if (const std::uint64_t n = lost_.End(); n > 0) {
    goutils::utils::GlobalLogger().WarnTypef(
        "redis", "[%s]发布失败:%d lost in all until the server answered again", showaddr_, n);
  }
}

void RedisSpClient::State::PubLost(std::string_view topic, const ostrel::Error& err) {
  // Its kind and its log first: whoever sees it counted sees them too.
  if (err == ErrQueueFull()) {
    pub_dropped.fetch_add(1);
  } else {
    if (IsReplyError(err)) pub_refused.fetch_add(1);
    pub_failed.fetch_add(1);
  }
  if (lost_.Refused()) {
    std::string text = ostrel::Sprintf("[%s]发布失败:%s", showaddr_, ostrel::ErrText(err));
    if (const std::uint64_t n = lost_.InBurst(); n > 1)
      text += ostrel::Sprintf(" (%d lost so far)", n);
    goutils::utils::GlobalLogger().WarnTypef("redis", "%s", text);
  }
  if (err != ErrQueueFull()) SendError(topic, ostrel::ErrText(err));
}

ostrel::Error RedisSpClient::State::Ping() {
  std::shared_ptr<RedisPool> pool = Pool();
  if (!pool) return ostrel::ErrInvalidObject();
  return pool->Ping();
}

std::string RedisSpClient::State::GetStatus() {
  std::string status;
  {
    ostrel::MutexLock lock(statusmu_);
    status = statusText_;
  }
  std::string text = ostrel::Sprintf("%s,%s,ex:%s", showaddr_, status, ex_.Status());
  const std::uint64_t failed = pub_failed.load();
  const std::uint64_t full = pub_dropped.load();
  if (failed > 0 || full > 0) {
    const std::uint64_t refused = pub_refused.load();
    text += ostrel::Sprintf(",pub-refused:%d,pub-down:%d", refused, failed - refused);
    if (full > 0) text += ostrel::Sprintf(",pub-full:%d", full);
  }
  return text;
}

RedisSpClient::RedisSpClient(std::string_view key, RedisSpOptions opts)
    : st_(std::make_shared<State>(key, std::move(opts))) {}

RedisSpClient::~RedisSpClient() {
  (void)st_->Close();  // never fails
  st_->JoinThreads();
}

ostrel::Error RedisSpClient::CheckStart() {
  return st_->CheckStart();
}

ostrel::Error RedisSpClient::Close() {
  return st_->Close();
}

void RedisSpClient::Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn) {
  st_->Sub(id, topic, std::move(fn));
}

bool RedisSpClient::Unsub(std::string_view id, std::string_view topic) {
  return st_->Unsub(id, topic);
}

int RedisSpClient::Pub(std::string_view topic, int, const ostrel::Args& args) {
  return st_->Pub(topic, args);
}

std::string RedisSpClient::GetStatus(const ostrel::Args&) {
  return st_->GetStatus();
}

ostrel::Value RedisSpClient::ConvertArgs(int, const ostrel::StrMap&) {
  return {};
}

ostrel::Error RedisSpClient::Ping() {
  return st_->Ping();
}

void RedisSpClient::WaitDone() {
  st_->closewg.Wait();
}

std::uint64_t RedisSpClient::PubDropped() const {
  return st_->pub_dropped.load();
}

std::uint64_t RedisSpClient::PubFailed() const {
  return st_->pub_failed.load();
}

}  // namespace sp::redis
