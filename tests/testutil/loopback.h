// Dialling a loopback port from a chosen loopback address (every 127.x.y.z is the machine's
// own), so that tests of per-address shares have clients of several addresses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace testutil {

// A socket connected from `source` (as "127.0.0.2") to 127.0.0.1:port, or from an IPv6
// address (as "fd00:0:0:1::2", which must be the machine's) to [::1]:port; -1 on failure. With
// rcvbuf > 0 the receive buffer is set small before connecting.
inline int DialFrom(const std::string& source, int port, int rcvbuf = 0) {
  const bool v6 = source.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // The port is chosen at connect, so thousands of dials from one address do not run out.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_storage from{};
  sockaddr_storage to{};
  socklen_t len = 0;
  bool parsed = false;
  if (v6) {
    auto* f = reinterpret_cast<sockaddr_in6*>(&from);
    auto* t = reinterpret_cast<sockaddr_in6*>(&to);
    f->sin6_family = t->sin6_family = AF_INET6;
    t->sin6_port = htons(static_cast<std::uint16_t>(port));
    t->sin6_addr = in6addr_loopback;
    parsed = ::inet_pton(AF_INET6, source.c_str(), &f->sin6_addr) == 1;
    len = sizeof(sockaddr_in6);
  } else {
    auto* f = reinterpret_cast<sockaddr_in*>(&from);
    auto* t = reinterpret_cast<sockaddr_in*>(&to);
    f->sin_family = t->sin_family = AF_INET;
    t->sin_port = htons(static_cast<std::uint16_t>(port));
    t->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    parsed = ::inet_pton(AF_INET, source.c_str(), &f->sin_addr) == 1;
    len = sizeof(sockaddr_in);
  }
  if (!parsed || ::bind(fd, reinterpret_cast<sockaddr*>(&from), len) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The n-th of `count` loopback addresses from 127.0.0.2 on, for spreading clients.
inline std::string LoopbackAddress(int n, int count) {
  return "127.0.0." + std::to_string(2 + n % count);
}

}  // namespace testutil
