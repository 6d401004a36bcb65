// Status texts of the group task executor, byte for byte on small fixtures: a group's id
// text and JSON line, its status block, the executor report, and the filtered, sorted list.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/go.h"
#include "ostrel/gotask/grouptask/group_task.h"
#include "testutil/threads.h"

namespace ostrel::gotask::grouptask {
namespace {

using testutil::Eventually;
using testutil::Gate;

TEST(GroupTaskChannelText, IDTextAndString) {
  ManualClock clock;
  std::atomic<std::int32_t> live{0};
  std::string long_text;
  for (int i = 0; i < 100; i++)
    long_text += "é";
  auto cut = [&](int n) { return long_text.substr(0, 2 * static_cast<std::size_t>(n)); };
  struct Case {
    Value id;
    std::string id_text;
    std::string json_id;  // "" leaves the member out
  };
  const std::vector<Case> cases = {
      {Value(), "NIL", "<nil>"},
      {Value("abc"), "abc", "abc"},
      {Value(""), "", ""},
      {Value(long_text), cut(64), cut(32)},
      {Value(7), "7", "7"},
      {Value::Int32(-3), "-3", "-3"},
      {Value(static_cast<unsigned char>(5)), "5", "5"},
      {Value(7u), "7", "7"},
      {Value(std::uint64_t{7}), "uint64:7", "7"},
      {Value(static_cast<short>(7)), "int16:7", "7"},
      {Value(1.5), "1.5", "1.5"},
      {Value(2.5f), "2.5", "2.5"},
      {Value(true), "bool:true", "true"},
  };
  for (const Case& c : cases) {
    GroupTaskChannel group(c.id, 10, clock, live);
    EXPECT_EQ(group.IDText(), c.id_text) << ToString(c.id);
    std::string id_member = c.json_id.empty() ? "" : "\"id\":\"" + c.json_id + "\",";
    EXPECT_EQ(group.String(),
              "{" + id_member + "\"current-work-n\":\"0/1\",\"remain\":0,\"push-err-n\":0}")
        << ToString(c.id);
    EXPECT_EQ(group.GetBusyDuration(), Duration::zero());
    EXPECT_FALSE(group.IsAbnormal());
  }
  EXPECT_EQ(live.load(), 0);  // each group counted itself in and out
}

class GroupStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gt_->ConfigMinWork(2);
    gt_->ConfigMaxWork(4);
    gt_->ConfigChannelMaxQueueSize(16);
    gt_->Start();
  }
  void TearDown() override {
    for (Gate& g : gates_)
      g.Open();
  }

  // Posts a function that blocks on gate i; returns the worker thread's number once it runs.
  std::uint64_t Block(const Value& id, int i) {
    std::atomic<std::uint64_t> goid{0};
    EXPECT_EQ(gt_->PostTaskFunc(id,
                                [this, &goid, i] {
                                  goid = GetCurrentGoRoutineID();
                                  gates_[static_cast<std::size_t>(i)].Wait();
                                }),
              nullptr);
    EXPECT_TRUE(Eventually([&] { return goid.load() != 0; }));
    return goid.load();
  }
  void Run(const Value& id) {
    std::atomic<bool> ran{false};
    ASSERT_EQ(gt_->PostTaskFunc(id, [&] { ran = true; }), nullptr);
    ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  }
  std::vector<std::string> ListedIds(const std::string& details) {
    std::vector<std::string> ids;
    for (std::size_t pos = details.find("id: "); pos != std::string::npos;
         pos = details.find("id: ", pos + 1)) {
      ids.push_back(details.substr(pos + 4, details.find('\n', pos) - pos - 4));
    }
    return ids;
  }

  ManualClock clock_{Time::Unix(1700000000, 0, Location::UTC())};  // 2023-11-14 22:13:20
  std::unique_ptr<GroupTask> gt_ = NewGroupTask(clock_);
  std::array<Gate, 4> gates_;
};

TEST_F(GroupStatusTest, GroupBlockAndExecutorReport) {
  EXPECT_EQ(gt_->GroupStatus("g1"), "NULL");
  std::uint64_t goid = Block("g1", 0);
  clock_.Advance(std::chrono::milliseconds(1500));
  std::string block = Sprintf(
      "id: g1\n"
      "lastgoid:%d\n"
      "last_exec_start_t: 2023-11-14 22:13:20 (1500 ms)\n"
      "last_activity:2023-11-14 22:13:20\n"
      "work: [1], 1/1(max)\n"
      "task: 0 (remain), 0(push fail)\n"
      "tagstr:\n",
      goid);
  EXPECT_EQ(gt_->GroupStatus("g1"), block);
  EXPECT_EQ(gt_->StatusString(),
            "状态:开启\r\n"
            "组数量:1\r\n"
            "线程池: busy/n/min/max:1/3/2/4, chan:0/64, terminated:0\r\n"
            "任务投递队列: 0/16\r\n"
            "当前任务:0\r\n"
            "任务计数: pushfail:0\r\n"
            "通道对象存活数:1 \r\n"
            "尚未执行完成任务组(最多罗列10组):\r\n"
            "1\r\n" +
                block);
}

TEST_F(GroupStatusTest, DetailsSelectAndSortBusiestFirst) {
  gt_->ConfigChannelMaxQueueSize(1);  // for groups made from now on
  Block("b1", 0);
  clock_.Advance(std::chrono::seconds(1));
  Block("b2", 1);
  clock_.Advance(std::chrono::seconds(1));
  // "e": one record running, one queued, one refused; then idle with its refusal.
  Block("e", 2);
  ASSERT_EQ(gt_->PostTaskFunc("e", [] {}), nullptr);
  ASSERT_NE(gt_->PostTaskFunc("e", [] {}), nullptr);
  gates_[2].Open();
  ASSERT_TRUE(Eventually([&] { return gt_->TaskCnt() == 0; }));
  Run("z");
  Run("a");

  using Ids = std::vector<std::string>;
  EXPECT_EQ(ListedIds(gt_->DetailsEx2(true, 0, "", "")), (Ids{"b1", "b2", "e", "a", "z"}));
  EXPECT_EQ(ListedIds(gt_->DetailsEx(false, 0)), (Ids{"b1", "b2"}));
  EXPECT_EQ(ListedIds(gt_->DetailsEx2(true, 2, "", "")), (Ids{"b1", "b2"}));
  EXPECT_EQ(ListedIds(gt_->DetailsEx2(false, 0, "", "b")), (Ids{}));
  EXPECT_EQ(ListedIds(gt_->DetailsEx2(true, 0, "", "b")), (Ids{"e", "a", "z"}));
  EXPECT_EQ(ListedIds(gt_->DetailsEx2(false, 0, "z", "")), (Ids{"z"}));  // idle, but searched
  EXPECT_EQ(gt_->DetailsEx2(true, 0, "", "b"), "1\r\n" + gt_->GroupStatus("e") + "\r\n2\r\n" +
                                                   gt_->GroupStatus("a") + "\r\n3\r\n" +
                                                   gt_->GroupStatus("z"));
  EXPECT_NE(gt_->GroupStatus("b1").find("(2000 ms)"), std::string::npos);
  EXPECT_NE(gt_->GroupStatus("e").find("task: 0 (remain), 1(push fail)\n"
                                       "tagstr:\n"
                                       "last_push_fail_callstack:\n"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel::gotask::grouptask
