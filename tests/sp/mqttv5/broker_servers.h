// Servers of the broker tests: the shared ones that scripts/test-servers started (a test
// skips without one, and fails with CI=true), private ones a test may stop and restart, and
// the servers' own command-line clients run as independent witnesses.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace sp::testservers {

// The value of the environment variable, empty when unset.
std::string Env(const char* name);
bool InCi();

// Sets `out` to the address in `env`; without one the test is skipped, or fails under CI.
#define PEX_SHARED_SERVER_OR_SKIP(out, env)                                  \
  do {                                                                       \
    out = ::sp::testservers::Env(env);                                       \
    if (out.empty()) {                                                       \
      if (::sp::testservers::InCi()) FAIL() << env << " is not set";         \
      GTEST_SKIP() << env << " is not set: run the tests with scripts/test"; \
    }                                                                        \
  } while (0)

// A free TCP port on loopback.
int FreePort();

// A child process; killed (SIGTERM) and reaped when the object goes.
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

}  // namespace sp::testservers
