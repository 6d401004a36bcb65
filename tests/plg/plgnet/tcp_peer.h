// Plain loopback sockets of the tests: a dialler, a one-port listener, exact reads and a
// sink plug-in that keeps the byte blocks handed to it with their senders.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/value.h"
#include "plg/plgbase/contract.h"

namespace plg::plgnet::testing {

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A connected socket, or -1.
inline int Dial(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until n bytes came or the peer closed.
inline std::string ReadN(int fd, std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Whether the peer closed: reads reach end of file (or a reset).
inline bool PeerClosed(int fd) {
  char buf[4096];
  for (;;) {
    if (::read(fd, buf, sizeof buf) <= 0) return true;
  }
}

// A listener on a free loopback port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    ::close(fd_);
    for (int fd : accepted_)
      ::close(fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Blocks until a peer connects; the socket stays owned by the listener.
  int Accept() {
    int fd = ::accept(fd_, nullptr, nullptr);
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// Closes the sockets of a test.
class Sockets {
 public:
  ~Sockets() {
    for (int fd : fds_)
      ::close(fd);
  }
  int Keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

 private:
  std::vector<int> fds_;
};

// Keeps the blocks handed to it as one text, and whether every one came with a sender.
class ByteSink final : public ostrel::Object, public plgbase::IDispatchData {
 public:
  ostrel::Error DispatchData(std::string_view, const ostrel::Value& sender,
                             const ostrel::Value& data, const ostrel::Value&) override {
    std::lock_guard lock(mu_);
    if (data.kind() == ostrel::Kind::Bytes) received_ += data.AsBytes().view();
    if (sender.IsNull()) senderless_++;
    return nullptr;
  }
  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  int Senderless() {
    std::lock_guard lock(mu_);
    return senderless_;
  }

 private:
  std::mutex mu_;
  std::string received_;
  int senderless_ = 0;
};

}  // namespace plg::plgnet::testing
