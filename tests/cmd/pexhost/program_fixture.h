// The pexhost binary run as a process of the tests: on a free loopback port, in a folder of
// its own with a declaration file, its output kept in a file; curl as its client.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/files.h"
#include "testutil/servers.h"
#include "testutil/threads.h"

extern char** environ;

namespace pexhost::testing {

// The binary: $PEX_PEXHOST_BIN, else the build's own (beside the test executable's folder),
// else the one of the sanitizer build of the source tree. Empty when none exists.
inline std::string PexhostBinary() {
  namespace fs = std::filesystem;
  if (const char* bin = std::getenv("PEX_PEXHOST_BIN"); bin && fs::exists(bin)) return bin;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  std::vector<fs::path> candidates;
  if (!ec) candidates.push_back(self.parent_path().parent_path() / "src" / "pexhost");
  if (const char* src = std::getenv("PEX_SOURCE_DIR")) {
    candidates.push_back(fs::path(src) / "build" / "test" / "src" / "pexhost");
  }
  for (const auto& c : candidates) {
    if (fs::exists(c)) return c.string();
  }
  return {};
}

// The build folder of the test executable, for screenshots and other keepsakes.
inline std::filesystem::path BuildDir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::temp_directory_path() : self.parent_path().parent_path();
}

using testutil::FreePort;

