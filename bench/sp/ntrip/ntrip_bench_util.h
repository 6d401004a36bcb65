// What the NTRIP benchmarks share: str2str casters fed with stamped RTCM 3 frames at a fixed
// pace, child processes with their CPU seconds and resident memory, and loopback sockets.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "goutils/gnss/rtcm_frame.h"
#include "ostrel/bytes_builder.h"
#include "sp/mqttv5/broker_bench_util.h"

extern char** environ;

namespace ntripbench {

using pexbench::MonoNs;

constexpr std::size_t kPayload = 500;  // frame = 3 + 2 + 500 + 3 bytes
constexpr std::size_t kFrame = kPayload + 8;
// Offsets in a frame of the counter and of the send time.
constexpr std::size_t kCounterAt = 5;
constexpr std::size_t kStampAt = 9;

inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

inline bool PortOpen(int port) {
  const int fd = Dial(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Starts args[0] from PATH (in `dir` when given), its output to `log` or nowhere.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& dir = "",
                   const std::string& log = "/dev/null") {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

// utime + stime of a process, seconds.
inline double ProcCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident memory of a process ("self" or a pid), MB.
inline double RssMb(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

inline double SelfCpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline double ThreadCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A frame of message 1029 with the counter and the send time in its payload.
inline std::string Frame(std::uint32_t counter) {
  std::string data(kPayload, 'r');
  const std::int64_t now = MonoNs();
  std::memcpy(data.data(), &counter, 4);
  std::memcpy(data.data() + 4, &now, 8);
  ostrel::BytesBuilder b;
  (void)goutils::gnss::EncodeGnssRtcmAny({1029, 0, std::move(data)}, b, 0);
  const auto out = b.Bytes();
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

// One str2str caster per mount (-in tcpsvr:// -out ntripc://u:p@:port/MP), fed through its
// TCP input.
struct Casters {
  std::vector<pid_t> pids;
  std::vector<int> ports, feeds, feed_fds;
  ~Casters() {
    for (int fd : feed_fds)
      if (fd >= 0) ::close(fd);
    for (pid_t p : pids)
      Stop(p);
  }
  bool Start(int n) {
    for (int i = 0; i < n; ++i) {
      const int port = FreePort(), feed = FreePort();
      pids.push_back(Spawn({"str2str", "-in", "tcpsvr://:" + std::to_string(feed), "-out",
                            "ntripc://u:p@:" + std::to_string(port) + "/MP"}));
      ports.push_back(port);
      feeds.push_back(feed);
    }
    for (int i = 0; i < n; ++i) {
      int fd = -1;
      if (!pexbench::WaitFor([&] { return (fd = Dial(feeds[i])) >= 0; }, 10)) return false;
      feed_fds.push_back(fd);
      if (!pexbench::WaitFor([&] { return PortOpen(ports[i]); }, 10)) return false;
    }
    return true;
  }
  // One frame to every mount.
  void FeedOne(std::vector<std::uint32_t>& sent) {
    for (std::size_t m = 0; m < feed_fds.size(); ++m) {
      const std::string f = Frame(++sent[m]);
      (void)::send(feed_fds[m], f.data(), f.size(), MSG_NOSIGNAL);
    }
  }
  // Feeds every mount `per_tick` frames every `tick` for `span`, a pace str2str keeps; the
  // feeding thread's CPU seconds, or -1 when a caster's input went.
  double Feed(std::vector<std::uint32_t>& sent, int per_tick, std::chrono::milliseconds tick,
              std::chrono::seconds span) {
    const double cpu0 = ThreadCpu();
    const auto end = std::chrono::steady_clock::now() + span;
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      for (std::size_t m = 0; m < feed_fds.size(); ++m) {
        std::string block;
        for (int k = 0; k < per_tick; ++k)
          block += Frame(++sent[m]);
        if (::send(feed_fds[m], block.data(), block.size(), MSG_NOSIGNAL) < 0) return -1;
      }
      next += tick;
      std::this_thread::sleep_until(next);
    }
    return ThreadCpu() - cpu0;
  }
};

}  // namespace ntripbench
