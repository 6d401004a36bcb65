// A local subscriber of the Redis plug-in tests: keeps every delivery (topic, payload, tag)
// and waits for them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "goutils/utils/subscribe_center.h"
#include "ostrel/format.h"
#include "ostrel/value.h"
#include "testutil/threads.h"

namespace plg::zredis::testing {

struct Delivery {
  std::string topic;
  std::string data;  // the payload bytes; empty for a subscription result
  int tag = -1;      // the subscription result (1 or 0); -1 for a message
};

class Recorder {
 public:
  // The callback shares the recorder's state, so a delivery after the test is harmless.
  goutils::utils::SubscribeCallBack Callback() {
    return [state = state_](const ostrel::Value&, std::string_view topic, const ostrel::Value&,
                            const ostrel::Value& data, const ostrel::Value& tag, bool&) {
      Delivery d{std::string(topic), "", -1};
      if (data.kind() == ostrel::Kind::Bytes) {
        const ostrel::Bytes& b = data.AsBytes();
        d.data.assign(reinterpret_cast<const char*>(b.data()), b.size());
      }
      if (tag.IsInteger()) d.tag = static_cast<int>(tag.AsInt());
      std::lock_guard lock(state->mu);
      state->all.push_back(std::move(d));
      return true;
    };
  }
  std::vector<Delivery> All() const {
    std::lock_guard lock(state_->mu);
    return state_->all;
  }
  // The payloads received, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const Delivery& d : All())
      if (d.tag < 0) out.push_back(d.data);
    return out;
  }
  std::vector<int> Results() const {
    std::vector<int> out;
    for (const Delivery& d : All())
      if (d.tag >= 0) out.push_back(d.tag);
    return out;
  }
  bool WaitMessages(std::size_t n) {
    return testutil::Eventually([&] { return Messages().size() >= n; });
  }
  bool WaitResults(std::size_t n) {
    return testutil::Eventually([&] { return Results().size() >= n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<Delivery> all;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace plg::zredis::testing
