// The anchor of the relay benchmark: the least a relay can do. One thread, one epoll set: it
// dials the source, takes rovers, writes each read to every rover at once and queues what a
// full socket did not take by reference to the read's buffer. No bounds, no hooks, no router.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sp/natstcpserver/relay_probe.h"

namespace relaybench {
namespace {

using BareBuf = std::shared_ptr<std::vector<char>>;

struct BareChunk {
  BareBuf buf;
  std::size_t off;
  std::size_t len;
};

struct BareRover {
  int fd;
  std::deque<BareChunk> q;
};

sockaddr_in BareAddr(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void BareWatch(int ep, int op, int fd, std::uint32_t events) {
  epoll_event e{};
  e.events = events;
  e.data.fd = fd;
  ::epoll_ctl(ep, op, fd, &e);
}

// Sends the queue's head chunks until the socket is full; false when the rover failed.
bool BareFlush(BareRover& r) {
  while (!r.q.empty()) {
    BareChunk& c = r.q.front();
    const ssize_t n = ::send(r.fd, c.buf->data() + c.off, c.len - c.off, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    c.off += static_cast<std::size_t>(n);
    if (c.off < c.len) return true;
    r.q.pop_front();
  }
  return true;
}

}  // namespace

int RunBareRelay(int src_port, int out_port) {
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = BareAddr(out_port);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 4096) != 0)
    return 1;
  const int src = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in s = BareAddr(src_port);
  if (::connect(src, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) return 2;
  ::fcntl(src, F_SETFL, O_NONBLOCK);
  const int ep = ::epoll_create1(0);
  BareWatch(ep, EPOLL_CTL_ADD, ls, EPOLLIN);
  BareWatch(ep, EPOLL_CTL_ADD, src, EPOLLIN);
  BareWatch(ep, EPOLL_CTL_ADD, 0, EPOLLIN);  // the benchmark closes our standard input to end us
  std::unordered_map<int, BareRover> rovers;
  std::printf("ready\n");
  std::fflush(stdout);
  auto drop = [&](int fd) {
    ::close(fd);
    rovers.erase(fd);
  };
  std::vector<epoll_event> evs(1024);
  for (;;) {
    const int k = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
    for (int i = 0; i < k; ++i) {
      const int fd = evs[static_cast<std::size_t>(i)].data.fd;
      const std::uint32_t ev = evs[static_cast<std::size_t>(i)].events;
      if (fd == 0) return 0;
      if (fd == ls) {
        for (int c; (c = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          rovers.emplace(c, BareRover{c, {}});
          BareWatch(ep, EPOLL_CTL_ADD, c, EPOLLIN);
        }
        continue;
      }
      if (fd == src) {
        for (;;) {
          auto buf = std::make_shared<std::vector<char>>(64 * 1024);
          const ssize_t n = ::recv(src, buf->data(), buf->size(), 0);
          if (n == 0) return 0;
          if (n < 0) break;
          std::vector<int> failed;
          for (auto& [rfd, r] : rovers) {
            const bool was_empty = r.q.empty();
            r.q.push_back({buf, 0, static_cast<std::size_t>(n)});
            if (!was_empty) continue;
            if (!BareFlush(r)) {
              failed.push_back(rfd);
            } else if (!r.q.empty()) {
              BareWatch(ep, EPOLL_CTL_MOD, rfd, EPOLLIN | EPOLLOUT);
            }
          }
          for (int f : failed)
            drop(f);
        }
        continue;
      }
      auto it = rovers.find(fd);
      if (it == rovers.end()) continue;
      if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        char sink[4096];
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          drop(fd);
          continue;
        }
      }
      if (ev & EPOLLOUT) {
        if (!BareFlush(it->second)) {
          drop(fd);
        } else if (it->second.q.empty()) {
          BareWatch(ep, EPOLL_CTL_MOD, fd, EPOLLIN);
        }
      }
    }
  }
}

}  // namespace relaybench
