// Records what a connection object delivers to a test's sessions, one line per delivery
// ("topic:v0|v1|..." with bytes and errors as their text), and waits for lines to appear.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/subpub/subpub.h"
#include "ostrel/value.h"
#include "testutil/threads.h"

namespace sp::testservers {

// A value as the lines show it.
inline std::string ValueText(const ostrel::Value& v) {
  switch (v.kind()) {
    case ostrel::Kind::Bytes:
      return v.AsBytes().str();
    case ostrel::Kind::Error:
      return ostrel::ErrText(v.AsError());
    default:
      return ostrel::ToString(v);
  }
}

class Recorder {
 public:
  // A callback that records; `hook` (when given) runs first, with the line, and may throw.
  // It shares the recorder's lines: a connection that outlives the test may still deliver
  // (an answer raised after the session left), harmlessly.
  ostrel::subpub::SubFunc Fn(std::function<void(const std::string&)> hook = nullptr) {
    return
        [state = state_, hook](std::string_view, std::string_view topic, const ostrel::Args& args) {
          std::string line(topic);
          line += ":";
          for (std::size_t i = 0; i < args.size(); ++i) {
            if (i > 0) line += "|";
            line += ValueText(args[i]);
          }
          if (hook) hook(line);
          std::lock_guard lock(state->mu);
          state->lines.push_back(std::move(line));
          return true;
        };
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }
  int Count(std::string_view line) {
    std::lock_guard lock(state_->mu);
    int n = 0;
    for (const std::string& l : state_->lines)
      n += l == line ? 1 : 0;
    return n;
  }
  int CountPrefix(std::string_view prefix) {
    std::lock_guard lock(state_->mu);
    int n = 0;
    for (const std::string& l : state_->lines)
      n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Every line, one per row, for failure messages.
  std::string Dump() {
    std::lock_guard lock(state_->mu);
    std::string out;
    for (const std::string& l : state_->lines)
      out += l + "\n";
    return out;
  }
  // Waits until `line` was recorded at least `n` times.
  bool Wait(std::string_view line, int n = 1) {
    return testutil::Eventually([&] { return Count(line) >= n; });
  }
  bool WaitPrefix(std::string_view prefix, int n = 1) {
    return testutil::Eventually([&] { return CountPrefix(prefix) >= n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace sp::testservers
