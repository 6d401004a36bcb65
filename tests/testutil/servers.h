// Servers of the tests of network layers: the shared ones that scripts/test-servers started
// (a test skips without one, and fails with CI=true), private ones a test may stop and
// restart, and the servers' own command-line clients run as independent witnesses.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testutil/files.h"
#include "testutil/threads.h"

extern char** environ;

namespace testutil {

// The value of the environment variable, empty when unset.
std::string Env(const char* name);
bool InCi();

// Sets `out` to the address in `env`; without one the test is skipped, or fails under CI.
#define PEX_SHARED_SERVER_OR_SKIP(out, env)                                  \
  do {                                                                       \
    out = ::testutil::Env(env);                                              \
    if (out.empty()) {                                                       \
      if (::testutil::InCi()) FAIL() << env << " is not set";                \
      GTEST_SKIP() << env << " is not set: run the tests with scripts/test"; \
    }                                                                        \
  } while (0)

// A TCP port nothing holds, for a server the test starts next. It lies below the range the
// system takes connecting sockets' own ports from: a port of that range may become any
// connection's own before the server binds it (or a probe of the port may connect to itself),
// and the server then finds it taken for up to a minute.
int FreePort();

// A child process; ended (SIGTERM, then SIGKILL after 10 s) and reaped when the object goes.
class Process {
 public:
  Process() = default;
  // Starts argv[0] from PATH with standard output and error appended to `logfile`.
  Process(const std::vector<std::string>& argv, const std::string& logfile);
  Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Process& operator=(Process&& other) noexcept;
  ~Process() { Stop(); }

  bool Running() const { return pid_ > 0; }
  // Ends it and waits for it.
  void Stop();
  // Waits for it to end by itself; false when it still runs after `seconds`.
  bool Wait(int seconds);
  // True once it has ended by itself (then reaped), without waiting.
  bool Ended();
  // Sends it a signal (SIGSTOP and SIGCONT stall it and let it go on).
  bool Signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end; its standard output.
std::string RunOutput(const std::vector<std::string>& argv);

// A server of the test's own on a free port, for tests that stop and restart it.
class PrivateServer {
 public:
  enum class Kind { kMosquitto, kRedis };
  // `dir` holds its configuration and log.
  PrivateServer(Kind kind, std::string dir);
  // Starts it (again on the same port) and waits until it accepts connections.
  bool Start();
  void Stop() { proc_ = Process(); }
  bool Signal(int sig) const { return proc_.Signal(sig); }

  int Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Everything the server logged so far.
  std::string Log() const;

 private:
  Kind kind_;
  std::string dir_;
  int port_;
  Process proc_;
};

// Whether something accepts TCP connections on the loopback port.
bool PortOpen(int port);
// A socket connected to the loopback port, or -1.
int DialLoopback(int port);
// A socket listening on a free loopback port (written to `port`), or -1.
int ListenLoopback(int* port);

namespace servers_detail {

inline sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

inline std::vector<char*> CArgv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv)
    out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace servers_detail

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline bool InCi() {
  return Env("CI") == "true";
}

inline int FreePort() {
  // Ports from here up to the connecting sockets' range; below are the usual services'.
  constexpr int kFirst = 10000;
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  static std::mutex mu;
  static std::set<int> given;  // never the same port twice in one process
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  for (int attempt = 0; attempt < 1000 && ephemeral_low > kFirst; ++attempt) {
    const int port =
        kFirst + static_cast<int>(rng() % static_cast<unsigned>(ephemeral_low - kFirst));
    if (given.contains(port)) continue;
    // Bound on every address without SO_REUSEADDR: no listener, connection or TIME_WAIT has it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = servers_detail::Loopback(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (free) {
      given.insert(port);
      return port;
    }
  }
  // No such port: one the system picks.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = servers_detail::Loopback(0);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

inline int DialLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = servers_detail::Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  ::close(fd);
  return -1;
}

inline int ListenLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = servers_detail::Loopback(0);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::listen(fd, 16) == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    *port = ntohs(addr.sin_port);
    return fd;
  }
  ::close(fd);
  return -1;
}

inline bool PortOpen(int port) {
  const int fd = DialLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

inline Process::Process(const std::vector<std::string>& argv, const std::string& logfile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args = servers_detail::CArgv(argv);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

inline Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

inline void Process::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // A peer caught mid-shutdown (str2str once sat in its stop for minutes) is killed.
  if (!Wait(10)) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

inline bool Process::Ended() {
  int status = 0;
  if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
  return pid_ <= 0;
}

inline bool Process::Wait(int seconds) {
  if (pid_ <= 0) return true;
  const bool ended = testutil::Eventually(
      [&] {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == pid_;
      },
      std::chrono::seconds(seconds));
  if (ended) pid_ = -1;
  return ended;
}

inline std::string RunOutput(const std::vector<std::string>& argv) {
  testutil::TempFolder dir("run");
  const std::string out = dir.Path("out");
  Process proc(argv, out);
  if (!proc.Wait(30)) return "";
  return testutil::ReadWholeFile(out);
}

inline PrivateServer::PrivateServer(Kind kind, std::string dir)
    : kind_(kind), dir_(std::move(dir)), port_(FreePort()) {
  if (kind_ == Kind::kMosquitto) {
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\nlog_dest stderr\n"
         << "log_type all\n";
  }
}

inline bool PrivateServer::Start() {
  const std::string port = std::to_string(port_);
  std::vector<std::string> argv;
  if (kind_ == Kind::kMosquitto) {
    argv = {"mosquitto", "-c", dir_ + "/mosquitto.conf"};
  } else {
    argv = {"redis-server", "--port", port,    "--bind", "127.0.0.1", "--save", "",
            "--appendonly", "no",     "--dir", dir_};
  }
  proc_ = Process(argv, dir_ + "/server.log");
  return proc_.Running() && testutil::Eventually([&] { return PortOpen(port_); });
}

inline std::string PrivateServer::Log() const {
  return testutil::ReadWholeFile(dir_ + "/server.log");
}

}  // namespace testutil
