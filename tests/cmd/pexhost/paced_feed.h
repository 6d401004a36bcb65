// Sources of the relay tests of the program that send numbered frames (CounterFrame) at a
// steady pace: published on a Redis channel (one relay block a frame) or written on a TCP
// connection the relay dials.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "attackers.h"
#include "ostrel/format.h"
#include "relay_fixture.h"
#include "testutil/servers.h"

namespace pexhost::testing {

// Numbered frames (CounterFrame) at a steady pace from a thread of its own.
class PacedFeed {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PacedFeed(std::size_t frame) : payload_(frame - 6) {}
  virtual ~PacedFeed() { Stop(); }
  // Frames from the next number on, one every `every`, until Stop.
  void Start(std::chrono::microseconds every) {
    stop_ = false;
    thread_ = std::thread([this, every] {
      const auto t0 = Clock::now();
      for (std::uint32_t i = 0; !stop_; ++i) {
        std::this_thread::sleep_until(t0 + i * every);
        const std::uint32_t n = sent_.load() + 1;
        {
          std::lock_guard lock(mu_);
          at_.push_back(Clock::now());
        }
        if (!Send(CounterFrame(n, payload_))) return;
        sent_.store(n);
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The frames sent, numbered 1 to Sent().
  std::uint32_t Sent() const { return sent_.load(); }
  // When frame n was sent.
  Clock::time_point SentAt(std::uint32_t n) const {
    std::lock_guard lock(mu_);
    return n == 0 || n > at_.size() ? Clock::time_point() : at_[n - 1];
  }

 protected:
  virtual bool Send(const std::string& frame) = 0;

 private:
  std::size_t payload_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint32_t> sent_{0};
  mutable std::mutex mu_;
  std::vector<Clock::time_point> at_;
  std::thread thread_;
};

// Each frame published on a Redis channel: it reaches a subscribed relay as one block.
class RedisPacedFeed : public PacedFeed {
 public:
  RedisPacedFeed(const std::string& addr, std::string channel, std::size_t frame)
      : PacedFeed(frame), channel_(std::move(channel)) {
    fd_ = testutil::DialLoopback(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  ~RedisPacedFeed() override {
    Stop();
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  bool Send(const std::string& f) override {
    const std::string cmd = ostrel::Sprintf("*3\r\n$7\r\nPUBLISH\r\n$%d\r\n%s\r\n$%d\r\n",
                                            channel_.size(), channel_, f.size()) +
                            f + "\r\n";
    if (!attack::SendAll(fd_, cmd)) return false;
    char replies[4096];  // the counts of receivers
    while (::recv(fd_, replies, sizeof replies, MSG_DONTWAIT) > 0) {
    }
    return true;
  }

 private:
  std::string channel_;
  int fd_ = -1;
};

// Each frame written alone on a TCP connection the relay dials (without Nagle's delay), so
// that a reader whose buffer is one frame long reads one frame a block.
class TcpPacedFeed : public PacedFeed {
 public:
  explicit TcpPacedFeed(std::size_t frame) : PacedFeed(frame) {
    ls_ = testutil::ListenLoopback(&port_);
  }
  ~TcpPacedFeed() override {
    Stop();
    if (fd_ >= 0) ::close(fd_);
    if (ls_ >= 0) ::close(ls_);
  }
  int Port() const { return port_; }
  bool Accept(std::chrono::seconds limit) {
    pollfd p{ls_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) != 1) return false;
    fd_ = ::accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd_ >= 0;
  }

 protected:
  bool Send(const std::string& f) override { return attack::SendAll(fd_, f); }

 private:
  int ls_ = -1;
  int port_ = 0;
  int fd_ = -1;
};

}  // namespace pexhost::testing
