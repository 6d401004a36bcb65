// MQTT brokers of a test's own on a loopback port, for what a real broker does not do: answer
// the CONNECT and nothing more, drop every session, or send what the client refused.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "testutil/servers.h"

namespace sp::testservers {

// A socket listening on the loopback port, or -1.
inline int ListenOnLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const sockaddr_in addr = testutil::servers_detail::Loopback(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::listen(fd, 4) == 0)
    return fd;
  ::close(fd);
  return -1;
}

// Waits for the socket to be readable, `ms` at most, so a fixture's loop sees a stop.
inline bool ReadableWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// CONNACK: no session present, reason 0, no properties.
inline constexpr unsigned char kConnack[] = {0x20, 0x03, 0x00, 0x00, 0x00};

// A broker of the test's own on a loopback port: `serve` runs on a thread of its own until
// it returns or the broker goes.
class FixtureBroker {
 public:
  using Serve = std::function<void(FixtureBroker&)>;
  explicit FixtureBroker(Serve serve)
      : port_(testutil::FreePort()),
        listener_(ListenOnLoopback(port_)),
        thread_([this, serve = std::move(serve)] { serve(*this); }) {}
  ~FixtureBroker() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  bool Ok() const { return listener_ >= 0; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Stopping() const { return stop_.load(); }
  // The next connection, or -1 once the broker goes.
  int Accept() {
    while (!stop_) {
      if (ReadableWithin(listener_, 100)) return ::accept(listener_, nullptr, nullptr);
    }
    return -1;
  }

 private:
  int port_;
  int listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One MQTT packet: its first byte and what follows the remaining length.
struct MqttPacket {
  std::uint8_t type = 0;
  std::string body;
};

// Reads one whole packet, waiting `ms` at most for each part; none on a close, a time-out or
// a length over `max_len`.
inline std::optional<MqttPacket> ReadPacket(int fd, int ms = 5000,
                                            std::size_t max_len = std::size_t{1} << 20) {
  auto read_all = [&](char* out, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      if (!ReadableWithin(fd, ms)) return false;
      const ssize_t r = ::read(fd, out + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  char c = 0;
  if (!read_all(&c, 1)) return std::nullopt;
  MqttPacket p;
  p.type = static_cast<std::uint8_t>(c);
  std::size_t len = 0;
  for (int shift = 0;; shift += 7) {
    if (shift > 21 || !read_all(&c, 1)) return std::nullopt;
    len |= static_cast<std::size_t>(c & 0x7F) << shift;
    if ((c & 0x80) == 0) break;
  }
  if (len > max_len) return std::nullopt;
  p.body.resize(len);
  if (!read_all(p.body.data(), len)) return std::nullopt;
  return p;
}

// What a PUBLISH carries: its packet identifier (empty at QoS 0) and its payload.
struct Publication {
  std::string id, payload;
};

inline Publication ParsePublish(const MqttPacket& p) {
  const std::size_t topic =
      (static_cast<std::uint8_t>(p.body[0]) << 8) | static_cast<std::uint8_t>(p.body[1]);
  Publication out;
  std::size_t at = 2 + topic;
  if (((p.type >> 1) & 3) > 0) {
    out.id = p.body.substr(at, 2);
    at += 2;
  }
  std::size_t props = 0;
  for (int shift = 0;; shift += 7) {
    const auto c = static_cast<std::uint8_t>(p.body[at++]);
    props |= static_cast<std::size_t>(c & 0x7F) << shift;
    if ((c & 0x80) == 0) break;
  }
  out.payload = p.body.substr(at + props);
  return out;
}

// A PUBLISH at QoS 0 without properties.
inline std::string PublishPacket(const std::string& topic, const std::string& payload) {
  std::string body;
  body.push_back(static_cast<char>(topic.size() >> 8));
  body.push_back(static_cast<char>(topic.size() & 0xFF));
  body += topic;
  body.push_back('\0');  // no properties
  body += payload;
  std::string packet(1, '\x30');
  for (std::size_t n = body.size();;) {
    const auto digit = static_cast<char>(n & 0x7F);
    n >>= 7;
    packet.push_back(static_cast<char>(n > 0 ? digit | 0x80 : digit));
    if (n == 0) break;
  }
  return packet + body;
}

// Writes all of `data`; false when the peer went.
inline bool WriteAll(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace sp::testservers
