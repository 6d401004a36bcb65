// What the tests of the NTRIP connections share: configuration maps, an owner callback that
// records deliveries, the live connection object of a half, and calls with a time-out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/strmap.h"
#include "ostrel/value.h"
#include "sp/sputils/sp_base_half.h"

namespace sp::ntrip::testing {

ostrel::StrMap Conf(std::initializer_list<std::pair<const std::string, std::string>> items);

// Runs fn on a thread of its own and waits up to `limit` for it to return. A call that hangs
// fails the test and ends the program at once, so the hang is reported under the test's
// name instead of holding the whole run.
void CallWithin(std::chrono::milliseconds limit, std::string_view what,
                const std::function<void()>& fn);
// Closes an object (whose close always succeeds) within 30 s, as CallWithin.
template <class C>
void CloseWithin(C& obj) {
  CallWithin(std::chrono::seconds(30), "Close", [&obj] {
    (void)obj.Close();  // always succeeds
  });
}

// One delivery: topic and values.
struct Delivery {
  std::string topic;
  ostrel::Args args;
  std::chrono::steady_clock::time_point at;
  int Code() const;
  // The text form of value i ("" when absent).
  std::string Text(std::size_t i) const;
};

// Deliveries already on their way when a test ends may still arrive: the destructor waits for
// those running and turns away later ones, so no callback outlives the owner.
class Owner {
 public:
  Owner() = default;
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner();
  sputils::SubFunc Fn();
  std::vector<Delivery> Got() const;
  // Deliveries on a topic whose first value is `code`.
  std::vector<Delivery> With(std::string_view topic, int code) const;
  std::string Data() const;
  // Hands each data block to `fn` as well, on the connection's thread, once it is recorded.
  void OnData(std::function<void(std::string_view)> fn) { on_data_ = std::move(fn); }
  // Runs for every delivery before it is recorded, on the connection's thread.
  std::function<void(const Delivery&)> on_delivery;

 private:
  struct Gate {
    std::shared_mutex mu;
    bool closed = false;
  };
  const std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::function<void(std::string_view)> on_data_;
  mutable std::mutex mu_;
  std::vector<Delivery> got_;
  std::string data_;
};

}  // namespace sp::ntrip::testing
