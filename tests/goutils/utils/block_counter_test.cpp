// BlockCounter: slots, waiting takers, holder records and the over-release guard.
#include "goutils/utils/block_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ostrel/format.h"
#include "testutil/threads.h"

namespace goutils::utils {
namespace {

using namespace std::chrono_literals;

TEST(BlockCounter, SlotsAndWaitingTaker) {
  BlockCounter counter(5);
  std::vector<std::shared_ptr<BlockItem>> items;
  for (int i = 0; i < 5; ++i)
    items.push_back(counter.BeginUse2());
  EXPECT_EQ(counter.UseCnt(), 5);
  EXPECT_FALSE(counter.TryBeginUse());

  std::atomic<bool> started{false}, taken{false}, released{false}, taken_after_release{false};
  std::thread sixth([&] {
    started = true;
    auto item = counter.BeginUse2();
    taken_after_release = released.load();
    taken = true;
    item->EndUse();
  });
  ASSERT_TRUE(testutil::Eventually([&] { return started.load(); }));
  // A real wait: a taker blocked on the counter gives no sign of it, so a taker that did not
  // block is given the time to get through first.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(taken);
  released = true;
  items[2]->EndUse();
  sixth.join();
  EXPECT_TRUE(taken);
  EXPECT_TRUE(taken_after_release);
  EXPECT_EQ(counter.UseCnt(), 4);

  EXPECT_TRUE(counter.TryBeginUse());
  EXPECT_EQ(counter.UseCnt(), 5);
  counter.EndUse();
  EXPECT_EQ(counter.UseCnt(), 4);
}

TEST(BlockCounter, GiveBackWhileAllFreeIsIgnored) {
  BlockCounter counter(2);
  counter.ConfigID("db");
  testing::internal::CaptureStderr();
  counter.EndUse();  // must neither hang nor add a slot
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[BUG]"), std::string::npos) << err;
  EXPECT_EQ(counter.UseCnt(), 0);
  EXPECT_TRUE(counter.TryBeginUse());
  EXPECT_TRUE(counter.TryBeginUse());
  EXPECT_FALSE(counter.TryBeginUse());
}

TEST(BlockCounter, StringListsHoldersEarliestFirst) {
  ostrel::ManualClock clock;
  BlockCounter counter(5, clock);
  auto first = counter.BeginUse2();
  clock.Advance(1s);
  auto second = counter.BeginUse2();
  first->SetDebugInfo("select 1");
  // A slot taken without a record shows in the count only.
  counter.BeginUse();

  std::string s = counter.String();
  EXPECT_EQ(s.rfind("max:5, block cnt:3\r\n", 0), 0u) << s;
  const std::string firstLine =
      ostrel::Sprintf("id:%d, start block time:%s, debuginfo:select 1, callstack:\r\n", first->Id(),
                      first->BeginT().Local().Format("2006-01-02 15:04:05"));
  const auto p1 = s.find(firstLine);
  const auto p2 = s.find(ostrel::Sprintf("id:%d, ", second->Id()));
  ASSERT_NE(p1, std::string::npos) << s;
  ASSERT_NE(p2, std::string::npos) << s;
  EXPECT_LT(p1, p2);
  EXPECT_NE(s.substr(p1 + firstLine.size(), 2), "\r\n") << "no call stack";

  first->EndUse();
  s = counter.String();
  EXPECT_EQ(s.rfind("max:5, block cnt:2\r\n", 0), 0u) << s;
  EXPECT_EQ(s.find(ostrel::Sprintf("id:%d, ", first->Id())), std::string::npos);
  EXPECT_NE(s.find(ostrel::Sprintf("id:%d, ", second->Id())), std::string::npos);
}

}  // namespace
}  // namespace goutils::utils
