// Slots and keep-alive tokens per host, under one mutex with a condition variable per host.
#include "goutils/zhttp/host_limits.h"

#include <algorithm>
#include <utility>

namespace goutils::zhttp {

HostSlot::HostSlot(HostSlot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      host_(std::move(other.host_)),
      keep_(other.keep_) {}

HostSlot& HostSlot::operator=(HostSlot&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    host_ = std::move(other.host_);
    keep_ = other.keep_;
  }
  return *this;
}

HostSlot::~HostSlot() {
  Release();
}

void HostSlot::Release() {
  if (HostConnLimits* owner = std::exchange(owner_, nullptr)) owner->Release(host_, keep_);
}

HostConnLimits::HostConnLimits(int max_conns, int max_idle)
    : max_conns_(max_conns), max_idle_(std::max(max_idle, 0)) {}

HostSlot HostConnLimits::Acquire(const std::string& host,
                                 std::chrono::steady_clock::time_point deadline) {
  ostrel::MutexLock lock(mu_);
  std::unique_ptr<Host>& entry = hosts_[host];
  if (!entry) entry = std::make_unique<Host>();
  Host& h = *entry;
  if (max_conns_ > 0 && h.busy >= max_conns_) {
    h.waiting++;
    const bool got = h.cv.wait_until(lock.Native(), deadline, [&] {
      mu_.AssertHeld();
      return h.busy < max_conns_;
    });
    h.waiting--;
    if (!got) {
      if (h.busy == 0 && h.waiting == 0) hosts_.erase(host);
      return {};
    }
  }
  h.busy++;
  const bool keep = h.keepers < max_idle_;
  if (keep) h.keepers++;
  return HostSlot(this, host, keep);
}

void HostConnLimits::Release(const std::string& host, bool keep) {
  ostrel::MutexLock lock(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return;
  Host& h = *it->second;
  h.busy--;
  if (keep) h.keepers--;
  if (h.busy == 0 && h.waiting == 0) {
    hosts_.erase(it);
    return;
  }
  h.cv.notify_one();
}

int HostConnLimits::Busy(std::string_view host) const {
  ostrel::MutexLock lock(mu_);
  auto it = hosts_.find(host);
  return it == hosts_.end() ? 0 : it->second->busy;
}

int HostConnLimits::Waiting(std::string_view host) const {
  ostrel::MutexLock lock(mu_);
  auto it = hosts_.find(host);
  return it == hosts_.end() ? 0 : it->second->waiting;
}

}  // namespace goutils::zhttp
