// Writes into connections whose sending side is gone, tested in a child process of the test
// program in which SIGPIPE keeps its default action: a write of ours that raised it would end
// the child, and the parent's test fails naming the signal.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testutil/files.h"
#include "testutil/threads.h"

extern char** environ;

namespace testutil {

inline constexpr const char* kSigpipeChildEnv = "PEX_SIGPIPE_CHILD";

// The first line of a child test: in the parent's run it skips; in the child SIGPIPE is put
// back to its default action.
#define PEX_SIGPIPE_CHILD_ONLY()                                          \
  do {                                                                    \
    if (std::getenv(::testutil::kSigpipeChildEnv) == nullptr)             \
      GTEST_SKIP() << "run in a child process by the test that names it"; \
    ASSERT_NE(::signal(SIGPIPE, SIG_DFL), SIG_ERR);                       \
  } while (0)

// Whether SIGPIPE is still at its default action: no library the child used changed it,
// so the child's survival proves something.
inline bool SigpipeIsDefault() {
  struct sigaction now {};
  return ::sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == SIG_DFL;
}

// Runs `test` ("Suite.Name") of this program in a child process, SIGPIPE at its default
// action and unblocked, and expects it to pass.
inline void ExpectPassesWithDefaultSigpipe(const std::string& test) {
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  TempFolder dir("sigpipe");
  const std::string out = dir.Path("out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe_only, none;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string filter = "--gtest_filter=" + test;
  char* argv[] = {self, filter.data(), nullptr};
  std::vector<std::string> env_text{std::string(kSigpipeChildEnv) + "=1"};
  std::vector<char*> env{env_text[0].data()};
  // The child runs the one test whatever shard of the program this is.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var = *e;
    if (!var.starts_with("GTEST_TOTAL_SHARDS=") && !var.starts_with("GTEST_SHARD_INDEX=")) {
      env.push_back(*e);
    }
  }
  env.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, self, &actions, &attr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);
  int status = 0;
  const bool ended =
      Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::minutes(3));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  const std::string log = ReadWholeFile(out);
  ASSERT_TRUE(ended) << test << " did not end within 3 minutes\n" << log;
  ASSERT_FALSE(WIFSIGNALED(status))
      << test << " was killed by " << ::strsignal(WTERMSIG(status)) << "\n"
      << log;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log;
  EXPECT_NE(log.find("[  PASSED  ] 1 test."), std::string::npos) << log;
}

// The local port of a socket.
inline int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : -1;
}

// Leaves every connection of this process to 127.0.0.1:port as a reset seen by a read
// leaves it: its next write fails with EPIPE (and raises SIGPIPE unless the write says not
// to). Our side is shut for sending, which wakes no reader of ours, so that write is sure to
// come. How many connections it broke.
inline int BreakSendingSidesTo(int port) {
  int broken = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in remote{};
    socklen_t len = sizeof remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len) != 0 ||
        remote.sin_family != AF_INET || remote.sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
        ntohs(remote.sin_port) != port)
      continue;
    broken += ::shutdown(fd, SHUT_WR) == 0 ? 1 : 0;
  }
  return broken;
}

// The same for our end of the connection whose other end is the test's socket `peer`.
inline bool BreakOurSendingSide(int peer) {
  return BreakSendingSidesTo(LocalPort(peer)) == 1;
}

}  // namespace testutil
