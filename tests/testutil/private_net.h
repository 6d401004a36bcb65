// Tests of links over a path that goes silent: the test runs again in a network namespace of its
// own (`unshare -n`), where the path to one loopback address can be made to drop every packet
// without a word (no reset, no ICMP, SYNs included) and be given back.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testutil/files.h"
#include "testutil/servers.h"
#include "testutil/threads.h"

extern char** environ;

namespace testutil {

inline constexpr const char* kPrivateNetEnv = "PEX_PRIVATE_NET";

// Whether this process runs in the namespace a test made for itself.
inline bool InPrivateNet() {
  return std::getenv(kPrivateNetEnv) != nullptr;
}

// Why this machine cannot give a test a network namespace of its own; empty when it can.
inline std::string PrivateNetMissing() {
  if (::geteuid() != 0) return "a network namespace of the test's own needs root";
  if (::access("/usr/bin/unshare", X_OK) != 0) return "unshare (util-linux) is missing";
  if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0 &&
      ::access("/usr/bin/ip", X_OK) != 0)
    return "ip (iproute2) is missing: run scripts/install-deps";
  return {};
}

// Runs the current test again in a network namespace of its own, its loopback up, and expects
// it to pass there; the run's output is this test's message when it does not. The run and
// every process it started are ended after `limit`.
inline void RunInPrivateNet(std::chrono::seconds limit = std::chrono::seconds(240)) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  ASSERT_NE(info, nullptr);
  const std::string test = std::string(info->test_suite_name()) + "." + info->name();
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  TempFolder dir("privnet");
  const std::string out = dir.Path("out");
  std::vector<std::string> words = {"/usr/bin/unshare",
                                    "-n",
                                    "--",
                                    "/bin/sh",
                                    "-c",
                                    "ip link set lo up && exec \"$0\" \"$@\"",
                                    self,
                                    "--gtest_filter=" + test,
                                    "--gtest_color=no"};
  std::vector<char*> argv;
  for (std::string& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string mark = std::string(kPrivateNetEnv) + "=1";
  std::vector<char*> env{mark.data()};
  // The run has the one test whatever shard of the program this is.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var = *e;
    if (!var.starts_with("GTEST_TOTAL_SHARDS=") && !var.starts_with("GTEST_SHARD_INDEX="))
      env.push_back(*e);
  }
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A group of its own, so that a run past its limit is ended with all it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);
  int status = 0;
  const bool ended = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  if (!ended) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::string log = ReadWholeFile(out);
  constexpr std::size_t kShown = 60000;
  if (log.size() > kShown) log = "..." + log.substr(log.size() - kShown);
  ASSERT_TRUE(ended) << test << " did not end within " << limit.count()
                     << " s in its network namespace\n"
                     << log;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << test << " failed in its network namespace\n"
      << log;
  EXPECT_NE(log.find("[  PASSED  ] 1 test."), std::string::npos) << log;
}

// The first line of a test that runs in a network namespace of its own: the test's body runs
// there, in a second run of the program. Without root it is skipped, outside CI.
#define PEX_IN_PRIVATE_NET()                                                               \
  do {                                                                                     \
    if (!::testutil::InPrivateNet()) {                                                     \
      if (const std::string missing = ::testutil::PrivateNetMissing(); !missing.empty()) { \
        if (::testutil::InCi()) FAIL() << missing;                                         \
        GTEST_SKIP() << missing;                                                           \
      }                                                                                    \
      ::testutil::RunInPrivateNet();                                                       \
      return;                                                                              \
    }                                                                                      \
  } while (0)

// Runs a shell command line; its output, and whether it succeeded.
inline bool Shell(const std::string& line, std::string* output = nullptr) {
  FILE* p = ::popen((line + " 2>&1").c_str(), "r");
  if (p == nullptr) return false;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  const int status = ::pclose(p);
  if (output != nullptr) *output = out;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Inside a private network namespace, the path between the rest of the loopback and one of its
// IPv4 addresses (not 127.0.0.1): while silenced, every packet to or from that address, either
// way, is routed to a veth whose peer is down and dropped there, as by a network that went dead.
// Paths to different addresses are silenced and restored apart.
// A blackhole route would not do: the system refuses a connect to it at once (EINVAL).
class SilentPath {
 public:
  explicit SilentPath(std::string addr) : addr_(std::move(addr)) {
    in_addr a{};
    ::inet_pton(AF_INET, addr_.c_str(), &a);
    pref_ = std::to_string(100 + 2 * (ntohl(a.s_addr) & 0xFF));
    from_pref_ = std::to_string(101 + 2 * (ntohl(a.s_addr) & 0xFF));
  }
  // Each returns the commands' output when one failed, else the empty text.
  std::string Silence() const {
    if (std::string err = Prepare(); !err.empty()) return err;
    return Run("ip rule add pref " + pref_ + " to " + addr_ + " lookup 100 && ip rule add pref " +
               from_pref_ + " from " + addr_ + " lookup 100");
  }
  std::string Restore() const {
    return Run("ip rule del pref " + pref_ + " && ip rule del pref " + from_pref_);
  }

 private:
  static std::string Run(const std::string& line) {
    std::string out;
    return Shell(line, &out) ? std::string() : line + ": " + out;
  }
  // Once per namespace: the dead end, a route to it in table 100 (from 127.0.0.1, so that a
  // dial made while the path is silent has a source the peer can answer once it is back), and
  // the local table's rule moved after the rules that send silenced addresses there.
  static std::string Prepare() {
    static const std::string err =
        Run("ip link add pexsilent0 type veth peer name pexsilent1 && "
            "ip link set pexsilent0 arp off up && "
            "echo 1 > /proc/sys/net/ipv4/conf/all/route_localnet && "
            "echo 1 > /proc/sys/net/ipv4/conf/pexsilent0/route_localnet && "
            "ip route add default dev pexsilent0 table 100 src 127.0.0.1 && "
            "ip rule add pref 1000 lookup local && ip rule del pref 0 lookup local");
    return err;
  }
  std::string addr_;
  std::string pref_;
  std::string from_pref_;
};

// A TCP socket of this network namespace to `addr`:`port` (from /proc/net/tcp).
struct TcpEntry {
  int local_port = 0;
  int state = 0;  // 1 established, 2 SYN sent, ...
  // Bytes sent and not acknowledged, or not sent for want of a window.
  std::uint64_t tx_queue = 0;
};
inline std::vector<TcpEntry> TcpSocketsTo(const std::string& addr, int port) {
  in_addr want{};
  ::inet_pton(AF_INET, addr.c_str(), &want);
  char remote[32];
  std::snprintf(remote, sizeof remote, "%08X:%04X", want.s_addr, port);
  std::vector<TcpEntry> found;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state, queues;
    fields >> slot >> local >> rem >> state >> queues;
    if (rem != remote) continue;
    TcpEntry e;
    e.local_port = static_cast<int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    e.state = static_cast<int>(std::stoul(state, nullptr, 16));
    e.tx_queue = std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    found.push_back(e);
  }
  return found;
}

}  // namespace testutil
