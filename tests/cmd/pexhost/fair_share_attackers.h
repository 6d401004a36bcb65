// Peers that send the pexhost process what it would hold whole: a Redis server that answers a
// PUBLISH with a bulk reply of a size no reply has and streams bytes into it, and clients that
// each fetch a page whole from one address; and strangers that come and go without end.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "attackers.h"
#include "testutil/servers.h"

namespace pexhost::attack {

// The name of the first command whole in `buf` (a RESP array of bulk texts), taken out of it;
// empty while none is whole.
inline std::string TakeRedisCommand(std::string& buf) {
  std::size_t at = 0;
  auto number = [&](char lead, std::int64_t& n) {
    if (at >= buf.size() || buf[at] != lead) return false;
    const std::size_t end = buf.find("\r\n", at);
    if (end == std::string::npos) return false;
    n = std::atoll(buf.c_str() + at + 1);
    at = end + 2;
    return true;
  };
  std::int64_t args = 0;
  if (!number('*', args)) return {};
  std::string name;
  for (std::int64_t i = 0; i < args; ++i) {
    std::int64_t len = 0;
    if (!number('$', len) || buf.size() < at + static_cast<std::size_t>(len) + 2) return {};
    if (i == 0) name = buf.substr(at, static_cast<std::size_t>(len));
    at += static_cast<std::size_t>(len) + 2;
  }
  buf.erase(0, at);
  return name;
}

// A Redis server on a free loopback port, in one poll loop: it answers the first PUBLISH with
// "$999999999999" and then streams `cap` bytes of the promised reply as fast as they are taken;
// every other command, later PUBLISHes too, gets a plain answer.
class EndlessRedisReply : public Looper {
 public:
  explicit EndlessRedisReply(std::int64_t cap) : cap_(cap) {
    listener_ = testutil::ListenLoopback(&port_);
    Start([this] { Step(); });
  }
  ~EndlessRedisReply() {
    Stop();
    for (const Conn& c : conns_)
      ::close(c.fd);
    if (listener_ >= 0) ::close(listener_);
  }
  int Port() const { return port_; }
  // Bytes of the endless reply that went out, whether the client hung up on it, and the
  // PUBLISHes answered plainly.
  std::int64_t Streamed() const { return streamed_; }
  bool Cut() const { return cut_; }
  int Published() const { return published_; }
  // Hangs up on the endless reply; the server still answers what comes next.
  void EndReply() { end_reply_ = true; }

 private:
  struct Conn {
    int fd;
    std::string got;
    bool streaming = false;
  };

  void Step() {
    std::vector<pollfd> p{{listener_, POLLIN, 0}};
    for (const Conn& c : conns_)
      p.push_back(
          {c.fd, static_cast<short>(POLLIN | (c.streaming && streamed_ < cap_ ? POLLOUT : 0)), 0});
    if (::poll(p.data(), p.size(), 20) <= 0) return;
    for (std::size_t i = conns_.size(); i-- > 0;) {
      if ((conns_[i].streaming && end_reply_) ||
          (p[i + 1].revents != 0 && !Serve(conns_[i], p[i + 1].revents))) {
        ::close(conns_[i].fd);
        conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (p[0].revents & POLLIN) {
      if (const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0)
        conns_.push_back({fd, {}});
    }
  }

  // False once the connection is gone.
  bool Serve(Conn& c, short revents) {
    char buf[65536];
    if (revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        if (c.streaming && streamed_ < cap_) cut_ = true;
        return false;
      }
      if (n > 0 && !c.streaming) c.got.append(buf, static_cast<std::size_t>(n));
    }
    if (c.streaming) {
      if (!(revents & POLLOUT) || streamed_ >= cap_) return true;
      static const std::string kFill(256 << 10, 'r');
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::int64_t>(kFill.size(), cap_ - streamed_));
      const ssize_t n = ::send(c.fd, kFill.data(), want, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) streamed_ += n;
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        cut_ = true;
        return false;
      }
      return true;
    }
    std::string answers;
    for (std::string name = TakeRedisCommand(c.got); !name.empty();
         name = TakeRedisCommand(c.got)) {
      if (name == "PUBLISH" && !hostile_sent_) {
        hostile_sent_ = true;
        c.streaming = true;
        answers += "$999999999999\r\n";
        break;  // what the client sent after it is never answered
      }
      if (name == "PUBLISH") ++published_;
      answers += name == "PUBLISH" ? ":0\r\n" : name == "PING" ? "+PONG\r\n" : "+OK\r\n";
    }
    return SendAll(c.fd, answers, std::chrono::seconds(5));
  }

