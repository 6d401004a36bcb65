// Peers of the relay tests of the program: str2str as the caster, a caster that refuses every
// login and notes when it was dialled, a TCP source the relay dials, TCP rovers that keep
// every byte they receive, RTCM 3 frames carrying a counter, and a WebSocket server's answer.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "attackers.h"
#include "ostrel/crc24q.h"
#include "testutil/loopback.h"
#include "testutil/servers.h"
#include "testutil/str2str.h"
#include "testutil/threads.h"

namespace pexhost::testing {

// Message 1029 frames whose payload starts with a running counter, the rest filler.
inline std::string CounterFrame(std::uint32_t n, std::size_t payload = 250) {
  std::string f(3 + payload, '\0');
  f[0] = static_cast<char>(0xD3);
  f[1] = static_cast<char>((payload >> 8) & 0x03);
  f[2] = static_cast<char>(payload & 0xFF);
  f[3] = static_cast<char>(1029 >> 4);
  f[4] = static_cast<char>((1029 & 0x0F) << 4);
  for (int i = 0; i < 4; ++i)
    f[5 + i] = static_cast<char>(n >> (24 - 8 * i));
  for (std::size_t i = 9; i < f.size(); ++i)
    f[i] = static_cast<char>((n + i) & 0xFF);
  const std::uint32_t crc = ostrel::CRC24Q(f, static_cast<std::int64_t>(f.size()));
  for (int shift : {16, 8, 0})
    f.push_back(static_cast<char>((crc >> shift) & 0xFF));
  return f;
}

using testutil::Str2StrCaster;

// The WebSocket handshake a server answers: the accept key of the request's key.
inline std::string WebSocketAcceptKey(std::string_view head) {
  const std::string field = "Sec-WebSocket-Key: ";
  const std::size_t at = head.find(field);
  if (at == std::string_view::npos) return {};
  const std::size_t end = head.find("\r\n", at);
  const std::string key = std::string(head.substr(at + field.size(), end - at - field.size())) +
                          "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return attack::Base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Listens on a port, reads each request head, answers that the password is wrong and hangs
// up, noting when each dial came (by the kernel's clock of the connection).
class RefusingCaster {
 public:
  explicit RefusingCaster(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in a = testutil::servers_detail::Loopback(port);
    listening_ =
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    if (listening_) loop_ = std::thread([this] { Loop(); });
  }
  ~RefusingCaster() { Stop(); }

  bool Listening() const { return listening_; }
  // Closes the listener; dials after this are refused by the system.
  void Stop() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::vector<std::chrono::steady_clock::time_point> Accepts() const {
    std::lock_guard lock(mu_);
    return accepts_;
  }
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // When the dial arrived, not when this thread got to it: on a crowded machine the
      // accept comes late now and then, which would shorten the next interval.
      auto at = std::chrono::steady_clock::now();
      tcp_info info{};
      socklen_t info_len = sizeof info;
      if (::getsockopt(c, IPPROTO_TCP, TCP_INFO, &info, &info_len) == 0)
        at -= std::chrono::milliseconds(info.tcpi_last_ack_recv);
      std::string head;
      pollfd r{c, POLLIN, 0};
      char buf[1024];
      // The head may come late on a crowded machine; a dial that brings none in 10 s is a fault.
      while (head.find("\r\n\r\n") == std::string::npos && ::poll(&r, 1, 10000) > 0) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      static constexpr std::string_view kNo = "ERROR - Bad Password\r\n";
      (void)::send(c, kNo.data(), kNo.size(), MSG_NOSIGNAL);
      ::close(c);
      std::lock_guard lock(mu_);
      accepts_.push_back(at);
      heads_.push_back(std::move(head));
    }
  }

  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> accepts_;
  std::vector<std::string> heads_;
  std::thread loop_;
};

