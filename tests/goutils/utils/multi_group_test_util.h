// Helpers of the worker group tests: waiting in real time for what other threads bring
// about, a gate that holds tasks until a test lets them go, and a started executor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "goutils/utils/multi_group_task.h"

namespace goutils::utils::mgt_test {

// Polls pred every millisecond until it holds (true) or `limit` has passed (false).
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An executor of the work type with 2 to 8 workers, started.
inline MultiGroupTaskRef StartedMultiGroupTask(std::uint8_t work_type,
                                               ostrel::Clock& clock = ostrel::SystemClock(),
                                               std::int32_t queue = 4096) {
  MultiGroupTaskRef task = NewMultiGroupTask(clock);
  task->ConfigWorkType(work_type);
  task->ConfigMinWork(2).ConfigMaxWork(8).ConfigChannelMaxQueueSize(queue);
  task->Start();
  return task;
}

}  // namespace goutils::utils::mgt_test
