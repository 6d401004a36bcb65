// What the broker benchmarks share: the servers' addresses from the runner script, payloads
// that carry their send time, latency percentiles, publishing threads and running the
// servers' own tools as anchors.
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/bytes.h"

namespace pexbench {

inline std::string BenchEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::int64_t MonoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// `size` bytes whose first eight hold the send time.
inline ostrel::Bytes StampedPayload(std::size_t size) {
  std::vector<std::uint8_t> data(std::max<std::size_t>(size, 8), 'x');
  const std::int64_t now = MonoNs();
  std::memcpy(data.data(), &now, sizeof(now));
  return ostrel::Bytes::Own(std::move(data));
}

inline std::int64_t StampOf(const ostrel::Bytes& payload) {
  std::int64_t sent = 0;
  if (payload.size() >= sizeof(sent)) std::memcpy(&sent, payload.data(), sizeof(sent));
  return sent;
}

// Durations collected from many threads; percentiles in microseconds.
class Latencies {
 public:
  void Clear() {
    std::lock_guard lock(mu_);
    ns_.clear();
  }
  void Add(std::int64_t ns) {
    std::lock_guard lock(mu_);
    ns_.push_back(ns);
  }
  double PercentileUs(double p) {
    std::lock_guard lock(mu_);
    if (ns_.empty()) return 0;
    std::vector<std::int64_t> sorted = ns_;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());
    return static_cast<double>(sorted[k]) / 1000.0;
  }

 private:
  std::mutex mu_;
  std::vector<std::int64_t> ns_;
};

// Runs `fn(i)` `per_thread` times on each of `threads` threads; how many returned true.
inline std::int64_t RunPublishers(int threads, int per_thread, const std::function<bool(int)>& fn) {
  std::atomic<std::int64_t> ok{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i)
        if (fn(i)) ok.fetch_add(1);
    });
  }
  for (std::thread& th : pool)
    th.join();
  return ok.load();
}

// Calls `pub` until it accepts the block (anything but -1), at most 10000 times; each
// refusal (a full queue) is counted and followed by a short pause, as a paced source
// would. The last result.
inline int PubOrRetry(std::atomic<std::int64_t>& refused, const std::function<int()>& pub) {
  int n = -1;
  for (int i = 0; i < 10000; ++i) {
    n = pub();
    if (n != -1) break;
    refused.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return n;
}

// Waits until `done` holds, at most `seconds`.
inline bool WaitFor(const std::function<bool()>& done, int seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The standard output of a shell command.
inline std::string CommandOutput(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), f)) > 0;)
    out.append(buf, n);
  ::pclose(f);
  return out;
}

// Host and port of "host:port".
inline std::pair<std::string, std::string> HostPort(const std::string& addr) {
  const std::size_t colon = addr.rfind(':');
  return {addr.substr(0, colon), addr.substr(colon + 1)};
}

// Reports a run of `messages` that took `seconds`, with its p99 in microseconds.
inline void ReportRun(benchmark::State& state, std::int64_t messages, double seconds,
                      double p99_us) {
  state.SetIterationTime(seconds);
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(messages) / seconds);
  state.counters["p99_us"] = p99_us;
}

}  // namespace pexbench
