// RedisSpClient: start and close, its receive and ping threads, patterns per first and last
// local session, publishing with its events, and the status text.
#include "sp/redis/redis_sp_client.h"

#include <condition_variable>
#include <set>
#include <thread>

#include "ostrel/format.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/timeutil.h"
#include "ostrel/wait_group.h"
#include "sp/sputils/subscribe.h"

namespace sp::redis {
namespace {

using ostrel::Value;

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
  void Receive(const std::shared_ptr<RedisPatternStream>& stream);
  void PingLoop(std::uint64_t epoch);
  // Whether the ping thread of `epoch` is to stop.
  bool PingStopped(std::uint64_t epoch) PEX_REQUIRES(pingmu_) { return pingepoch_ != epoch; }

  RedisSpOptions opts_;
  std::string showaddr_;
  sputils::Subscribe ex_;

  ostrel::SharedMutex startlk_;
  int startedflag_ PEX_GUARDED_BY(startlk_) = 0;
  std::thread recv_ PEX_GUARDED_BY(startlk_);
  std::thread ping_ PEX_GUARDED_BY(startlk_);

  ostrel::Mutex cmmu_;
  std::shared_ptr<RedisPool> cm_ PEX_GUARDED_BY(cmmu_);

  // The patterns of the topics with local sessions, kept across starts, and the stream
  // they are subscribed on while started.
  ostrel::Mutex patmu_;
  std::set<std::string, std::less<>> patterns_ PEX_GUARDED_BY(patmu_);
  std::shared_ptr<RedisPatternStream> pub_ PEX_GUARDED_BY(patmu_);

  ostrel::Mutex statusmu_;
  std::string statusText_ PEX_GUARDED_BY(statusmu_);

  // A stop flag and a notify for the ping thread: it ends as soon as the object closes.
  ostrel::Mutex pingmu_;
  std::condition_variable pingcv_;
  std::uint64_t pingepoch_ PEX_GUARDED_BY(pingmu_) = 0;
};

ostrel::Error RedisSpClient::State::CheckStart() {
  ostrel::WriterLock lock(startlk_);
  if (startedflag_ == 1) return nullptr;
  SetStatus("初始化RedisClient");
  auto pool = std::make_shared<RedisPool>(opts_.client);
  auto stream = std::make_shared<RedisPatternStream>(opts_.client);
  {
    ostrel::MutexLock plock(patmu_);
    for (const std::string& p : patterns_)
      stream->PSubscribe(p);
    pub_ = stream;
  }
  {
    ostrel::MutexLock cmlock(cmmu_);
    cm_ = std::move(pool);
  }
  // Threads of an earlier start have been told to stop and end by themselves.
  if (recv_.joinable()) recv_.detach();
  if (ping_.joinable()) ping_.detach();
  closewg.Add(1);
  recv_ = std::thread([self = shared_from_this(), stream] { self->Receive(stream); });
  ex_.Pub(sputils::kTopicNotify, 0, {Value(sputils::kEvtStarted)});
  std::uint64_t epoch;
  {
    ostrel::MutexLock plock(pingmu_);
    epoch = ++pingepoch_;
  }
  ping_ = std::thread([self = shared_from_this(), epoch] { self->PingLoop(epoch); });
  startedflag_ = 1;
  return nullptr;
}

void RedisSpClient::State::Receive(const std::shared_ptr<RedisPatternStream>& stream) {
  stream->Run([this](std::string_view channel, std::string_view, const ostrel::Bytes& payload) {
    ex_.Pub(channel, 0, {Value(sputils::kEvtData), Value(payload), Value(channel)});
  });
  SetStatus("终止工作");
  closewg.Done();
}

void RedisSpClient::State::PingLoop(std::uint64_t epoch) {
  ostrel::Clock& clock = *opts_.clock;
  ostrel::MutexLock lock(pingmu_);
  auto stopped = [&] {
    pingmu_.AssertHeld();
    return PingStopped(epoch);
  };
  if (clock.WaitFor(pingcv_, lock.Native(), opts_.first_ping, stopped)) return;
  bool first = true;
  ostrel::MonoTime last{};
  while (!PingStopped(epoch)) {
    if (first || clock.Mono() - last > opts_.ping_every) {
      first = false;
      last = clock.Mono();
      lock.Unlock();
      const ostrel::Error err = Ping();
      SetStatus(err ? ostrel::Sprintf("Ping err:%s", ostrel::ErrText(err)) : "Ping ok");
      lock.Lock();
    }
    if (clock.WaitFor(pingcv_, lock.Native(), opts_.ping_check, stopped)) return;
  }
}

ostrel::Error RedisSpClient::State::Close() {
  ostrel::WriterLock lock(startlk_);
  if (startedflag_ != 1) return nullptr;
  startedflag_ = 0;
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
  {
    ostrel::MutexLock plock(pingmu_);
    ++pingepoch_;
  }
  pingcv_.notify_all();
  return nullptr;
}

void RedisSpClient::State::JoinThreads() {
  std::thread recv, ping;
  {
    ostrel::WriterLock lock(startlk_);
    recv = std::move(recv_);
    ping = std::move(ping_);
  }
  for (std::thread* t : {&recv, &ping}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();  // the thread holds the state alive
    } else {
      t->join();
    }
  }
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
  std::shared_ptr<RedisPool> pool = Pool();
  if (!pool) {
    ex_.Pub(sputils::kTopicNotify, 0,
            {Value(sputils::kEvtSendError),
             Value(ostrel::NewError(ostrel::Sprintf("pub:%s, err:%s", topic, "redis is nil")))});
    return -1;
  }
  if (args.empty()) return -1;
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
  auto [n, err] = pool->Publish(topic, payload.span());
  if (err) {
    ex_.Pub(
        sputils::kTopicNotify, 0,
        {Value(sputils::kEvtSendError),
         Value(ostrel::NewError(ostrel::Sprintf("pub:%s, err:%s", topic, ostrel::ErrText(err))))});
    // A failed publication is no publication to nobody.
    return -1;
  }
  ex_.Pub(sputils::kTopicNotifyExt, 0,
          {Value(sputils::kEvtSent), Value(static_cast<int>(payload.size())), Value(payload),
           Value(topic)});
  return static_cast<int>(n);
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
  return ostrel::Sprintf("%s,%s,ex:%s", showaddr_, status, ex_.Status());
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

}  // namespace sp::redis
