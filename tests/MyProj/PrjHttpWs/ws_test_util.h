// Helpers of the WebSocket tests: the Python peer server (ws_peer.py) started, killed and
// restarted on its port, a logger that keeps the lines written to it, and a wait for the
// topic service's queued deliveries.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MyProj/PrjHttpWs/ws_http_service.h"
#include "goutils/gohttp/test_server.h"
#include "goutils/utils/app_hooks.h"
#include "goutils/utils/default_executors.h"
#include "goutils/utils/logger.h"
#include "ostrel/format.h"
#include "testutil/files.h"
#include "testutil/threads.h"

namespace myproj::prjhttpws::testing {

class PyWsPeer {
 public:
  // TLS when a certificate and key are given.
  explicit PyWsPeer(int port = 0, std::string cert = "", std::string key = "")
      : cert_(std::move(cert)), key_(std::move(key)) {
    Launch(port);
  }
  ~PyWsPeer() { Kill(); }
  int Port() const { return port_; }
  std::string Url(std::string_view path = "/") const {
    return std::string(cert_.empty() ? "ws" : "wss") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      pid_ = 0;
    }
    if (pipe_) {
      ::pclose(pipe_);
      pipe_ = nullptr;
    }
  }
  // Killed, then started again on the same port.
  void Restart() {
    Kill();
    Launch(port_);
  }

 private:
  void Launch(int port) {
    const char* src = std::getenv("PEX_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/MyProj/PrjHttpWs/ws_peer.py";
    std::string cmd = "/usr/bin/python3 " + script + " " + std::to_string(port);
    if (!cert_.empty()) cmd += " " + cert_ + " " + key_;
    pipe_ = ::popen((cmd + " 2>/dev/null & echo $!").c_str(), "r");
    ASSERT_NE(pipe_, nullptr);
    ASSERT_EQ(std::fscanf(pipe_, "%d %d", &pid_, &port_), 2) << cmd;
  }

  std::string cert_, key_;
  FILE* pipe_ = nullptr;
  int pid_ = 0;
  int port_ = 0;
};

// Keeps every line as "LEVEL|type|text"; installed for its life.
class CaptureLogger final : public goutils::utils::ILogger {
 public:
  void Close() override {}
  void Log(const goutils::utils::LogCall& call) override {
    std::string text = std::to_string(call.level) + "|" + std::string(call.type) + "|";
    ostrel::AppendFormat(text, call.format, call.args);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(text));
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Panic dumps go to a fresh folder for its life.
class ScopedDumpDir {
 public:
  ScopedDumpDir() : saved_(goutils::utils::LogDir()) {
    goutils::utils::SetLogDir(dir_.Dir().string() + "/");
  }
  ~ScopedDumpDir() { goutils::utils::SetLogDir(saved_); }
  int Count() const {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.Dir()))
      ++n;
    return n;
  }

 private:
  testutil::TempFolder dir_;
  std::string saved_;
};

// Whether the deliveries the topic service queued for these clients (tasks of the default
// worker groups, keyed by the client) have all run: they hold what they deliver, and a
// process that exits in the middle of them leaves it to the leak checker.
inline bool DeliveriesDrained(const std::vector<std::weak_ptr<WsSvrConn>>& conns) {
  auto left = std::make_shared<std::atomic<int>>(0);
  for (const auto& weak : conns) {
    auto conn = weak.lock();
    if (!conn) continue;
    ++*left;
    if (goutils::utils::DefaultWorkersExecutor().Post(ostrel::Value(conn), [left] { --*left; })) {
      return false;
    }
  }
  return testutil::Eventually([&] { return left->load() == 0; });
}

class ScopedCapture {
 public:
  ScopedCapture() : log(std::make_shared<CaptureLogger>()) { goutils::utils::SetLogger(log); }
  ~ScopedCapture() { goutils::utils::SetLogger(nullptr); }
  std::shared_ptr<CaptureLogger> log;
};

// The bursts of "websocket: send queue full" drops the lines tell, per peer ("[<peer>"): how
// many began, how many began less how many ended (0 for each peer whose every burst was told
// its count), and the sum of the counts told.
struct DropBursts {
  std::map<std::string, int> begun;
  std::map<std::string, int> open;
  std::int64_t counted = 0;
};
inline DropBursts ReadDropBursts(const std::vector<std::string>& lines) {
  DropBursts bursts;
  for (const std::string& line : lines) {
    const std::size_t who = line.find('['), close = line.find(']', who);
    if (who == std::string::npos || close == std::string::npos) continue;
    const std::string peer = line.substr(who, close - who);
    if (line.find("]dropping blocks for the peer: websocket: send queue full") !=
        std::string::npos) {
      ++bursts.begun[peer];
      ++bursts.open[peer];
    }
    if (const std::size_t at = line.find(" blocks dropped for the peer until");
        at != std::string::npos) {
      --bursts.open[peer];
      bursts.counted += std::stoll(line.substr(close + 1, at - close - 1));
    }
  }
  return bursts;
}

}  // namespace myproj::prjhttpws::testing
