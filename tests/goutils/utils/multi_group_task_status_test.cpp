// Worker group status texts (report, one-line form, chosen groups in order, one group) and
// sign groups (registration, triggers, empty groups, one run at a time).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/multi_group_task_sign.h"
#include "goutils/utils/multi_group_test_util.h"
#include "ostrel/clock.h"
#include "ostrel/format.h"

namespace goutils::utils {
namespace {

using mgt_test::Eventually;
using mgt_test::Gate;
using mgt_test::StartedMultiGroupTask;
using ostrel::Value;
using namespace std::chrono_literals;

int CountOf(const std::string& s, const std::string& what) {
  int n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
    n++;
  return n;
}

TEST(MultiGroupTaskStatus, TextsOfAFreshExecutor) {
  auto task = NewMultiGroupTask();
  EXPECT_EQ(task->StatusString(),
            "状态:开启\r\n组数量:0\r\n信号组数量:0, 信号数量:0\r\n线程池:0 (10->128), type:0\r\n"
            "当前任务:0\r\n任务计数:push:0(s) 0, pop:0(s) 0, pushfail:0\r\n通道对象存活数:0 \r\n"
            "尚未执行完成任务组(最多罗列10组):\r\n");
  EXPECT_EQ(task->StatusSimpleString(),
            "group:0, workers[0]:0 (10->128), task:0, push:0(s) 0, pop:0(s) 0, pushfail:0");
  EXPECT_EQ(task->GroupStatus("none"), "NULL");
  EXPECT_EQ(task->GroupSimpleStatus(Value(3)), "NULL");
  EXPECT_EQ(task->CheckAbnormal(), nullptr);

  task->ConfigWorkType(2);  // not started: no pool, no notice queue
  EXPECT_EQ(task->StatusSimpleString(),
            "group:0, task:0, cmdpost-chan-size:0/0, push:0(s) 0, pop:0(s) 0, pushfail:0");
  EXPECT_NE(task->StatusString().find("\r\n任务投递队列: 0/0\r\n"), std::string::npos);
  EXPECT_EQ(task->StatusString().find("线程池"), std::string::npos);
}

TEST(MultiGroupTaskStatus, Type2ShowsItsPoolAndNoticeQueue) {
  auto task = StartedMultiGroupTask(2, ostrel::SystemClock(), 100);
  std::string status = task->StatusString();
  EXPECT_NE(status.find("\r\n线程池: busy/n/min/max:0/3/2/8, chan:0/400, terminated:0\r\n"
                        "任务投递队列: 0/200\r\n"),
            std::string::npos)
      << status;
  EXPECT_EQ(task->StatusSimpleString(),
            "group:0, workers[2]:busy/n/min/max:0/3/2/8, chan:0/400, terminated:0, task:0, "
            "cmdpost-chan-size:0/200, push:0(s) 0, pop:0(s) 0, pushfail:0");
  task->Stop();
  EXPECT_NE(task->StatusString().find("terminated:1\r\n"), std::string::npos);
}

TEST(MultiGroupTaskStatus, DetailsChooseBusyOrQueuedGroupsBusiestFirst) {
  // Type 0 queues posts before it starts: the groups hold records without running them.
  auto task = NewMultiGroupTask();
  task->ConfigChannelMaxQueueSize(2);
  for (const char* id : {"q1", "q2", "q2", "f", "f", "f"})
    static_cast<void>(task->PostTaskFunc(id, [] {}));
  EXPECT_EQ(task->DetailsEx2(false, 0, "", ""), task->Details(false));
  std::string all = task->Details(false);
  auto at = [&](const char* id) { return all.find(ostrel::Sprintf("id: %s\n", id)); };
  // A refused push first, then the longer queue, then the id.
  EXPECT_EQ(all.rfind("1\r\nid: f\n", 0), 0u) << all;
  EXPECT_LT(at("f"), at("q2"));
  EXPECT_LT(at("q2"), at("q1"));
  EXPECT_NE(all.find("\n\r\n2\r\nid: q2\n"), std::string::npos) << all;
  EXPECT_EQ(CountOf(task->DetailsEx(false, 2), "id: "), 2);
  EXPECT_EQ(task->DetailsEx2(false, 0, "", "q"), task->DetailsEx(false, 1));
  EXPECT_EQ(CountOf(task->DetailsEx2(false, 0, "q", ""), "id: "), 2);

  // At most ten under the report's heading.
  for (int i = 0; i < 12; i++)
    static_cast<void>(task->PostTaskFunc(Value(100 + i), [] {}));
  std::string status = task->StatusString();
  std::string listed = status.substr(status.find("(最多罗列10组):\r\n"));
  EXPECT_EQ(CountOf(listed, "id: "), 10);
  EXPECT_NE(listed.find("\r\n10\r\nid: "), std::string::npos);
  EXPECT_EQ(listed.find("\r\n11\r\n"), std::string::npos);
}

TEST(MultiGroupTaskStatus, IdleGroupsShowOnlyWhenSearchedOrAll) {
  auto task = StartedMultiGroupTask(2);
  auto [ran, err] = task->PostTaskFuncAndWait("idle-1", 5s, [] {});
  ASSERT_TRUE(ran);
  ASSERT_TRUE(Eventually([&] { return task->GroupSimpleStatus("idle-1").find("work: 0/") == 0; }));
  EXPECT_EQ(task->DetailsEx2(false, 0, "", ""), "");
  EXPECT_EQ(task->DetailsEx2(false, 0, "idle", "").rfind("1\r\nid: idle-1\n", 0), 0u);
  EXPECT_EQ(task->DetailsEx2(true, 0, "", "idle"), "");
  EXPECT_EQ(CountOf(task->Details(true), "id: "), 1);
  EXPECT_EQ(
      task->GroupSimpleStatus("idle-1").rfind("work: 0/1(max), task(remain/fail/total):0/0/1, "
                                              "goid:",
                                              0),
      0u);
}

TEST(MultiGroupTaskStatus, CheckAbnormalNamesAGroupBusyForMoreThan10Seconds) {
  ostrel::ManualClock clock;
  auto task = StartedMultiGroupTask(2, clock);
  Gate gate;
  std::atomic<bool> started{false};
  ASSERT_EQ(task->PostTaskFunc("slow",
                               [&] {
                                 started = true;
                                 gate.Wait();
                               }),
            nullptr);
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  clock.Advance(10s);
  EXPECT_EQ(task->CheckAbnormal(), nullptr);
  clock.Advance(1s);
  EXPECT_EQ(ostrel::ErrText(task->CheckAbnormal()), "[slow]执行超时(11000)ms");
  EXPECT_NE(task->GroupStatus("slow").find(" (11000 ms)\n"), std::string::npos);
  EXPECT_NE(task->DetailsEx(false, 10).find("id: slow\n"), std::string::npos);
  gate.Open();
}

TEST(MultiGroupTaskSign, RegistrationTriggerAndEmptyGroups) {
  auto task = StartedMultiGroupTask(2);
  std::mutex mu;
  std::vector<std::string> calls;
  auto member = [&](std::string name) {
    return [&, name](const ostrel::Args& args) {
      std::lock_guard lock(mu);
      calls.push_back(ostrel::Sprintf("%s %v %v", name, args.at(0), args.at(1)));
    };
  };
  EXPECT_TRUE(task->SignRegister("a", "grp", member("a")));
  EXPECT_TRUE(task->SignRegister(Value(2), "grp", member("b")));
  EXPECT_TRUE(task->SignRegister("c", "grp", member("c")));
  EXPECT_FALSE(task->SignRegister("a", "grp", member("x")));
  EXPECT_FALSE(task->SignRegister("a", "other", member("x")));  // also for another group
  EXPECT_EQ(task->SignCount(), 3);
  EXPECT_EQ(task->SignGroupCount(), 1);
  EXPECT_NE(task->StatusString().find("\r\n信号组数量:1, 信号数量:3\r\n"), std::string::npos);

  EXPECT_FALSE(task->SignTrigger("nobody", [](const Value&, int) {}, {}));
  EXPECT_EQ(task->ChannelSize(), 0);  // nothing was posted

  std::atomic<int> reported{-2};
  std::atomic<bool> report_ran{false};
  Value report_group;
  ASSERT_TRUE(task->SignTrigger("grp",
                                [&](const Value& group, int n) {
                                  report_group = group;
                                  reported = n;
                                  report_ran = true;
                                },
                                {1, "x"}));
  ASSERT_TRUE(Eventually([&] { return report_ran.load(); }));
  EXPECT_EQ(reported.load(), 3);
  EXPECT_EQ(report_group, Value("grp"));
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"a 1 x", "b 1 x", "c 1 x"}));

  // Empty groups stay until CleanUseless (config_remove_flag 1).
  EXPECT_FALSE(task->SignUnRegister("none"));
  for (const Value& id : {Value("a"), Value(2), Value("c")})
    EXPECT_TRUE(task->SignUnRegister(id));
  EXPECT_EQ(task->SignCount(), 0);
  EXPECT_EQ(task->SignGroupCount(), 1);
  report_ran = false;
  ASSERT_TRUE(task->SignTrigger("grp", [&](const Value&, int n) {
    reported = n;
    report_ran = true;
  }));
  ASSERT_TRUE(Eventually([&] { return report_ran.load(); }));
  EXPECT_EQ(reported.load(), 0);
  task->CleanUseless();
  EXPECT_EQ(task->SignGroupCount(), 0);

  // With config_remove_flag 0 the last member takes its group along.
  task->config_remove_flag = 0;
  EXPECT_TRUE(task->SignRegister("d", "g2", member("d")));
  EXPECT_TRUE(task->SignRegister("e", "g2", member("e")));
  EXPECT_TRUE(task->SignUnRegister("d"));
  EXPECT_EQ(task->SignGroupCount(), 1);
  EXPECT_TRUE(task->SignUnRegister("e"));
  EXPECT_EQ(task->SignGroupCount(), 0);
}

