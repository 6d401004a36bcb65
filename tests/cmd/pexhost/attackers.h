// Hostile and careless peers of the pexhost process, as raw sockets and a Python WebSocket
// script: oversized request heads, slow upload bodies, unread downloads, non-reading topic
// subscribers, a flood of new 0xF2 keys; and a console prober timing every answer. Only POSIX,
// the standard library and testutil's loopback dialler, so the attack benchmark runs the same
// peers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testutil/loopback.h"

extern char** environ;

namespace pexhost::attack {

using Clock = std::chrono::steady_clock;

// The loopback addresses of the peers: the admin and the clients it serves, and an attacker
// (the host tells clients apart by address).
inline constexpr const char* kAdmin = "127.0.0.1";
inline constexpr const char* kAttacker = "127.0.0.2";

// A blocking dial of the loopback port from the loopback address `from` (testutil::DialFrom).
inline int Dial(int port, int rcvbuf = 0, const std::string& from = kAdmin) {
  return testutil::DialFrom(from, port, rcvbuf);
}

// Which of the connections the peer closed or reset, without waiting.
inline std::vector<bool> PeerClosed(const std::vector<int>& fds) {
  std::vector<pollfd> p;
  for (int fd : fds)
    p.push_back({fd, POLLRDHUP, 0});
  (void)::poll(p.data(), p.size(), 0);
  std::vector<bool> closed;
  for (const pollfd& q : p)
    closed.push_back((q.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
  return closed;
}

// Sends everything unless the peer goes or `limit` passes.
inline bool SendAll(int fd, std::string_view bytes,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = Clock::now() + limit;
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) {
      if (Clock::now() > until) return false;
      continue;
    }
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes, `limit` passes or `enough` says so; what came.
inline std::string ReadUntil(int fd, std::chrono::milliseconds limit,
                             bool (*enough)(std::string_view) = nullptr) {
  std::string got;
  const auto until = Clock::now() + limit;
  char buf[65536];
  while (Clock::now() < until && !(enough && enough(got))) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Sends `bytes` while reading what the peer answers, as a browser does, until the answer's
// first line has come, the peer goes, `limit` passes or `cancelled` says so; what came. A
// server that answers before a request is whole and then closes may reset an answer left
// unread.
inline std::string SendReadingAnswer(int fd, std::string_view bytes,
                                     std::chrono::milliseconds limit,
                                     const std::function<bool()>& cancelled) {
  std::string got;
  const auto until = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < until && !cancelled() && got.find("\r\n") == std::string::npos) {
    pollfd p{fd, static_cast<short>(POLLIN | (bytes.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (errno != EAGAIN && errno != EINTR) {
        bytes = {};  // the peer stopped reading: its answer may still come
      }
    }
  }
  return got;
}

// Sends `bytes` `chunk` at a time, the next `every` after the last (a client on a slow link),
// reading what the peer answers meanwhile, until the answer's first line has come, the peer
// goes or `limit` passes; what came.
inline std::string SendSteadilyReadingAnswer(int fd, std::string_view bytes, std::size_t chunk,
                                             std::chrono::milliseconds every,
                                             std::chrono::milliseconds limit) {
  std::string got;
  const auto until = Clock::now() + limit;
  auto next = Clock::now();
  std::size_t left_of_chunk = chunk;
  char buf[4096];
  while (Clock::now() < until && got.find("\r\n") == std::string::npos) {
    const bool due = !bytes.empty() && Clock::now() >= next;
    pollfd p{fd, static_cast<short>(POLLIN | (due ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    if (!(p.revents & POLLOUT)) continue;
    const ssize_t n = ::send(fd, bytes.data(), std::min(bytes.size(), left_of_chunk),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      left_of_chunk -= static_cast<std::size_t>(n);
      if (left_of_chunk == 0) {
        left_of_chunk = chunk;
        next = Clock::now() + every;
      }
    } else if (errno != EAGAIN && errno != EINTR) {
      bytes = {};  // the peer stopped reading: its answer may still come
    }
  }
  return got;
}

inline int StatusOf(std::string_view reply) {
  return reply.size() > 12 && reply.starts_with("HTTP/1.") ? std::atoi(reply.data() + 9) : 0;
}

// Reads one whole reply (Content-Length or chunked) on a kept-alive connection; its status (0
// for none within 20 s).
inline int ReadReply(int fd) {
  std::string got;
  const auto until = Clock::now() + std::chrono::seconds(20);
  char buf[65536];
  while (Clock::now() < until) {
    const std::size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      std::string lower = got.substr(0, head);
      for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (const std::size_t at = lower.find("content-length:"); at != std::string::npos) {
        if (got.size() >= head + 4 + std::stoul(lower.substr(at + 15))) break;
      } else if (got.ends_with("0\r\n\r\n")) {
        break;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return StatusOf(got);
}

// Reads a head (up to its empty line) byte by byte, so nothing after it is taken; what came
// within 10 s of each byte.
inline std::string ReadHeadBytes(int fd) {
  std::string got;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (!got.ends_with("\r\n\r\n") && got.size() < 8192 && ::poll(&p, 1, 10000) == 1 &&
         ::recv(fd, &c, 1, 0) == 1)
    got += c;
  return got;
}

inline std::string Base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<std::uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<std::uint8_t>(in[i + 2]);
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= in.size() - i ? kDigits[(v >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

// A number of /proc/<pid>/status ("VmRSS:", "Threads:"), 0 when the process is gone.
inline std::int64_t StatusNumber(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atoll(line.c_str() + key.size());
  }
  return 0;
}

// A resident set in bytes, 0 when the process is gone.
inline std::int64_t RssBytes(pid_t pid) {
  return StatusNumber(pid, "VmRSS:") * 1024;
}

// Waits up to `limit` for the resident set of a process to come within `kept` bytes of `rest`;
// the growth over `rest` last seen (-rest once the process is gone).
inline std::int64_t SettledGrowth(pid_t pid, std::int64_t rest, std::int64_t kept,
                                  std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  std::int64_t growth = RssBytes(pid) - rest;
  while (growth > kept && growth > -rest && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    growth = RssBytes(pid) - rest;
  }
  return growth;
}

// A repeating body on a thread of its own, until Stop; a derived class stops it in its own
// destructor, before the members the body uses go.
class Looper {
 public:
  Looper() = default;
  Looper(const Looper&) = delete;
  Looper& operator=(const Looper&) = delete;
  ~Looper() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 protected:
  template <typename F>
  void Start(F body) {
    thread_ = std::thread([this, body] {
      while (!stop_)
        body();
    });
  }
  bool Stopping() const { return stop_; }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Wrong passwords for the console's user on its status page, each on a connection of its own,
// waiting for their answers; each guess carries its sender's `Tag`. Of one thread.
template <typename Tag>
class GuessesInFlight {
 public:
  GuessesInFlight() = default;
  GuessesInFlight(const GuessesInFlight&) = delete;
  GuessesInFlight& operator=(const GuessesInFlight&) = delete;
  ~GuessesInFlight() {
    for (const Guess& g : flying_)
      ::close(g.fd);
  }
  std::size_t size() const { return flying_.size(); }
  bool empty() const { return flying_.empty(); }
  // A guess from `from`: false, and nothing kept, if the dial or the send failed.
  bool Send(int port, const std::string& from, Tag tag) {
    static const std::string request =
        "GET /plug/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
        Base64("admin:guess") + "\r\nConnection: close\r\n\r\n";
    const int fd = Dial(port, 0, from);
    if (fd < 0 || !SendAll(fd, request)) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    flying_.push_back({fd, std::move(tag)});
    return true;
  }
  // Waits at most `wait` for answers; each guess answered (its status line read) or closed
  // unanswered (status 0) is handed to `answered` and forgotten.
  template <typename F>
  void Poll(std::chrono::milliseconds wait, F answered) {
    std::vector<pollfd> polls;
    for (const Guess& g : flying_)
      polls.push_back({g.fd, POLLIN, 0});
    if (::poll(polls.data(), polls.size(), static_cast<int>(wait.count())) <= 0) return;
    char buf[4096];
    for (std::size_t i = polls.size(); i-- > 0;) {
      if (polls[i].revents == 0) continue;
      Guess& g = flying_[i];
      const ssize_t n = ::recv(g.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) g.got.append(buf, static_cast<std::size_t>(n));
      if (n > 0 && g.got.size() <= 12) continue;  // "HTTP/1.1 401" and more
      ::close(g.fd);
      answered(g.tag, StatusOf(g.got));
      flying_.erase(flying_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

 private:
  struct Guess {
    int fd;
    Tag tag;
    std::string got = {};
  };
  std::vector<Guess> flying_;
};

// Request heads over the server's bounds in every shape, one after another on fresh
// connections; counts the answers by status (0: none within 180 s, which on two loaded cores
// under ThreadSanitizer may pass behind a burst of held requests).
class HeadFlood : public Looper {
 public:
  explicit HeadFlood(int port, std::string from = kAdmin) : from_(std::move(from)) {
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    heads_.push_back(start + "X-A: " + std::string(65536, 'a') + "\r\n\r\n");
    heads_.push_back(start + "X-A: " + std::string(1 << 20, 'a') + "\r\n\r\n");
    std::string fields = start;
    while (fields.size() < (1u << 20))
      fields += "X-N: 1\r\n";
    heads_.push_back(fields + "\r\n");
    std::string names = start;
    while (names.size() < (1u << 20))
      names.append(40960, 'n').append(": v\r\n");
    heads_.push_back(names + "\r\n");
    Start([this, port] { Once(port); });
  }
  ~HeadFlood() { Stop(); }
  std::map<int, int> Statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
  }

 private:
  void Once(int port) {
    const std::string& head = heads_[next_++ % heads_.size()];
    const int fd = Dial(port, 0, from_);
    int status = 0;
    if (fd >= 0) {
      status = StatusOf(
          SendReadingAnswer(fd, head, std::chrono::seconds(180), [this] { return Stopping(); }));
      ::close(fd);
      if (status == 0 && Stopping()) return;  // cut short by the end of the attack
    }
    std::lock_guard lock(mu_);
    ++statuses_[status];
  }

  const std::string from_;
  std::vector<std::string> heads_;
  std::size_t next_ = 0;
  mutable std::mutex mu_;
  std::map<int, int> statuses_;
};

// Connections that each send a request head and then nothing, or a byte of body now and
// then, held open until the object goes.
class HeldRequests : public Looper {
 public:
  // `head` is sent on `n` connections from `from`; then, every `every`, one byte of `body` more
  // on each (none when `body` is empty). A small receive buffer makes replies stall at once.
  HeldRequests(int port, int n, std::string head, std::string body, std::chrono::milliseconds every,
               const std::string& from = kAdmin)
      : body_(std::move(body)) {
    for (int i = 0; i < n; ++i) {
      const int fd = Dial(port, 4096, from);
      if (fd >= 0 && !SendAll(fd, head, std::chrono::seconds(10))) {
        ::close(fd);
        continue;
      }
      if (fd >= 0) fds_.push_back(fd);
    }
    if (body_.empty()) return;
    Start([this, every] {
      if (sent_ < body_.size()) {
        for (int fd : fds_)
          (void)::send(fd, body_.data() + sent_, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ++sent_;
      }
      const auto until = Clock::now() + every;
      while (!Stopping() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }
  ~HeldRequests() {
    Stop();
    for (int fd : fds_)
      ::close(fd);
  }
  int Open() const { return static_cast<int>(fds_.size()); }
  // Of those, the connections the host has not closed.
  int Alive() const {
    const std::vector<bool> closed = PeerClosed(fds_);
    return static_cast<int>(std::count(closed.begin(), closed.end(), false));
  }

 private:
  std::string body_;
  std::size_t sent_ = 0;
  std::vector<int> fds_;
};

// 200 slow multipart uploads: the head, then a byte of the form every half second.
inline std::string SlowUploadHead(std::string_view path) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=XB\r\n"
         "Content-Length: 1000000\r\n\r\n";
}
inline std::string SlowUploadBody() {
  return "--XB\r\nContent-Disposition: form-data; name=\"upfile\"; filename=\"slow.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         std::string(4096, 's');
}
inline std::string DownloadHead(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// One 0xF2 frame: key and data with the CRC-24Q over everything after the start byte.
inline std::string KeyFrame(std::string_view key, std::string_view data) {
  std::string f;
  f += static_cast<char>(0xF2);
  f += static_cast<char>(0x80 | ((key.size() >> 7) & 0x7F));
  f += static_cast<char>(0x80 | (key.size() & 0x7F));
  f += static_cast<char>((data.size() >> 8) & 0xFF);
  f += static_cast<char>(data.size() & 0xFF);
  f.append(key).append(data);
  std::uint32_t crc = 0;
  for (std::size_t i = 1; i < f.size(); ++i) {
    crc ^= static_cast<std::uint32_t>(static_cast<std::uint8_t>(f[i])) << 16;
    for (int b = 0; b < 8; ++b) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  for (int shift : {16, 8, 0})
    f += static_cast<char>((crc >> shift) & 0xFF);
  return f;
}

// `n` frames, each on a key never seen before, from one TCP peer as fast as it takes them.
class KeyFlood : public Looper {
 public:
  KeyFlood(int port, int n, std::string from = kAdmin) {
    Start([this, port, n, from = std::move(from)] {
      if (sent_ >= n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      if (fd_ < 0) fd_ = Dial(port, 0, from);
      if (fd_ < 0) return std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string batch;
      const int upto = std::min(n, sent_.load() + 1000);
      for (int i = sent_; i < upto; ++i)
        batch += KeyFrame("flood/" + std::to_string(i), "d" + std::to_string(i));
      if (SendAll(fd_, batch)) {
        sent_ = upto;
      } else {
        ::close(fd_);
        fd_ = -1;
      }
    });
  }
  ~KeyFlood() {
    Stop();
    if (fd_ >= 0) ::close(fd_);
  }
  int Sent() const { return sent_; }

 private:
  int fd_ = -1;
  std::atomic<int> sent_{0};
};

// GETs a console page every `every` with Basic credentials on a fresh connection and times
// each whole answer; an answer that does not come within 30 s counts as 30 s.
class ConsoleProbe : public Looper {
 public:
  ConsoleProbe(int port, std::string path, std::string_view user_pass,
               std::chrono::milliseconds every,
               std::chrono::milliseconds answer_within = std::chrono::seconds(30))
      : head_("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
              Base64(user_pass) + "\r\nConnection: close\r\n\r\n") {
    const auto started = Clock::now();
    Start([this, port, every, answer_within, started] {
      const auto t0 = Clock::now();
      const int fd = Dial(port);
      int status = 0;
      const char* what = "not dialled";
      if (fd >= 0) {
        what = "not sent";
        if (SendAll(fd, head_)) {
          const std::string answer = ReadUntil(fd, answer_within);
          status = StatusOf(answer);
          what = answer.empty() ? "closed unanswered" : "answered";
        }
        ::close(fd);
      }
      const auto took = Clock::now() - t0;
      {
        std::lock_guard lock(mu_);
        ++n_;
        if (status != 200) {
          ++failed_;
          failures_ += std::string("; ") + what + ", status " + std::to_string(status) + ", at " +
                       std::to_string(Millis(t0 - started)) + " ms, in " +
                       std::to_string(Millis(took)) + " ms";
        }
        max_ = std::max(max_, took);
      }
      const auto until = t0 + every;
      while (!Stopping() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }
  ~ConsoleProbe() { Stop(); }
  int Probes() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  int Failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }
  // How each failed probe ended, and when it was dialled, counted from the prober's start.
  std::string Failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }
  std::chrono::milliseconds Max() const {
    std::lock_guard lock(mu_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(max_);
  }

 private:
  static long long Millis(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  std::string head_;
  mutable std::mutex mu_;
  int n_ = 0;
  int failed_ = 0;
  std::string failures_;
  Clock::duration max_{};
};

// The highest resident set of a process, sampled every 100 ms. With `kill_above` > 0 the
// process is killed once its resident set passes that many bytes, so a fault under test
// cannot take the machine's memory.
class RssWatch : public Looper {
 public:
  explicit RssWatch(pid_t pid, std::int64_t kill_above = 0) {
    Start([this, pid, kill_above] {
      const std::int64_t rss = RssBytes(pid);
      std::int64_t seen = max_;
      while (rss > seen && !max_.compare_exchange_weak(seen, rss)) {
      }
      const std::int64_t threads = StatusNumber(pid, "Threads:");
      seen = max_threads_;
      while (threads > seen && !max_threads_.compare_exchange_weak(seen, threads)) {
      }
      if (kill_above > 0 && rss > kill_above && !killed_.exchange(true)) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
  }
  ~RssWatch() { Stop(); }
  std::int64_t Max() const { return max_; }
  // The most threads the process had.
  std::int64_t MaxThreads() const { return max_threads_; }
  bool Killed() const { return killed_; }

 private:
  std::atomic<std::int64_t> max_{0};
  std::atomic<std::int64_t> max_threads_{0};
  std::atomic<bool> killed_{false};
};

// The slowest of `n` answers of a console page on a process at rest: the yardstick of the
// same run for the answers under attack.
inline std::chrono::milliseconds QuietProbeMax(int port, const std::string& path,
                                               std::string_view user_pass, int n = 12) {
  ConsoleProbe probe(port, path, user_pass, std::chrono::milliseconds(250));
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (probe.Probes() < n && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  probe.Stop();
  return probe.Max();
}

// The slowest answer a console may give under attack: ten times its slowest at rest, and at
// least `floor` (a machine's stalls of a few hundred milliseconds say nothing of the host).
inline std::chrono::milliseconds ProbeBound(std::chrono::milliseconds quiet,
                                            std::chrono::milliseconds floor) {
  return std::max(floor, 10 * quiet);
}

// Topic subscribers that stop reading at once (4 KiB receive buffers), and a publisher that
// keeps posting 8 KiB documents on their topic: python3-websockets, until the object goes.
// The script writes "ready" into `log` once everyone is subscribed.
inline constexpr std::string_view kWsAttackScript = R"PY(
import asyncio, base64, json, os, socket, sys, time, websockets
port, path, n, log, src = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
own = "http://127.0.0.1:%d" % port
def frame(text):
    data, mask = text.encode(), os.urandom(4)
    head = bytes([0x81, 0x80 | len(data)]) if len(data) < 126 else \
        bytes([0x81, 0xFE]) + len(data).to_bytes(2, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))
def silent_subscriber():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.bind((src, 0))
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
               "Origin: %s\r\n\r\n" % (path, port, key, own)).encode())
    got = b""
    while not got.endswith(b"\r\n\r\n"):
        b = s.recv(1)
        if not b:
            raise ConnectionError("closed during the handshake")
        got += b
    s.sendall(frame(json.dumps({"__topic": "/cmd", "cmd": "subscribe", "channels": "flood"})))
    return s
async def main():
    silent = [silent_subscriber() for _ in range(n)]
    async with websockets.connect("ws://127.0.0.1:%d%s" % (port, path), origin=own,
                                  max_size=None, local_addr=(src, 0)) as ws:
        async def drain():
            async for _ in ws:
                pass
        reader = asyncio.create_task(drain())
        await ws.send(json.dumps({"__topic": "/cmd", "cmd": "subscribe", "channels": "mine"}))
        with open(log, "a") as f:
            f.write("ready\n")
        doc = json.dumps({"__topic": "flood", "d": "x" * 8192})
        while True:
            await ws.send(doc)
            await asyncio.sleep(0.002)
asyncio.run(main())
)PY";

class WsSilentSubscribers {
 public:
  // From the loopback address `from`.
  WsSilentSubscribers(int port, std::string_view path, int n, const std::string& log,
                      const std::string& from = "127.0.0.1") {
    const std::string script(kWsAttackScript);
    std::vector<std::string> words{
        "/usr/bin/python3", "-c", script, std::to_string(port), std::string(path),
        std::to_string(n),  log,  from};
    std::vector<char*> argv;
    for (auto& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~WsSilentSubscribers() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace pexhost::attack
