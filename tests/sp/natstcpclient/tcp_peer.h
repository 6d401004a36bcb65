// Plain blocking loopback sockets for the tests of the TCP engines: a listening peer, a
// dialling peer, reads with generous real-time limits, RTCM 3 test frames, and the wait for
// an engine's pending bytes to settle.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/crc24q.h"
#include "testutil/servers.h"
#include "testutil/threads.h"

namespace sp::tcptest {

// One socket, closed with the object.
class Sock {
 public:
  Sock() = default;
  explicit Sock(int fd) : fd_(fd) {}
  Sock(Sock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Sock& operator=(Sock&& o) noexcept {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
  }
  ~Sock() { Close(); }
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(const std::string& s) const {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads until `n` bytes came, the peer closed or `limit` passed.
  std::string Read(std::size_t n,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
  }
  // True when the peer closed (or reset) the connection within `limit`; data is skipped.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::recv(fd_, buf, sizeof(buf), 0) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listening socket on 127.0.0.1 at a free port; with rcvbuf > 0 the accepted sockets get
// a small receive buffer.
class Listener {
 public:
  explicit Listener(int rcvbuf = 0) : s_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (rcvbuf > 0) ::setsockopt(s_.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    const int one = 1;
    ::setsockopt(s_.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = Loopback(0);
    ::bind(s_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(s_.fd(), 128);
    socklen_t len = sizeof(a);
    ::getsockname(s_.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next connection, or an empty socket after `limit`.
  Sock Accept(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    pollfd p{s_.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Sock();
    return Sock(::accept(s_.fd(), nullptr, nullptr));
  }

 private:
  Sock s_;
  int port_ = 0;
};

// Dials 127.0.0.1:port; with rcvbuf > 0 the receive buffer is set small before connecting.
inline Sock Dial(int port, int rcvbuf = 0) {
  Sock s(::socket(AF_INET, SOCK_STREAM, 0));
  if (rcvbuf > 0) ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in a = Loopback(port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return Sock();
  return s;
}

using testutil::FreePort;

// One RTCM 3 frame: 0xD3, 10-bit length, the message (its 12-bit number first, then
// `payload_len` - 2 filler bytes that vary with `seed`) and its CRC-24Q.
inline std::string RtcmFrame(int msg_no, std::size_t payload_len, unsigned seed) {
  std::string f;
  f.push_back(static_cast<char>(0xD3));
  f.push_back(static_cast<char>((payload_len >> 8) & 0x03));
  f.push_back(static_cast<char>(payload_len & 0xFF));
  f.push_back(static_cast<char>(msg_no >> 4));
  f.push_back(static_cast<char>((msg_no & 0x0F) << 4));
  for (std::size_t i = 2; i < payload_len; ++i)
    f.push_back(static_cast<char>((seed * 131 + i * 7) & 0xFF));
  const std::uint32_t crc = ostrel::CRC24QBuf(ostrel::ByteView(f));
  f.push_back(static_cast<char>((crc >> 16) & 0xFF));
  f.push_back(static_cast<char>((crc >> 8) & 0xFF));
  f.push_back(static_cast<char>(crc & 0xFF));
  return f;
}

// A stream of `n` frames of assorted messages and lengths.
inline std::string RtcmStream(int n) {
  static constexpr int kMsgs[] = {1005, 1074, 1084, 1094, 1124, 1230};
  std::string s;
  for (int i = 0; i < n; ++i)
    s += RtcmFrame(kMsgs[i % 6], 20 + static_cast<std::size_t>(i * 37) % 400,
                   static_cast<unsigned>(i));
  return s;
}

// Waits until the pending bytes of a client or a server's peer stop moving (the other end
// reads nothing, so the socket fills).
template <class Conn>
std::int64_t SettledPending(Conn& c) {
  std::int64_t last = -1;
  int same = 0;
  EXPECT_TRUE(testutil::Eventually([&] {
    const std::int64_t p = c.Pending();
    same = p == last ? same + 1 : 0;
    last = p;
    if (same < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return same >= 200;
  }));
  return last;
}

}  // namespace sp::tcptest