TEST(MultiGroupTaskSign, OneRunOfAGroupAtATimeWithAWarningAfter10Seconds) {
  ostrel::ManualClock clock;
  MultiGroupTaskSignGroup group("sg", clock);
  MultiGroupTaskRec rec;
  rec.Args = {Value(5)};
  int inner = 0;
  std::string err;
  group.Add(std::make_shared<MultiGroupTaskSignRec>(
      MultiGroupTaskSignRec{"m1", "sg", [&](const ostrel::Args&) {
                              inner = group.Execute(rec);  // at once: refused quietly
                              clock.Advance(11s);
                              ::testing::internal::CaptureStderr();
                              inner += group.Execute(rec);
                              err = ::testing::internal::GetCapturedStderr();
                            }}));
  EXPECT_FALSE(
      group.Add(std::make_shared<MultiGroupTaskSignRec>(MultiGroupTaskSignRec{"m1", "sg", {}})));
  EXPECT_EQ(group.Execute(rec), 1);
  EXPECT_EQ(inner, -2);
  EXPECT_NE(err.find("][警告]信号组[sg]逻辑执行堵塞, lastdispinfo:["), std::string::npos) << err;
  EXPECT_NE(err.find(", groupid:sg\r\n  ->["), std::string::npos) << err;
  EXPECT_NE(err.find("]key:m1\r\n\r\n"), std::string::npos) << err;
  EXPECT_EQ(group.Execute(rec), 1);  // the flag was given back
}

}  // namespace
}  // namespace goutils::utils
