// Dialling a loopback port from a chosen loopback address (every 127.x.y.z is the machine's
// own), so that tests of per-address shares have clients of several addresses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace testutil {

// A socket connected from `source` (as "127.0.0.2") to 127.0.0.1:port, or -1. With rcvbuf > 0
// the receive buffer is set small before connecting.
inline int DialFrom(const std::string& source, int port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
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
