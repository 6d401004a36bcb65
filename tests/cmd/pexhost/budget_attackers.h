// Peers that try to make the pexhost process keep memory on their behalf: endless chunk lines,
// uploads held before their last boundary, huge heads, deep and endless WebSocket messages,
// half-sent or trickled frames, large JSON bodies without a token. Raw sockets, no login.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "attackers.h"

namespace pexhost::attack {

// One connection from `from` that sends `head`, then `filler` over and over until `cap` bytes
// of it went out or the server stops taking them; it holds the connection until the object goes.
class Pusher : public Looper {
 public:
  Pusher(int port, std::string head, std::string filler, std::int64_t cap,
         const char* from = kAdmin)
      : head_(std::move(head)), filler_(std::move(filler)), cap_(cap) {
    Start([this, port, from] { Step(port, from); });
  }
  ~Pusher() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
  }
  // Whether it is through: all sent, or the server refused more.
  bool Done() const { return done_; }
  bool Refused() const { return refused_; }
  // Whether the server answered or hung up: a request it holds gets neither.
  bool Answered() const {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, 0) == 1;
  }
  std::int64_t Sent() const { return sent_; }

 private:
  void Step(int port, const char* from) {
    if (done_) return std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fd_ < 0) {
      fd_ = Dial(port, 0, from);
      if (fd_ < 0 || !SendAll(fd_, head_)) return Finish(true);
    }
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(filler_.size()), cap_ - sent_));
    if (!SendAll(fd_, std::string_view(filler_).substr(0, n), std::chrono::seconds(5))) {
      return Finish(true);
    }
    sent_ += static_cast<std::int64_t>(n);
    if (sent_ >= cap_) Finish(false);
  }
  void Finish(bool refused) {
    refused_ = refused;
    done_ = true;
  }

  std::string head_;
  std::string filler_;
  std::int64_t cap_;
  std::atomic<int> fd_{-1};
  std::atomic<std::int64_t> sent_{0};
  std::atomic<bool> refused_{false};
  std::atomic<bool> done_{false};
};

