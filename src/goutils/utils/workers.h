// Workers: an elastic set of threads that call one work function again and again, sleeping
// briefly when it reports nothing done; the TCP server sends with it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "goutils/utils/worker_threads.h"
#include "ostrel/clock.h"
#include "ostrel/mutex.h"
#include "ostrel/time.h"

namespace goutils::utils {

class Workers {
 public:
  Workers(std::int64_t min, std::int64_t max, ostrel::Clock& clock = ostrel::SystemClock())
      : worker_max_(max), worker_min_(min), clock_(clock) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Closes and waits for the threads.
  ~Workers();

  // Starts threads, 1 ms apart, up to the minimum, on a background job; nothing while
  // another configuration is still starting threads.
  void CheckStart();
  // Threads end at their next test; they are not waited for.
  void Close();
  // One more thread when below the maximum and no thread has idled for more than 5 s.
  void CheckGrow();
  // Each keeps the minimum at most the maximum.
  void ConfigMin(std::int64_t n);
  void ConfigMax(std::int64_t n);
  // "worker:%d|%d|%d": minimum, running, maximum.
  std::string StatusString() const;
  std::int64_t WorkMax() const { return worker_max_.load(); }
  std::int64_t WorkMin() const { return worker_min_.load(); }
  std::int32_t WorkNum() const { return worker_n_.load(); }
  // Whether a CheckStart is still starting threads.
  bool Configuring() const { return config_jobs_.load() > 0; }

  // True when it did work; set before CheckStart. Called by several threads at once.
  std::function<bool()> OnWork;

 private:
  void StartThread();
  void InnerDoWork();
  // Takes this thread out of the count while that keeps the minimum.
  bool LeaveIfSurplus();
  // Sleeps on the clock; false when closed meanwhile.
  bool Nap(ostrel::Duration d);

  std::atomic<std::int32_t> closeflag_{0};
  std::atomic<std::int32_t> configflag_{0};
  std::atomic<std::int32_t> worker_n_{0};
  std::atomic<std::int64_t> worker_max_;
  std::atomic<std::int64_t> worker_min_;
  std::atomic<std::int64_t> last_idle_unix_nano_{0};  // 0: never idle
  ostrel::Clock& clock_;
  ostrel::Mutex nap_mu_;
  std::condition_variable nap_cv_;
  std::atomic<int> config_jobs_{0};
  ostrel::Mutex config_mu_;
  std::condition_variable config_cv_;
  WorkerThreadSet threads_;
};

std::shared_ptr<Workers> NewWorkers(std::int64_t min, std::int64_t max,
                                    ostrel::Clock& clock = ostrel::SystemClock());

}  // namespace goutils::utils
