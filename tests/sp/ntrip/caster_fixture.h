// Casters for the NTRIP tests: a scripted caster on loopback that runs a test's script on
// every connection (for the replies a real caster does not give), the shared str2str caster,
// and a generated RTCM 3 stream with counters to check that every byte arrives in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "testutil/servers.h"
#include "testutil/str2str.h"

namespace sp::ntrip::testing {

// A free TCP port on loopback (bound and released, so another process may take it first).
using testutil::FreePort;

class ScriptedCaster;

// One accepted connection of the scripted caster, served by its own thread.
class CasterConn {
 public:
  CasterConn(int fd, ScriptedCaster* owner) : fd_(fd), owner_(owner) {}
  ~CasterConn();
  // Reads until the blank line that ends a request head (or the peer closes): the head.
  std::string ReadHead();
  // Reads what is there within `wait`, up to `max` bytes; empty when the peer closed or
  // nothing came.
  std::string ReadSome(std::chrono::milliseconds wait, std::size_t max = 65536);
  // Reads until `n` bytes came or the peer closed.
  std::string ReadN(std::size_t n, std::chrono::milliseconds limit);
  bool Send(std::string_view bytes);
  // One byte per write, each flushed.
  bool SendByteByByte(std::string_view bytes);
  // Waits until the peer closes (true) or `limit` passes (false).
  bool WaitPeerClose(std::chrono::milliseconds limit);
  // As WaitPeerClose, reading nothing: the peer's writes pile up unread.
  bool HoldUnreadUntilPeerClose(std::chrono::milliseconds limit);
  void Close();
  // Stops reading: the receive buffer shrinks so the peer's writes stall.
  void ShrinkReceiveBuffer();

 private:
  int fd_;
  ScriptedCaster* owner_;
};

class ScriptedCaster {
 public:
  using Script = std::function<void(CasterConn&)>;

  explicit ScriptedCaster(Script script);
  ~ScriptedCaster();
  ScriptedCaster(const ScriptedCaster&) = delete;
  ScriptedCaster& operator=(const ScriptedCaster&) = delete;

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  // Steady times of the accepts so far.
  std::vector<std::chrono::steady_clock::time_point> AcceptTimes() const;
  // Request heads read by scripts that called Record.
  std::vector<std::string> Heads() const;
  void Record(std::string head);

 private:
  friend class CasterConn;
  void Loop();
  void Forget(int fd);

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> accepts_;
  std::vector<std::string> heads_;
  std::vector<int> live_;  // shut down when the caster goes, so scripts end at once
  std::vector<std::thread> conns_;
  std::thread loop_;
};

using testutil::Str2StrCaster;

// Frames of message 1029 carrying a running counter and filler, checked on arrival.
class RtcmCounterStream {
 public:
  explicit RtcmCounterStream(std::size_t payload = 200) : payload_(payload) {}
  // The next frame (counter next_ + 1).
  std::string Next();
  std::uint32_t Made() const { return next_; }

 private:
  std::size_t payload_;
  std::uint32_t next_ = 0;
};

// Takes received bytes in any pieces and checks the frames found: valid CRC, counters in
// order without gaps from the first seen.
class RtcmCounterCheck {
 public:
  void Take(std::string_view bytes);
  std::uint32_t First() const;
  std::uint32_t Last() const;
  std::uint64_t Frames() const;
  std::uint64_t Bytes() const;
  // Counters that did not follow their predecessor, bytes that were no frame.
  std::uint64_t Gaps() const;
  std::uint64_t Junk() const;
  // Allows the next frame to start a new run (after a reconnect).
  void NewRun();

 private:
  mutable std::mutex mu_;
  std::string pending_;
  std::uint32_t first_ = 0, last_ = 0;
  std::uint64_t frames_ = 0, bytes_ = 0, gaps_ = 0, junk_ = 0;
  bool new_run_ = true;
};

}  // namespace sp::ntrip::testing
