// The job pool: threads are added while every existing one is busy, up to kMaxJobThreads,
// and wait for further jobs when idle; JoinBackgroundJobs drains and joins them.
#include "ostrel/go.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel/mutex.h"
#include "ostrel/panic_record.h"

namespace ostrel {
namespace {

class JobPool {
 public:
  void Post(std::function<void()> fn, JobGuard guard) {
    MutexLock lock(mu_);
    jobs_.push_back({std::move(fn), guard});
    pending_++;
    // Every queued job needs a thread that is idle or about to be made.
    if (jobs_.size() > static_cast<std::size_t>(idle_) && live_ < kMaxJobThreads) {
      live_++;
      threads_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
  }

  void Join() {
    std::vector<std::thread> threads;
    {
      MutexLock lock(mu_);
      done_cv_.wait(lock.Native(), [this] {
        mu_.AssertHeld();
        return pending_ == 0;
      });
      stopping_ = true;
      cv_.notify_all();
      threads.swap(threads_);
    }
    for (auto& t : threads)
      t.join();
    MutexLock lock(mu_);
    stopping_ = false;
  }

  std::int64_t Pending() {
    MutexLock lock(mu_);
    return pending_;
  }

 private:
  struct Job {
    std::function<void()> fn;
    JobGuard guard;
  };

  // noexcept: a panic that its guard lets through ends the process.
  void Work() noexcept {
    MutexLock lock(mu_);
    for (;;) {
      idle_++;
      cv_.wait(lock.Native(), [this] {
        mu_.AssertHeld();
        return !jobs_.empty() || stopping_;
      });
      idle_--;
      if (jobs_.empty()) break;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.Unlock();
      job.guard(job.fn);
      job = {};
      lock.Lock();
      if (--pending_ == 0) done_cv_.notify_all();
    }
    live_--;
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Job> jobs_ PEX_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ PEX_GUARDED_BY(mu_);
  std::int64_t pending_ PEX_GUARDED_BY(mu_) = 0;
  int idle_ PEX_GUARDED_BY(mu_) = 0;
  int live_ PEX_GUARDED_BY(mu_) = 0;
  bool stopping_ PEX_GUARDED_BY(mu_) = false;
};

JobPool& DefaultJobPool() {
  static auto* pool = new JobPool();
  return *pool;
}

std::atomic<std::uint64_t> g_thread_id_counter{0};

}  // namespace

void CatchPanicGuard(const std::function<void()>& job) {
  CatchPanic(job);
}

void Go(std::function<void()> fn, JobGuard guard) {
  DefaultJobPool().Post(std::move(fn), guard);
}

void JoinBackgroundJobs() {
  DefaultJobPool().Join();
}

std::int64_t BackgroundJobCount() {
  return DefaultJobPool().Pending();
}

std::uint64_t GetCurrentGoRoutineID() {
  thread_local std::uint64_t id = g_thread_id_counter.fetch_add(1) + 1;
  return id;
}

}  // namespace ostrel
