// The NTRIP connections' hook queues over a parent that refuses posts: what the parent refuses
// runs later on one of its threads, never on the thread that posted.
#include "sp/ntrip/ntrip_asio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ostrel/executor.h"
#include "testutil/threads.h"

namespace sp::ntrip::detail {
namespace {

using namespace std::chrono_literals;

// Refuses its first `refusals` posts, then hands what it takes to the blocking executor.
class RefusingExecutor final : public ostrel::Executor {
 public:
  explicit RefusingExecutor(int refusals) : left_(refusals) {}
  ostrel::Error Post(ostrel::Closure fn) override {
    if (left_.fetch_sub(1) > 0) return ostrel::ErrExecutorFull();
    return ostrel::BlockingExecutor().Post(std::move(fn));
  }

 private:
  std::atomic<int> left_;
};

TEST(NtripHookQueue, ARefusedDrainRunsLaterOffThePostingThread) {
  RefusingExecutor target(3);
  RetryingExecutor parent(target, 10ms);
  ostrel::SerialExecutor hooks(parent);
  const std::thread::id poster = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  ASSERT_EQ(hooks.Post([&] {
    ran_on = std::this_thread::get_id();
    ran = true;
  }),
            nullptr);
  ASSERT_TRUE(testutil::Eventually([&] { return ran.load(); }));
  EXPECT_NE(ran_on, poster);
  EXPECT_EQ(parent.Post(nullptr), ostrel::ErrEmptyClosure());
}

}  // namespace
}  // namespace sp::ntrip::detail
