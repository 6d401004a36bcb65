// Catches what the process logger is given while a test runs (level, type and text), so a
// test can wait for a line; the previous logger comes back when the catcher goes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/utils/logger.h"
#include "testutil/threads.h"

namespace sp::testservers {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { goutils::utils::SetLogger(sink_); }
  ~LogCapture() { goutils::utils::SetLogger(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines "<level>|<type>|<text>" logged so far that contain `part`.
  int Count(std::string_view part) const {
    std::lock_guard lock(sink_->mu);
    int n = 0;
    for (const std::string& l : sink_->lines)
      n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool Wait(std::string_view part, int n = 1) const {
    return testutil::Eventually([&] { return Count(part) >= n; });
  }
  // The texts of the lines logged so far that begin with `prefix` ("<level>|<type>|"), in
  // order, without it.
  std::vector<std::string> Lines(std::string_view prefix) const {
    std::lock_guard lock(sink_->mu);
    std::vector<std::string> out;
    for (const std::string& l : sink_->lines)
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    return out;
  }
  std::string Dump() const {
    std::lock_guard lock(sink_->mu);
    std::string out;
    for (const std::string& l : sink_->lines)
      out += l + "\n";
    return out;
  }

 private:
  struct Sink final : goutils::utils::ILogger {
    void Close() override {}
    void Log(const goutils::utils::LogCall& call) override {
      std::string line = std::to_string(call.level) + "|" + std::string(call.type) + "|";
      ostrel::AppendFormat(line, call.format, call.args);
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    }
    mutable std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace sp::testservers
