// A subscription stream read by a thread of the test's own while the recorder lives, what it
// tells recorded in order: "up" for each connection, the reason of each loss and the size of
// each message ("<n> bytes"). A loss told while the stream still holds a confirmation of the
// lost connection reads wrong.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sp/redis/redis_client.h"
#include "testutil/threads.h"

namespace sp::redis::testing {

class StreamRecorder {
 public:
  explicit StreamRecorder(RedisPatternStream& stream)
      : stream_(stream), reader_([this] {
          stream_.Run(
              [this](std::string_view, std::string_view, const ostrel::Bytes& payload) {
                Add(std::to_string(payload.size()) + " bytes");
              },
              [this](bool up, const std::string& why) { Add(up ? "up" : why + Stale()); });
        }) {}
  ~StreamRecorder() {
    stream_.Close();
    reader_.join();
  }
  StreamRecorder(const StreamRecorder&) = delete;
  StreamRecorder& operator=(const StreamRecorder&) = delete;

  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until the events so far begin with `want`.
  bool WaitEvents(const std::vector<std::string>& want) const {
    return testutil::Eventually([&] {
      std::lock_guard lock(mu_);
      return events_.size() >= want.size() && std::equal(want.begin(), want.end(), events_.begin());
    });
  }

 private:
  // Told of a loss, the stream holds no confirmation of the lost connection any more, so a
  // wait for a subscription waits for the next one: else the loss reads "<why> (<name> still
  // confirmed)".
  std::string Stale() const {
    for (const std::string& name : stream_.Names()) {
      for (const bool pattern : {false, true}) {
        if (stream_.WaitSubscribed(name, pattern, ostrel::Duration(0)) == nullptr)
          return " (" + name + " still confirmed)";
      }
    }
    return "";
  }

  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }

  RedisPatternStream& stream_;
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::thread reader_;
};

}  // namespace sp::redis::testing
