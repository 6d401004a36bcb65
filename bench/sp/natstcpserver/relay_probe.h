// The relay benchmark's parts outside the relay under test: the relay processes (ours, the
// bare anchor, str2str) pinned to their cores, and the probe, a source of stamped messages
// and many rovers reading them, which measures what every rover got and how late.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace relaybench {

// The relay roles, run in the child process.
int RunBareRelay(int src_port, int out_port);
int RunOurRelay(int src_port, int out_port);

// kBefore is our relay as another build of this benchmark runs it (PEX_RELAY_BEFORE_EXE),
// for a side-by-side comparison of two versions.
enum class Kind { kOurs, kBare, kStr2Str, kBefore };
const char* KindName(Kind k);

// One relay in a process of its own on `cores`: it dials 127.0.0.1:src_port and serves rovers
// on out_port. Ended (standard input closed, then SIGINT) with the object.
class RelayProcess {
 public:
  RelayProcess(Kind kind, int src_port, int out_port, const std::string& cores);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  bool ok() const { return pid_ > 0; }
  // CPU time of all its threads so far, and its resident set.
  double CpuSeconds() const;
  double RssBytes() const;

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

// The source: a listener the relay dials, and the accepted connection.
class Source {
 public:
  Source();
  ~Source();
  int port() const { return port_; }
  // Waits for the relay's connection.
  bool Accept(int seconds);
  // A message of `size` bytes: the send time, a marker, filler. False when the relay is gone.
  bool Send(std::size_t size);

 private:
  int ls_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::vector<char> msg_;
};

// Rovers connected to a relay and read by one epoll thread per probe core: bytes per rover, and
// the age of every message start a rover sees where its marker is (a stream that lost bytes
// has none), stamped right after the read that brought it.
class Rovers {
 public:
  // `threads` 0: one per core the probe may use, never more than the rovers.
  Rovers(int port, int n, std::size_t msg, int threads = 0);
  ~Rovers();
  int Connected() const;
  // Rovers that received at least `bytes`.
  int WithAtLeast(std::int64_t bytes) const;
  std::vector<std::int64_t> Got() const;
  std::int64_t Sum() const;
  // Starts the latency record afresh.
  void ClearLatencies();
  double PercentileMs(double p);

 private:
  struct Rover;
  void Run(int t);

  const std::size_t msg_;
  const int threads_n_;
  std::vector<std::unique_ptr<Rover>> rovers_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  struct Lat;
  // One per thread, so no reader waits for another to record.
  std::vector<std::unique_ptr<Lat>> lat_;
};

// The relays' cores (0 and 1), and the probe's: every other core of the machine.
inline constexpr const char* kRelayCores = "0,1";
// Pins the calling thread, and the threads it starts later, to the probe's cores.
void PinProbe();
// Raises the soft limit of open files to the hard one.
void RaiseFileLimit();
// A free loopback port (closed again for the caller to bind).
int FreePort();
// Dials until the port takes a connection (closed at once), at most `seconds`.
bool WaitListening(int port, int seconds);

// The measured window: sends n messages of `msg` bytes, the i-th at t0 + i/hz (fewer when
// the relay stops taking them), then waits until every rover that had a message at `base`
// has the window too, or nothing moved for three seconds.
void SendWindow(Source& src, const Rovers& rovers, const std::vector<std::int64_t>& base,
                std::size_t msg, int hz, int n, std::chrono::steady_clock::time_point t0);
// The median of the runs' values (0 without any).
double Median(std::vector<double> v);
// How many runs of each case: PEX_RELAY_REPS, default 3.
int Reps();

}  // namespace relaybench