// Calls `step` every `every` on a thread of its own (a peer trickling bytes), until the object
// goes.
class Every : public Looper {
 public:
  Every(std::chrono::milliseconds every, std::function<void()> step) {
    Start([this, every, step = std::move(step)] {
      step();
      const auto until = Clock::now() + every;
      while (!Stopping() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }
  ~Every() { Stop(); }
};

// Requests of `head` and `body` on fresh connections, `parallel` at a time, `rounds` times
// each; the answers by status (0: none within 30 s).
inline std::map<int, int> Requests(int port, int parallel, int rounds,
                                   const std::vector<std::string>& heads, const std::string& body) {
  std::mutex mu;
  std::map<int, int> statuses;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> senders;
  for (int k = 0; k < parallel; ++k) {
    senders.emplace_back([&] {
      for (std::size_t i = next++; i < heads.size() * static_cast<std::size_t>(rounds);
           i = next++) {
        const int fd = Dial(port);
        int status = 0;
        if (fd >= 0) {
          // A server that refuses early closes before the body is through; its answer waits
          // in our socket all the same.
          if (SendAll(fd, heads[i % heads.size()])) (void)SendAll(fd, body);
          status = StatusOf(ReadUntil(fd, std::chrono::seconds(30), [](std::string_view g) {
            return g.find("\r\n") != std::string_view::npos;
          }));
          ::close(fd);
        }
        std::lock_guard lock(mu);
        ++statuses[status];
      }
    });
  }
  for (auto& t : senders)
    t.join();
  return statuses;
}

// A WebSocket client on raw sockets from `from`: its frames carry a zero mask, so payloads go out
// as they are; what the server sends is scanned for a text and dropped. `fields` are header lines
// its upgrade carries besides (credentials).
class WsPeer {
 public:
  WsPeer(int port, std::string_view path, const char* from = kAdmin, std::string_view fields = {})
      : fd_(Dial(port, 0, from)) {
    if (fd_ < 0) return;
    const std::string head = "GET " + std::string(path) +
                             " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:" +
                             std::to_string(port) + "\r\n" + std::string(fields) + "\r\n";
    if (!SendAll(fd_, head)) return;
    // Byte by byte, so no frame after the head is taken with it.
    upgraded_ = StatusOf(ReadHeadBytes(fd_)) == 101;
  }
  ~WsPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  bool Upgraded() const { return upgraded_; }
  // A text frame of `payload`, all of it or all but its last byte.
  bool Send(std::string_view payload, bool hold_last_byte = false) {
    const std::string head = FrameHead(payload.size());
    if (hold_last_byte) payload.remove_suffix(1);
    return SendAll(fd_, head) && SendAll(fd_, payload);
  }
  // A text frame of `payload` but its last `held` bytes, which SendHeldByte sends later.
  bool SendHolding(std::string_view payload, std::size_t held) {
    held_ = std::string(payload.substr(payload.size() - held));
    payload.remove_suffix(held);
    return SendAll(fd_, FrameHead(payload.size() + held)) && SendAll(fd_, payload);
  }
  // The next byte SendHolding held, if the socket takes it at once; false once none is left
  // or the server stopped taking them.
  bool SendHeldByte() {
    if (held_.empty()) return false;
    const bool sent = ::send(fd_, held_.data(), 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
    if (sent) held_.erase(0, 1);
    return sent;
  }
  // A text frame of `payload`, its first `at_once` bytes at once, then `chunk` bytes at a time,
  // the next `every` after the last (a client on a slow link), while what the server sends is
  // kept for Await; false once the server stops taking it.
  bool SendSteadily(std::string_view payload, std::size_t at_once, std::size_t chunk,
                    std::chrono::milliseconds every) {
    std::string frame = FrameHead(payload.size());
    frame.append(payload);
    if (!SendAll(fd_, std::string_view(frame).substr(0, frame.size() - payload.size() + at_once)))
      return false;
    std::string_view left = std::string_view(frame).substr(frame.size() - payload.size() + at_once);
    auto next = Clock::now() + every;
    while (!left.empty()) {
      const bool due = Clock::now() >= next;
      pollfd p{fd_, static_cast<short>(POLLIN | (due ? POLLOUT : 0)), 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      if ((p.revents & (POLLIN | POLLERR | POLLHUP)) && !Keep()) return false;
      if (!(p.revents & POLLOUT)) continue;
      const ssize_t n =
          ::send(fd_, left.data(), std::min(left.size(), chunk), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) {
        left.remove_prefix(static_cast<std::size_t>(n));
        next = Clock::now() + every;
      }
    }
    return true;
  }
  // How a wait of Await ended: `text` came in a frame, the server sent a close frame (its code),
  // or it closed the connection without one.
  struct Outcome {
    bool seen = false;
    int close_code = 0;
    bool closed = false;
  };
  // Reads the server's frames until `text` came in one, a close frame came or the server
  // closed, or `limit` passed.
  Outcome Await(std::string_view text, std::chrono::milliseconds limit) {
    Outcome out;
    const auto until = Clock::now() + limit;
    bool ended = false;
    while (true) {
      // Whole frames of what came: [0x8X][len][ext len][payload], unmasked.
      while (frames_.size() >= 2) {
        const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(frames_[i]); };
        std::size_t at = 2;
        std::uint64_t len = b(1) & 0x7F;
        const std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
        if (frames_.size() < at + ext) break;
        if (ext > 0) len = 0;
        for (std::size_t i = 0; i < ext; ++i)
          len = (len << 8) | b(at + i);
        at += ext;
        if (frames_.size() < at + len) break;
        const std::string_view payload = std::string_view(frames_).substr(at, len);
        if ((b(0) & 0x0F) == 0x8) {
          out.close_code = len >= 2 ? (b(at) << 8) | b(at + 1) : 1005;
        } else if (payload.find(text) != std::string_view::npos) {
          out.seen = true;
        }
        frames_.erase(0, at + len);
        if (out.seen || out.close_code != 0) return out;
      }
      // What came before the close was read first.
      out.closed = ended;
      if (ended || Clock::now() >= until) return out;
      pollfd p{fd_, POLLIN, 0};
      ended = ::poll(&p, 1, 50) > 0 && !Keep();
    }
  }
  // Reads until `text` was seen `times` times in all the server sent, the server closed or
  // `limit` passed; whether it was seen.
  bool AwaitText(std::string_view text, int times, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    char buf[65536];
    while (seen_ < times && Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_ += n;
      carry_.append(buf, static_cast<std::size_t>(n));
      for (std::size_t at = carry_.find(text); at != std::string::npos;
           at = carry_.find(text, at + text.size()))
        ++seen_;
      carry_.erase(0, carry_.size() - std::min(carry_.size(), text.size() - 1));
    }
    return seen_ >= times;
  }
  std::int64_t Received() const { return received_; }

 private:
  static std::string FrameHead(std::size_t size) {
    std::string head{static_cast<char>(0x81)};
    if (size < 126) {
      head += static_cast<char>(0x80 | size);
    } else if (size < 65536) {
      head += static_cast<char>(0x80 | 126);
      for (int shift : {8, 0})
        head += static_cast<char>((size >> shift) & 0xFF);
    } else {
      head += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8)
        head += static_cast<char>((size >> shift) & 0xFF);
    }
    head.append(4, '\0');
    return head;
  }
  // Keeps what the server sent for Await; false once it closed.
  bool Keep() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) frames_.append(buf, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
  }

  int fd_ = -1;
  bool upgraded_ = false;
  std::string held_;  // of SendHolding
  int seen_ = 0;
  std::int64_t received_ = 0;
  std::string carry_;
  std::string frames_;  // for Await
};

// A JSON document on `topic` whose "d" nests `depth` arrays around zeros, `size` bytes long.
inline std::string NestedDoc(std::string_view topic, int depth, std::size_t size) {
  std::string doc = R"({"__topic":")" + std::string(topic) + R"(","d":)";
  doc.append(static_cast<std::size_t>(depth), '[');
  doc += '0';
  while (doc.size() + 2 + static_cast<std::size_t>(depth) < size)
    doc += ",0";
  doc.append(static_cast<std::size_t>(depth), ']');
  return doc + "}";
}

}  // namespace pexhost::attack