// A listener of the test that the relay's TCP source connection dials.
class AttackSource {
 public:
  // Its frames carry `payload` bytes each (CounterFrame).
  explicit AttackSource(std::size_t payload = 250) : payload_(payload) {
    ls_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = testutil::servers_detail::Loopback(0);
    socklen_t len = sizeof a;
    if (::bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(ls_, 4) == 0 &&
        ::getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~AttackSource() {
    if (fd_ >= 0) ::close(fd_);
    ::close(ls_);
  }
  int Port() const { return port_; }
  bool Accept(std::chrono::seconds limit) {
    pollfd p{ls_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) != 1) return false;
    fd_ = ::accept4(ls_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  bool Send(std::string_view bytes) { return attack::SendAll(fd_, bytes); }
  // Sends the next numbered frame (CounterFrame); Sent() holds every frame sent so far.
  bool SendFrame() {
    const std::string f = CounterFrame(++frames_, payload_);
    sent_ += f;
    return Send(f);
  }
  const std::string& Sent() const { return sent_; }
  std::uint32_t Frames() const { return frames_; }

 private:
  std::size_t payload_;
  int ls_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::uint32_t frames_ = 0;
  std::string sent_;
};

// TCP clients of the relay, read by one thread: what each received and whether it ended.
class Rovers {
 public:
  // From `from` (a loopback address, or an IPv6 address of the machine), or 127.0.0.1.
  Rovers(int port, int n, const std::string& from = {})
      : got_(static_cast<std::size_t>(n)), ended_(got_.size(), false) {
    for (int i = 0; i < n; ++i)
      fds_.push_back(from.empty() ? testutil::DialLoopback(port) : testutil::DialFrom(from, port));
    reader_ = std::thread([this] { Read(); });
  }
  ~Rovers() {
    stop_ = true;
    reader_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

  bool AllDialled() const {
    for (int fd : fds_)
      if (fd < 0) return false;
    return true;
  }
  std::size_t Size() const { return got_.size(); }
  // Sends `bytes` on every rover the host has not closed, as devices report; how many took them
  // whole.
  std::size_t SendEach(std::string_view bytes) const {
    std::size_t sent = 0;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      {
        std::lock_guard lock(mu_);
        if (fds_[i] < 0 || ended_[i]) continue;
      }
      sent += attack::SendAll(fds_[i], bytes, std::chrono::seconds(5));
    }
    return sent;
  }
  // The rovers that got some of the stream.
  std::size_t Served() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const std::string& g : got_)
      n += !g.empty();
    return n;
  }
  std::string Got(std::size_t i) const {
    std::lock_guard lock(mu_);
    return got_[i];
  }
  std::size_t GotSize(std::size_t i) const {
    std::lock_guard lock(mu_);
    return got_[i].size();
  }
  // Whether every rover's bytes from `from` on end with the last bytes of `tail`.
  bool AllEndWith(std::string_view tail, const std::vector<std::size_t>& from) const {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < got_.size(); ++i) {
      const std::string_view g =
          std::string_view(got_[i]).substr(std::min(from[i], got_[i].size()));
      if (g.empty() || !tail.ends_with(g.substr(g.size() - std::min<std::size_t>(g.size(), 16))))
        return false;
    }
    return true;
  }
  // The rovers the host closed, and those still open whose bytes end with the last bytes of
  // `tail`.
  std::size_t Ended() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(ended_.begin(), ended_.end(), true));
  }
  std::size_t OpenEndingWith(std::string_view tail) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (std::size_t i = 0; i < got_.size(); ++i) {
      const std::string_view g = got_[i];
      n += !ended_[i] && !g.empty() &&
           tail.ends_with(g.substr(g.size() - std::min<std::size_t>(g.size(), 16)));
    }
    return n;
  }
  // Whether the host closed rover i.
  bool Closed(std::size_t i) const {
    std::lock_guard lock(mu_);
    return ended_[i];
  }
  bool AllEnded() const {
    std::lock_guard lock(mu_);
    for (bool e : ended_)
      if (!e) return false;
    return true;
  }

 private:
  void Read() {
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      std::vector<pollfd> p;
      std::vector<std::size_t> idx;
      {
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < fds_.size(); ++i) {
          if (fds_[i] < 0 || ended_[i]) continue;
          p.push_back({fds_[i], POLLIN, 0});
          idx.push_back(i);
        }
      }
      if (p.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      for (std::size_t k = 0; k < p.size(); ++k) {
        if (p[k].revents == 0) continue;
        const ssize_t n = ::recv(p[k].fd, buf.data(), buf.size(), 0);
        std::lock_guard lock(mu_);
        if (n > 0) {
          got_[idx[k]].append(buf.data(), static_cast<std::size_t>(n));
        } else {
          ended_[idx[k]] = true;
        }
      }
    }
  }

  std::vector<int> fds_;
  mutable std::mutex mu_;
  std::vector<std::string> got_;
  std::vector<bool> ended_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The counters of the frames in `bytes`, which are whole frames of `payload` bytes each
// (CounterFrame) as far as they go; a last frame not yet whole is left out. Empty, with
// `torn` set, when a frame is not one that was sent (a block torn or mixed with another).
inline std::vector<std::uint32_t> FrameCounters(std::string_view bytes, std::size_t payload,
                                                bool* torn) {
  const std::size_t size = CounterFrame(0, payload).size();
  std::vector<std::uint32_t> out;
  *torn = false;
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
    const std::string_view f = bytes.substr(at, size);
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n = (n << 8) | static_cast<std::uint8_t>(f[5 + i]);
    if (f != CounterFrame(n, payload)) {
      *torn = true;
      return {};
    }
    out.push_back(n);
  }
  return out;
}

// The publications a connection's status text counts as lost: the sum of its
// ",pub-<kind>:<n>" counts.
inline std::uint64_t CountedLost(std::string_view status) {
  std::uint64_t lost = 0;
  for (std::size_t at = status.find(",pub-"); at != std::string_view::npos;
       at = status.find(",pub-", at + 1)) {
    const std::size_t colon = status.find(':', at);
    if (colon == std::string_view::npos) break;
    lost += std::strtoull(std::string(status.substr(colon + 1, 20)).c_str(), nullptr, 10);
  }
  return lost;
}

// Frames until every rover has some: the fan-out has taken them all in.
inline bool FeedUntilEveryRoverHasSome(AttackSource& source, const Rovers& rovers) {
  using namespace std::chrono_literals;
  return testutil::Eventually(
      [&] {
        if (!source.SendFrame()) return false;
        std::this_thread::sleep_for(20ms);
        for (std::size_t i = 0; i < rovers.Size(); ++i)
          if (rovers.GotSize(i) == 0) return false;
        return true;
      },
      60s);
}

// Each rover's bytes are the tail of what was sent, and no shorter than what was sent since
// `from`: it lost nothing of the stream from then on.
inline void ExpectEveryRoverGotTheTail(const Rovers& rovers, const std::string& sent,
                                       std::size_t from) {
  for (std::size_t i = 0; i < rovers.Size(); ++i) {
    const std::string got = rovers.Got(i);
    EXPECT_TRUE(std::string_view(sent).ends_with(got))
        << "rover " << i << " got " << got.size() << " bytes that are not the tail of the "
        << sent.size() << " sent";
    EXPECT_GE(got.size(), sent.size() - from) << "rover " << i;
  }
}

}  // namespace pexhost::testing
