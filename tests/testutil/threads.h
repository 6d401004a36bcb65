// Helpers of the tests of threaded code: waiting in real time for a condition that other
// threads bring about, a gate that holds functions until a test lets them go, and a thread
// that keeps a manual clock moving; the end of a death test's child.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "ostrel/clock.h"

namespace testutil {

// Polls pred until it holds (true) or `limit` has passed (false). The first polls come
// quickly, so tests that step a clock thousands of times stay fast; later ones every ms.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::microseconds pause(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(1));
  }
  return true;
}

// Ends the child of a threadsafe death test with `code`, its output written out: static
// destructors could race the threads the child leaves running.
[[noreturn]] inline void EndChild(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

// Functions waiting at a gate may still be waking up when a test ends, so the gate opens
// itself on destruction and waits for them to leave before its memory goes.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() {
    std::unique_lock lock(mu_);
    open_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return waiting_ == 0; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // How many threads wait at the gate now.
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  void Wait() {
    std::unique_lock lock(mu_);
    waiting_++;
    cv_.wait(lock, [this] { return open_; });
    waiting_--;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// Advances a manual clock by `step` after every `pause` of real time, on its own thread, so
// that functions waiting on the clock see it move, until stopped.
class ClockPump {
 public:
  ClockPump(ostrel::ManualClock& clock, ostrel::Duration step,
            std::chrono::microseconds pause = std::chrono::milliseconds(1))
      : thread_([this, &clock, step, pause] {
          while (!stop_) {
            clock.Advance(step);
            std::this_thread::sleep_for(pause);
          }
        }) {}
  ClockPump(const ClockPump&) = delete;
  ClockPump& operator=(const ClockPump&) = delete;
  ~ClockPump() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testutil
