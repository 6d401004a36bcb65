// Work threads poll OnWork: 1 ms naps after recent work, 100 ms after ten empty passes; a
// thread above the minimum ends at its second idle pass that finds one.
#include "goutils/utils/workers.h"

#include <thread>

#include "goutils/utils/panic_handler.h"
#include "ostrel/format.h"
#include "ostrel/go.h"

namespace goutils::utils {

std::shared_ptr<Workers> NewWorkers(std::int64_t min, std::int64_t max, ostrel::Clock& clock) {
  return std::make_shared<Workers>(min, max, clock);
}

Workers::~Workers() {
  Close();
  {
    ostrel::MutexLock lock(config_mu_);
    config_cv_.wait(lock.Native(), [this] { return config_jobs_.load() == 0; });
  }
  threads_.JoinAll();
}

bool Workers::Nap(ostrel::Duration d) {
  ostrel::MutexLock lock(nap_mu_);
  return !clock_.WaitFor(nap_cv_, lock.Native(), d, [this] { return closeflag_.load() == 1; });
}

void Workers::StartThread() {
  worker_n_.fetch_add(1);
  // A panic in OnWork ends that thread only.
  threads_.Start([this] { PanicRecoverGuard([this] { InnerDoWork(); }); });
}

bool Workers::LeaveIfSurplus() {
  std::int32_t n = worker_n_.load();
  while (n > worker_min_.load()) {
    if (worker_n_.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

void Workers::InnerDoWork() {
  // The count is taken back on every way out but a surplus leave, which took it already.
  struct Leave {
    std::atomic<std::int32_t>& n;
    bool counted = true;
    ~Leave() {
      if (counted) n.fetch_sub(1);
    }
  } leave{worker_n_};
  int idle = 0;
  int surplus = 0;
  while (closeflag_.load() != 1) {
    if (!OnWork) {
      if (!Nap(std::chrono::milliseconds(100))) return;
      continue;
    }
    if (OnWork()) {
      idle = 0;
      continue;
    }
    idle++;
    if (!Nap(idle > 10 ? std::chrono::milliseconds(100) : std::chrono::milliseconds(1))) return;
    if (worker_n_.load() > worker_min_.load()) {
      surplus++;
      if (surplus >= 2 && LeaveIfSurplus()) {
        leave.counted = false;
        return;
      }
      if (surplus == 1 && !Nap(std::chrono::milliseconds(100))) return;
    }
    last_idle_unix_nano_.store(clock_.Now().UnixNano());
  }
}

void Workers::CheckStart() {
  {
    ostrel::MutexLock lock(nap_mu_);
    closeflag_.store(0);
  }
  config_jobs_.fetch_add(1);
  GoFunc2([this] {
    std::int32_t free = 0;
    if (configflag_.compare_exchange_strong(free, 1)) {
      while (closeflag_.load() != 1 && worker_n_.load() < worker_min_.load()) {
        StartThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      configflag_.store(0);
    }
    ostrel::MutexLock lock(config_mu_);
    config_jobs_.fetch_sub(1);
    config_cv_.notify_all();
  });
}

void Workers::Close() {
  {
    ostrel::MutexLock lock(nap_mu_);
    closeflag_.store(1);
  }
  nap_cv_.notify_all();
}

void Workers::CheckGrow() {
  if (worker_n_.load() >= worker_max_.load()) return;
  std::int64_t last = last_idle_unix_nano_.load();
  if (last != 0 && clock_.Now().UnixNano() - last <= 5 * ostrel::kSecond.count()) return;
  StartThread();
}

void Workers::ConfigMin(std::int64_t n) {
  worker_min_.store(n);
  if (worker_max_.load() < n) worker_max_.store(n);
}

void Workers::ConfigMax(std::int64_t n) {
  worker_max_.store(n);
  if (worker_min_.load() > n) worker_min_.store(n);
}

std::string Workers::StatusString() const {
  return ostrel::Sprintf("worker:%d|%d|%d", worker_min_.load(), worker_n_.load(),
                         worker_max_.load());
}

}  // namespace goutils::utils
