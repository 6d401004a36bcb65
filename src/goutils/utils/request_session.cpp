// The process-wide registry of pending requests, and the hand-over of one reply from the
// replying thread to the waiting one.
#include "goutils/utils/request_session.h"
#include "ostrel/string_hash.h"

#include <condition_variable>
#include <cstdint>
#include <string>

#include "ostrel/mutex.h"

namespace goutils::utils {

class RequestSession {
 public:
  explicit RequestSession(std::string id) : uuid_(std::move(id)) {}

  const std::string& uuid() const { return uuid_; }

  // Stores the first reply; later ones, and any after the time-out, are dropped.
  bool DoResp(ostrel::Value reply) {
    {
      ostrel::MutexLock lock(lk_);
      if (doneflag_ != kWaiting) return false;
      doneflag_ = kAnswered;
      resp_ = std::move(reply);
    }
    cv_.notify_all();
    return true;
  }

  // Whether the reply came within the time-out; a reply that arrives just as the time
  // runs out still counts. Marks the session timed out otherwise.
  bool Wait(ostrel::Duration timeout, ostrel::Clock& clock) {
    ostrel::MutexLock lock(lk_);
    if (timeout < ostrel::Duration::zero()) timeout = ostrel::Duration::zero();
    const bool answered = clock.WaitFor(cv_, lock.Native(), timeout, [this] {
      lk_.AssertHeld();
      return doneflag_ == kAnswered;
    });
    if (!answered && doneflag_ == kWaiting) doneflag_ = kTimedOut;
    return answered || doneflag_ == kAnswered;
  }

  ostrel::Value TakeResp() {
    ostrel::MutexLock lock(lk_);
    return std::move(resp_);
  }

 private:
  static constexpr std::int8_t kWaiting = 0;
  static constexpr std::int8_t kAnswered = 1;
  static constexpr std::int8_t kTimedOut = 2;

  const std::string uuid_;
  ostrel::Mutex lk_;
  std::condition_variable cv_;
  std::int8_t doneflag_ PEX_GUARDED_BY(lk_) = kWaiting;
  ostrel::Value resp_ PEX_GUARDED_BY(lk_);
};

namespace {

class RequestSessionRegistry {
 public:
  RequestSessionRef Get(std::string_view id) {
    ostrel::WriterLock lock(mu_);
    if (sessions_.find(id) != sessions_.end()) return nullptr;
    auto session = std::make_shared<RequestSession>(std::string(id));
    sessions_.emplace(session->uuid(), session);
    return session;
  }

  RequestSessionRef Find(std::string_view id) const {
    ostrel::ReaderLock lock(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }

  // Drops the id only while it still names this session, so a session released twice
  // never takes a newer request's registration with it.
  void Release(const RequestSessionRef& session) {
    ostrel::WriterLock lock(mu_);
    auto it = sessions_.find(session->uuid());
    if (it != sessions_.end() && it->second == session) sessions_.erase(it);
  }

 private:
  mutable ostrel::SharedMutex mu_;
  ostrel::StringMap<RequestSessionRef> sessions_ PEX_GUARDED_BY(mu_);
};

// Made on first use and never destroyed, so waits still running at exit find it.
RequestSessionRegistry& RequestSessions() {
  static RequestSessionRegistry* const registry = new RequestSessionRegistry;
  return *registry;
}

}  // namespace

RequestSessionRef GetRequestSession(std::string_view id) {
  return RequestSessions().Get(id);
}

ostrel::Value RequestSessionWaitResp(const RequestSessionRef& session, ostrel::Duration timeout,
                                     ostrel::Clock& clock) {
  if (session == nullptr) return ostrel::NewError("获取的SESSION为空，UUID必须唯一");
  const bool answered = session->Wait(timeout, clock);
  RequestSessions().Release(session);
  if (!answered) return ostrel::NewError("等待响应超时");
  return session->TakeResp();
}

bool DoRequestSessionResp(std::string_view id, ostrel::Value reply) {
  RequestSessionRef session = RequestSessions().Find(id);
  return session != nullptr && session->DoResp(std::move(reply));
}

}  // namespace goutils::utils
