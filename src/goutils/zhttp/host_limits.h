// Per-host connection limits of the HTTP client: a bounded number of transfers (and so of
// connections) per host, later ones waiting until a deadline, and a few keep-alive tokens.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/mutex.h"

namespace goutils::zhttp {

class HostConnLimits;

// One transfer's slot of a host, given back when destroyed. `Keep()` tells whether the
// transfer may leave its connection open for reuse: only the holders of a host's keep-alive
// tokens do, so at most that many idle connections of the host stay open.
class HostSlot {
 public:
  HostSlot() = default;
  HostSlot(HostSlot&& other) noexcept;
  HostSlot& operator=(HostSlot&& other) noexcept;
  ~HostSlot();

  explicit operator bool() const { return owner_ != nullptr; }
  bool Keep() const { return keep_; }

 private:
  friend class HostConnLimits;
  HostSlot(HostConnLimits* owner, std::string host, bool keep)
      : owner_(owner), host_(std::move(host)), keep_(keep) {}
  void Release();

  HostConnLimits* owner_ = nullptr;
  std::string host_;
  bool keep_ = false;
};

class HostConnLimits {
 public:
  // max_conns of 0 or less: no limit; max_idle below 0 counts as 0 (no connection kept).
  HostConnLimits(int max_conns, int max_idle);
  HostConnLimits(const HostConnLimits&) = delete;
  HostConnLimits& operator=(const HostConnLimits&) = delete;

  // A slot of the host, waiting while all are taken; an empty slot when `deadline` passed
  // first. The limits must outlive the slots they hand out.
  HostSlot Acquire(const std::string& host, std::chrono::steady_clock::time_point deadline);
  // Transfers of the host holding a slot, and waiting for one.
  int Busy(std::string_view host) const;
  int Waiting(std::string_view host) const;

 private:
  friend class HostSlot;
  struct Host {
    int busy = 0;
    int keepers = 0;
    int waiting = 0;
    std::condition_variable cv;
  };
  void Release(const std::string& host, bool keep);

  const int max_conns_;
  const int max_idle_;
  mutable ostrel::Mutex mu_;
  // Only hosts with a transfer holding or waiting for a slot have an entry, so the table is
  // bounded by the callers' threads.
  std::map<std::string, std::unique_ptr<Host>, std::less<>> hosts_ PEX_GUARDED_BY(mu_);
};

}  // namespace goutils::zhttp
