// Stress around the ends of drains: posts while the manual clock makes every dispatcher tick
// an idle clean-up (every accepted post must run, in order per group), and Stop while posts
// into a full group are being refused.
#include <gtest/gtest.h>
#include <sched.h>

#include <memory>
#include <thread>
#include <vector>

#include "ostrel/gotask/grouptask/group_task.h"
#include "testutil/lost_post_stress.h"
#include "testutil/threads.h"

namespace ostrel::gotask::grouptask {
namespace {

TEST(GroupTaskStress, EveryAcceptedPostRunsInOrderAroundDrainEndsAndCleanups) {
  constexpr std::size_t kPosters = 8;
  constexpr int kRounds = 2000;
  ManualClock clock;
  auto gt = NewGroupTask(clock);
  gt->ConfigMinWork(2);
  gt->ConfigMaxWork(8);
  gt->Start();
  // Each step passes a dispatcher tick and makes every idle group old enough to remove.
  testutil::ClockPump pump(clock, std::chrono::seconds(121), std::chrono::microseconds(200));
  testutil::LostPostResult r = testutil::RunLostPostStress<kPosters>(
      kRounds, [&](const Value& id, TaskFunc fn) { return gt->PostTaskFunc(id, std::move(fn)); });
  pump.Stop();
  // Stop would wait for stranded records for ever: a failing run leaves the executor be.
  if (!r.all_ran) static_cast<void>(gt.release());
  ASSERT_TRUE(r.all_ran) << r.ran << " of " << r.accepted << " accepted posts ran";
  EXPECT_EQ(r.accepted, static_cast<int>(kPosters) * kRounds * 2);
  EXPECT_EQ(r.overlaps, 0);
  EXPECT_EQ(r.out_of_order, 0);
  EXPECT_EQ(gt->TaskCnt(), 0);
  EXPECT_NE(gt->StatusString().find("清理"), std::string::npos);  // clean-ups did happen
}

// Stop waits until the count of queued functions is 0. A post refused by a full group counts
// itself and then counts down again; were that done after Stop had begun its wait, the last
// count-down would wake nobody and Stop would never return. One CPU for all threads makes a
// poster lose it right after its push, when the stopping thread it wakes takes over.
TEST(GroupTaskStress, StopReturnsWhilePostsIntoAFullGroupAreRefused) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &before)) continue;
    CPU_SET(cpu, &one);
    break;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // threads made from here inherit it
  constexpr int kRounds = 100;
  constexpr int kPosters = 3;
  for (int round = 0; round < kRounds; ++round) {
    std::shared_ptr<GroupTask> gt = NewGroupTask();
    gt->ConfigMinWork(1);
    gt->ConfigMaxWork(2);
    gt->ConfigChannelMaxQueueSize(1);
    gt->Start();
    // The running function holds the group until Stop has begun; the one queued behind it
    // fills the group, so every further post is refused.
    std::atomic<bool> holding{false};
    ASSERT_EQ(gt->PostTaskFunc(0,
                               [&] {
                                 holding = true;
                                 (void)testutil::Eventually([&] { return gt->IsTerminated(); });
                               }),
              nullptr);
    ASSERT_TRUE(testutil::Eventually([&] { return holding.load(); }));
    ASSERT_EQ(gt->PostTaskFunc(0, [] {}), nullptr);
    std::atomic<bool> stopping{false};
    std::vector<std::jthread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&] {
        while (!stopping.load())
          (void)gt->PostTaskFunc(0, [] {});
      });
    }
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread([gt, stopped] {
      gt->Stop();
      *stopped = true;
    }).detach();  // a Stop that hangs fails the round instead of blocking the test; the thread
                  // keeps the executor
    const bool ok = testutil::Eventually([&] { return stopped->load(); }, std::chrono::seconds(10));
    stopping = true;
    posters.clear();
    if (!ok) {
      (void)sched_setaffinity(0, sizeof before, &before);
      FAIL() << "round " << round << ": Stop did not return; queued count " << gt->TaskCnt();
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
}

}  // namespace
}  // namespace ostrel::gotask::grouptask
