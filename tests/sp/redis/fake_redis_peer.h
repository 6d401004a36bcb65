// A Redis server that is not one, for the bounds of our Redis clients: on loopback it answers
// the first bytes of every connection with a scripted reply, then may pour filler bytes after
// it (the body a declared length promised, a line that never ends) until the client closes.
// A connection the client stops sending on stays open from this side. One thread serves
// every connection with one poll loop.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "testutil/servers.h"

namespace sp::redis::testing {

// A bulk string as the protocol writes it.
inline std::string RespBulk(const std::string& s) {
  return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

class FakeRedisPeer {
 public:
  // `answer` goes out after the first bytes a connection sends; then at most `filler` bytes
  // of 'x' follow, as fast as the client takes them.
  FakeRedisPeer(std::string answer, std::uint64_t filler)
      : answer_(std::move(answer)), filler_(filler), listen_(testutil::ListenLoopback(&port_)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeRedisPeer() {
    stop_ = true;
    thread_.join();
    for (const Peer& p : peers_)
      ::close(p.fd);
    ::close(listen_);
  }
  FakeRedisPeer(const FakeRedisPeer&) = delete;
  FakeRedisPeer& operator=(const FakeRedisPeer&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  // Connections on which the client stopped sending (closed) so far.
  int Closed() const { return closed_.load(); }
  // The most filler bytes that one connection took before its client closed it.
  std::uint64_t MostFillerTaken() const { return most_taken_.load(); }

 private:
  struct Peer {
    explicit Peer(int f) : fd(f) {}
    int fd;
    bool eof = false;  // the client sends no more
    bool answered = false;
    std::string out;           // answer bytes not written yet
    std::uint64_t filled = 0;  // filler bytes written
  };

  void SawEof(Peer& p) {
    if (p.eof) return;
    p.eof = true;
    most_taken_ = std::max(most_taken_.load(), p.filled);
    ++closed_;
  }

  // False once the connection is gone.
  bool Serve(Peer& p, short revents) {
    char buf[4096];
    if ((revents & POLLIN) != 0) {
      const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) SawEof(p);
      if (n < 0 && errno != EAGAIN) return false;
      if (n > 0 && !p.answered) {
        p.answered = true;
        p.out = answer_;
      }
    }
    if ((revents & (POLLERR | POLLHUP)) != 0) return false;
    while (p.answered) {
      static const std::string kFiller(64 * 1024, 'x');
      std::string_view chunk = p.out;
      if (chunk.empty()) {
        if (p.filled == filler_) break;
        chunk = std::string_view(kFiller).substr(
            0,
            static_cast<std::size_t>(std::min<std::uint64_t>(kFiller.size(), filler_ - p.filled)));
      }
      const ssize_t n = ::send(p.fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN;
      if (!p.out.empty()) {
        p.out.erase(0, static_cast<std::size_t>(n));
      } else {
        p.filled += static_cast<std::uint64_t>(n);
      }
    }
    return true;
  }

  void Loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (const Peer& p : peers_) {
        const bool writing = p.answered && (!p.out.empty() || p.filled < filler_);
        fds.push_back(
            {p.fd, static_cast<short>((p.eof ? 0 : POLLIN) | (writing ? POLLOUT : 0)), 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd >= 0) peers_.emplace_back(fd);
      }
      for (std::size_t i = fds.size() - 1; i >= 1; --i) {
        Peer& p = peers_[i - 1];
        if (fds[i].revents == 0 || Serve(p, fds[i].revents)) continue;
        SawEof(p);
        ::close(p.fd);
        peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
    }
  }

  const std::string answer_;
  const std::uint64_t filler_;
  int port_ = 0;
  const int listen_;
  std::vector<Peer> peers_;  // the loop's own
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::atomic<std::uint64_t> most_taken_{0};
  std::thread thread_;
};

}  // namespace sp::redis::testing