inline std::string Run(const std::string& cmd, int* exit_code = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  const int status = ::pclose(p);
  if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

class PexhostProcess {
 public:
  // Starts the binary in `dir` with `args` after the program name; with `max_files` > 0,
  // prlimit sets that descriptor limit on it before its exec.
  PexhostProcess(const std::string& bin, const std::filesystem::path& dir,
                 const std::vector<std::string>& args, int max_files = 0)
      : dir_(dir), output_(dir / "pexhost.out") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> words;
    if (max_files > 0) {
      words = {"/usr/bin/prlimit",
               "--nofile=" + std::to_string(max_files) + ":" + std::to_string(max_files)};
    }
    words.push_back(bin);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words)
      argv.push_back(w.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~PexhostProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  pid_t Pid() const { return pid_; }
  std::string Output() const { return testutil::ReadWholeFile(output_); }
  bool OutputHas(std::string_view text) const { return Output().find(text) != std::string::npos; }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Waits for the end of the process; its exit code, or -1 when it did not end in time.
  int WaitExit(std::chrono::seconds limit = std::chrono::seconds(60)) {
    int status = 0;
    const bool ended =
        testutil::Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                             std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (!ended) return -1;
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::filesystem::path dir_;
  std::filesystem::path output_;
};

// curl with the arguments (already quoted); the reply split into status, head and body.
inline Reply Curl(const std::string& args) {
  const std::string out = Run("curl -s -i --max-time 60 " + args + " 2>/dev/null");
  Reply reply;
  const std::size_t end = out.find("\r\n\r\n");
  reply.head = out.substr(0, end);
  if (end != std::string::npos) reply.body = out.substr(end + 4);
  if (out.size() > 12) reply.status = std::atoi(out.c_str() + 9);
  return reply;
}

// Sets an environment variable for the processes started in its scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// AddressSanitizer keeps up to 256 MiB of freed memory in quarantine, more than the growth a
// fault would show; processes started in the scope keep 16 MiB (other builds ignore this).
inline ScopedEnv SmallQuarantine() {
  const std::string asan = testutil::Env("ASAN_OPTIONS");
  return ScopedEnv("ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=16");
}

enum class Sanitizer { kNone, kAddress, kThread };

// The sanitizer the binary was built with, from the libraries it loads.
inline Sanitizer SanitizerOf(const std::string& bin) {
  const std::string libs = Run("ldd " + bin + " 2>/dev/null");
  if (libs.find("libtsan") != std::string::npos) return Sanitizer::kThread;
  if (libs.find("libasan") != std::string::npos) return Sanitizer::kAddress;
  return Sanitizer::kNone;
}

// MiB the resident set of a process under attack may grow, and may keep 10 s after it.
struct RssBudget {
  std::int64_t growth;
  std::int64_t kept;
};

// The budget of a binary built with `sanitizer` whose plain build may take `plain`, for an
// attack that grew the process by `threads` threads (a handler pool that grew) and kept `peers`
// connected while it lasted (its own connections, which a floor of a share lets in while
// descriptors are plenty, and those it left served). AddressSanitizer keeps 16 MiB of freed memory
// in quarantine and its allocator releases little, so it keeps the most: what connected peers took
// at most stays after they left (5,000 rovers kept some 60 MiB, about 12 KiB each, on a quiet
// machine and 1.6 MiB over that on a crowded one: 16 KiB are allowed), and each thread keeps its
// own cache of freed blocks (about 1 MiB: 256 handler threads kept some 200 MiB);
// ThreadSanitizer's shadow of every touched page adds to both and stays (twice the peers' 12 KiB),
// and so does its state of every thread that ran (about 2 MiB each: an attack that grows the
// handler pool by its per-address share of 128 threads keeps some 250 MiB, which its fixed part
// covers).
inline RssBudget RssBudgetOf(RssBudget plain, Sanitizer sanitizer, std::int64_t threads = 0,
                             std::int64_t peers = 0) {
  threads = std::max<std::int64_t>(threads, 0);
  switch (sanitizer) {
    case Sanitizer::kAddress: {
      const std::int64_t more = 32 + threads + peers * 16 / 1024;
      return {plain.growth + more, plain.kept + more};
    }
    case Sanitizer::kThread: {
      const std::int64_t more = 2 * std::max<std::int64_t>(threads - 128, 0) + peers * 24 / 1024;
      return {plain.growth + 320 + more, plain.kept + 320 + more};
    }
    case Sanitizer::kNone:
      break;
  }
  return plain;
}

// A folder with a declaration file and a free port; starts pexhost there.
class PexhostTest : public testutil::TempFolderTest {
 protected:
  void SetUp() override {
    bin_ = PexhostBinary();
    if (bin_.empty()) {
      if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") {
        FAIL() << "the pexhost binary is not built";
      }
      GTEST_SKIP() << "the pexhost binary is not built (cmake --build <dir> --target pexhost)";
    }
    port_ = FreePort();
  }
  void WriteFile(std::string_view name, std::string_view text) {
    std::ofstream(Path(name)) << text;
  }
  // Starts pexhost with the declaration file (when given) and waits until the console answers.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-ewsaddr", "127.0.0.1:" + std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<PexhostProcess>(bin_, Dir(), args, max_files_);
    ASSERT_GT(proc_->Pid(), 0);
    ASSERT_TRUE(testutil::Eventually([&] { return Curl(Url("/echo")).status != 0; },
                                     std::chrono::seconds(60)))
        << proc_->Output();
  }
  std::string Url(std::string_view path) const {
    return "'http://127.0.0.1:" + std::to_string(port_) + std::string(path) + "'";
  }
  // The process log's lines that contain `text`.
  std::vector<std::string> LogLines(std::string_view text) {
    std::vector<std::string> lines;
    std::istringstream in(proc_->Output());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) lines.push_back(line);
    return lines;
  }
  // How many bursts of losses or drops the lines with `text` begin: those lines but a burst's
  // progress lines (" so far") and its count ("lost in all").
  std::size_t BurstsBegun(std::string_view text) {
    std::size_t n = 0;
    for (const std::string& l : LogLines(text))
      n += l.find("so far") == std::string::npos && l.find("lost in all") == std::string::npos;
    return n;
  }

  std::string bin_;
  int port_ = 0;
  int max_files_ = 0;  // the process's descriptor limit; 0 keeps the test's own
  std::unique_ptr<PexhostProcess> proc_;
};

}  // namespace pexhost::testing