  const std::int64_t cap_;
  int port_ = 0;
  int listener_ = -1;
  std::vector<Conn> conns_;  // the loop's own
  bool hostile_sent_ = false;
  std::atomic<std::int64_t> streamed_{0};
  std::atomic<bool> cut_{false};
  std::atomic<bool> end_reply_{false};
  std::atomic<int> published_{0};
};

// `n` clients that each GET `path` from `from` at once and read the answer whole.
class WholePages {
 public:
  WholePages(int port, std::string_view path, int n, const char* from) {
    const std::string head =
        "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (int i = 0; i < n; ++i) {
      readers_.emplace_back([this, port, head, from] {
        std::string got;
        if (const int fd = Dial(port, 0, from); fd >= 0) {
          if (SendAll(fd, head)) got = ReadUntil(fd, std::chrono::seconds(180));
          ::close(fd);
        }
        std::lock_guard lock(mu_);
        pages_.push_back(std::move(got));
      });
    }
  }
  ~WholePages() { Wait(); }
  WholePages(const WholePages&) = delete;
  WholePages& operator=(const WholePages&) = delete;

  // Waits for every reader; what each got, head and body.
  const std::vector<std::string>& Wait() {
    for (auto& t : readers_)
      if (t.joinable()) t.join();
    return pages_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> pages_;
  std::vector<std::thread> readers_;
};

// Strangers that each dial from the next of `addresses`, ask for `path`, read the answer's first
// line and hang up, over and over, `parallel` at a time, until the object goes. With `hold`, each
// keeps its connection open that long after the answer (a kept-alive connection) before the
// next, so that they stay in the descriptors they took.
class CyclingStrangers {
 public:
  CyclingStrangers(int port, std::string_view path, std::vector<std::string> addresses,
                   int parallel, std::chrono::milliseconds hold = {})
      : addresses_(std::move(addresses)) {
    const std::string head = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                             (hold.count() > 0 ? "" : "Connection: close\r\n") + "\r\n";
    for (int i = 0; i < parallel; ++i) {
      threads_.emplace_back([this, port, head, hold] {
        while (!stop_) {
          const std::string& from = addresses_[next_++ % addresses_.size()];
          int status = 0;
          if (const int fd = Dial(port, 0, from); fd >= 0) {
            if (SendAll(fd, head, std::chrono::seconds(5))) {
              status = StatusOf(ReadUntil(fd, std::chrono::seconds(5), [](std::string_view g) {
                return g.find("\r\n") != std::string_view::npos;
              }));
            }
            // Its next connection comes once this one has been held, closed by the host or not.
            if (status != 0 && hold.count() > 0) std::this_thread::sleep_for(hold);
            ::close(fd);
          }
          (status == 0 ? refused_ : answered_)++;
        }
      });
    }
  }
  ~CyclingStrangers() { Stop(); }
  CyclingStrangers(const CyclingStrangers&) = delete;
  CyclingStrangers& operator=(const CyclingStrangers&) = delete;
  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  // Their connections answered, and those refused or closed unanswered.
  int Answered() const { return answered_; }
  int Refused() const { return refused_; }

 private:
  const std::vector<std::string> addresses_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::atomic<int> refused_{0};
  std::vector<std::thread> threads_;
};

}  // namespace pexhost::attack
