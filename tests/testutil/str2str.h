// RTKLIB's str2str as a real NTRIP caster for the tests: restartable on the same ports, fed
// over its TCP input at a pace that never makes it drop what its output cannot take.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "testutil/servers.h"
#include "testutil/threads.h"

namespace testutil {

// str2str -in tcpsvr://:<feed> -out ntripc://<user>:<pass>@:<port>/<mount>.
class Str2StrCaster {
 public:
  Str2StrCaster(std::string user, std::string pass, std::string mount,
                std::string log = "/dev/null")
      : user_(std::move(user)),
        pass_(std::move(pass)),
        mount_(std::move(mount)),
        log_(std::move(log)),
        port_(FreePort()),
        feed_port_(FreePort()) {}
  ~Str2StrCaster() { Stop(); }
  Str2StrCaster(const Str2StrCaster&) = delete;
  Str2StrCaster& operator=(const Str2StrCaster&) = delete;

  static bool Available() { return ::access("/usr/bin/str2str", X_OK) == 0; }
  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Starts it (again, on the same ports) and waits until its caster port listens. A first
  // start whose str2str ended (a port taken since it was found free) tries other ports.
  bool Start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      proc_ =
          Process({"str2str", "-in", "tcpsvr://:" + std::to_string(feed_port_), "-out",
                   "ntripc://" + user_ + ":" + pass_ + "@:" + std::to_string(port_) + "/" + mount_},
                  log_);
      if (!proc_.Running()) return false;
      if (Eventually([&] { return proc_.Ended() || PortOpen(port_); }, std::chrono::seconds(60)) &&
          !proc_.Ended()) {
        started_ = true;
        return true;
      }
      if (started_ || proc_.Running()) return false;
      port_ = FreePort();
      feed_port_ = FreePort();
    }
    return false;
  }
  void Stop() {
    DropFeed();
    proc_.Stop();
  }

  // Writes to the caster's TCP input, connecting when needed; false when that fails.
  bool Feed(std::string_view bytes) {
    if (feed_fd_ < 0) feed_fd_ = DialLoopback(feed_port_);
    if (feed_fd_ < 0) return false;
    while (!bytes.empty()) {
      const ssize_t n = ::send(feed_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        DropFeed();
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void DropFeed() {
    if (feed_fd_ >= 0) ::close(feed_fd_);
    feed_fd_ = -1;
  }

 private:
  std::string user_, pass_, mount_, log_;
  int port_, feed_port_;
  int feed_fd_ = -1;
  bool started_ = false;  // once it listened, its ports stay
  Process proc_;
};

// str2str moves a bounded amount per cycle of its loop and drops what its output cannot take:
// the stream is fed at a rover's pace, a few kilobytes at a time, and never more than `ahead`
// bytes beyond what the slowest reader has `received` of it, however slowly a loaded machine
// lets the readers go.
inline bool FeedPaced(Str2StrCaster& caster, std::string_view bytes,
                      const std::function<std::uint64_t()>& received,
                      std::size_t ahead = 16 * 1024) {
  for (std::size_t off = 0; off < bytes.size(); off += 2048) {
    if (!Eventually([&] { return off <= received() + ahead; }, std::chrono::seconds(60)))
      return false;
    if (!caster.Feed(bytes.substr(off, 2048))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testutil
