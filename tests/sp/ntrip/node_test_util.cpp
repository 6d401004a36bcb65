// Configuration maps, the recording owner and the call with a time-out of the NTRIP
// connection tests.
#include "node_test_util.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ostrel/format.h"

namespace sp::ntrip::testing {

ostrel::StrMap Conf(std::initializer_list<std::pair<const std::string, std::string>> items) {
  ostrel::StrMap m;
  for (const auto& [k, v] : items)
    m.Set(k, v);
  return m;
}

void CallWithin(std::chrono::milliseconds limit, std::string_view what,
                const std::function<void()>& fn) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  std::thread call([state, &fn] {
    fn();
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  if (state->cv.wait_for(lock, limit, [&] { return state->done; })) {
    lock.unlock();
    call.join();
    return;
  }
  ADD_FAILURE() << what << " did not return within " << limit.count() << " ms";
  std::fflush(stdout);
  std::abort();
}

int Delivery::Code() const {
  return !args.empty() && args[0].IsSigned() ? static_cast<int>(args[0].AsInt()) : -1;
}

std::string Delivery::Text(std::size_t i) const {
  if (i >= args.size()) return {};
  const ostrel::Value& v = args[i];
  if (v.kind() == ostrel::Kind::Bytes) return v.AsBytes().str();
  if (v.kind() == ostrel::Kind::Error) return ostrel::ErrText(v.AsError());
  return ostrel::Sprintf("%v", v);
}

Owner::~Owner() {
  std::unique_lock lock(gate_->mu);
  gate_->closed = true;
}

sputils::SubFunc Owner::Fn() {
  return [this, gate = gate_](std::string_view, std::string_view topic, const ostrel::Args& args) {
    std::shared_lock alive(gate->mu);
    if (gate->closed) return true;
    Delivery d{std::string(topic), args, std::chrono::steady_clock::now()};
    for (auto& v : d.args) {
      if (v.kind() == ostrel::Kind::Bytes) v = ostrel::Value(v.AsBytes().Detach());
    }
    if (on_delivery) on_delivery(d);
    const bool data = d.topic == "DATA" && d.args.size() > 1;
    const ostrel::Bytes block = data ? d.args[1].AsBytes() : ostrel::Bytes();
    {
      std::lock_guard lock(mu_);
      if (data) data_ += d.Text(1);
      got_.push_back(std::move(d));
    }
    // After recording, so that what `fn` has seen is in Data() too.
    if (on_data_ && data) on_data_(block.view());
    return true;
  };
}

std::vector<Delivery> Owner::Got() const {
  std::lock_guard lock(mu_);
  return got_;
}

std::vector<Delivery> Owner::With(std::string_view topic, int code) const {
  std::vector<Delivery> out;
  for (const Delivery& d : Got()) {
    if (d.topic == topic && d.Code() == code) out.push_back(d);
  }
  return out;
}

std::string Owner::Data() const {
  std::lock_guard lock(mu_);
  return data_;
}

}  // namespace sp::ntrip::testing
