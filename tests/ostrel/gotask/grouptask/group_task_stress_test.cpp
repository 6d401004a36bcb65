// Lost-task stress: many threads post around the ends of drains while the manual clock makes
// every dispatcher tick an idle clean-up; every accepted post must run, in order per group.
#include <gtest/gtest.h>

#include "ostrel/gotask/grouptask/group_task.h"
#include "testutil/lost_post_stress.h"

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

}  // namespace
}  // namespace ostrel::gotask::grouptask
