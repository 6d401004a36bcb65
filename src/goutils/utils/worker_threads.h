// WorkerThreadSet: the long-lived threads of an elastic worker set. Threads that ended by
// themselves are joined when the next one starts; JoinAll joins the rest.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "ostrel/mutex.h"

namespace goutils::utils {

class WorkerThreadSet {
 public:
  WorkerThreadSet() = default;
  WorkerThreadSet(const WorkerThreadSet&) = delete;
  WorkerThreadSet& operator=(const WorkerThreadSet&) = delete;
  ~WorkerThreadSet() { JoinAll(); }

  void Start(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<Entry> finished;
    ostrel::MutexLock lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), threads_, it);
      it = next;
    }
    threads_.push_back({std::jthread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }

  // Waits for every thread but the caller's own.
  void JoinAll() {
    std::list<Entry> all;
    {
      ostrel::MutexLock lock(mu_);
      all.swap(threads_);
    }
    for (Entry& e : all) {
      if (e.th.get_id() == std::this_thread::get_id()) {
        e.th.detach();
      } else if (e.th.joinable()) {
        e.th.join();
      }
    }
  }

 private:
  struct Entry {
    std::jthread th;
    std::shared_ptr<std::atomic<bool>> done;
  };
  ostrel::Mutex mu_;
  std::list<Entry> threads_ PEX_GUARDED_BY(mu_);
};

}  // namespace goutils::utils
