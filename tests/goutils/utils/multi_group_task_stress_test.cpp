// Worker group stress in every work type: posts that land around the ends of drains while
// a manual clock makes every idle round a clean-up must all run, and run in order per group;
// many posters on shared keys keep the order per key and never overlap within a key.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/multi_group_test_util.h"
#include "ostrel/format.h"
#include "testutil/lost_post_stress.h"
#include "testutil/threads.h"

namespace goutils::utils {
namespace {

using mgt_test::StartedMultiGroupTask;
using ostrel::Value;

class MultiGroupTaskStress : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(WorkTypes, MultiGroupTaskStress, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return ostrel::Sprintf("Type%d", info.param); });

TEST_P(MultiGroupTaskStress, EveryAcceptedPostRunsInOrderAroundDrainEndsAndCleanups) {
  constexpr std::size_t kPosters = 8;
  constexpr int kRounds = 1500;
  ostrel::ManualClock clock;
  auto task = StartedMultiGroupTask(static_cast<std::uint8_t>(GetParam()), clock);
  // Each step ends the idle sleeps and dispatcher ticks, and makes every idle group old
  // enough to remove.
  testutil::ClockPump pump(clock, std::chrono::seconds(121), std::chrono::microseconds(200));
  testutil::LostPostResult r =
      testutil::RunLostPostStress<kPosters>(kRounds, [&](const Value& id, MultiGroupTaskFunc fn) {
        return task->PostTaskFunc(id, std::move(fn));
      });
  // Stop would wait for stranded records for ever: a failing run leaves the executor be.
  if (!r.all_ran) {
    pump.Stop();
    static_cast<void>(new MultiGroupTaskRef(task));
  }
  ASSERT_TRUE(r.all_ran) << r.ran << " of " << r.accepted << " accepted posts ran";
  EXPECT_EQ(r.accepted, static_cast<int>(kPosters) * kRounds * 2);
  EXPECT_EQ(r.overlaps, 0);
  EXPECT_EQ(r.out_of_order, 0);
  EXPECT_EQ(task->TaskCnt(), 0);
  // Clean-ups happen, meanwhile or, on a machine too busy for the pump to age a group
  // between posts, just after. Type 0 workers clean up after ten idle rounds in a row only,
  // which a steady stream of posts never leaves them; the clean-up and the posts are the same
  // code in every type.
  if (GetParam() != 0) {
    EXPECT_TRUE(testutil::Eventually([&] {
      return task->StatusString().find("清理") != std::string::npos;
    })) << task->StatusString();
  }
  task->Stop();
  pump.Stop();
}

TEST_P(MultiGroupTaskStress, OrderPerKeyHoldsUnderLoad) {
  constexpr int kPosters = 6;
  constexpr int kPosts = 6000;
  constexpr int kKeys = 24;
  auto task = StartedMultiGroupTask(static_cast<std::uint8_t>(GetParam()));
  struct KeyState {
    std::atomic<bool> running{false};
    std::array<std::atomic<int>, kPosters> last{};
  };
  std::vector<KeyState> keys(kKeys);
  for (auto& k : keys)
    for (auto& l : k.last)
      l = -1;
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  std::atomic<int> faults{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; p++) {
    posters.emplace_back([&, p] {
      const auto pi = static_cast<std::size_t>(p);
      for (int i = 0; i < kPosts; i++) {
        int key = (i * 7 + p) % kKeys;
        KeyState* k = &keys[static_cast<std::size_t>(key)];
        ostrel::Error err = task->PostTaskFunc(Value(key), [&, k, pi, i] {
          if (k->running.exchange(true)) faults++;
          if (k->last[pi].exchange(i) >= i) faults++;
          k->running = false;
          ran++;
        });
        if (err) refused++;
      }
    });
  }
  for (auto& t : posters)
    t.join();
  task->Stop();  // returns once every accepted task has run
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(ran.load(), kPosters * kPosts);
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace goutils::utils
