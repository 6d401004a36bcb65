// Patrol task on a manual clock: first run after the interval, order of items, replacing and
// removing, panicking callbacks, a full command queue and the default instance.
#include "ostrel/gotask/patrol_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/panic.h"
#include "testutil/threads.h"

namespace ostrel::gotask {
namespace {

using std::chrono::milliseconds;
using testutil::Eventually;
using testutil::Gate;

class PatrolTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    task_.CheckStart();
    Sync();  // the loop runs, so its ticks start from the clock's present reading
  }

  // Returns once the loop has applied every command queued before.
  void Sync() {
    std::atomic<bool> ran{false};
    ASSERT_EQ(task_.AddTaskOnceA1([&](const Value&) { ran = true; }, Value()), nullptr);
    ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  }

  // A callback that appends its name to the log.
  PatrolCb Logger(std::string name) {
    return [this, name](const Value&, const Args&) {
      std::lock_guard lock(mu_);
      log_.push_back(name);
    };
  }

  // Adds the item that runs last in every pass, so a test can wait for a pass to end.
  void AddProbe() {
    ASSERT_EQ(
        task_.AddTask("probe", Duration::zero(), [this](const Value&, const Args&) { probes_++; }),
        nullptr);
    Sync();
  }

  // Moves the clock one tick on and waits for that pass; returns what it logged.
  std::vector<std::string> Tick() {
    int before = probes_.load();
    clock_.Advance(milliseconds(100));
    EXPECT_TRUE(Eventually([&] { return probes_.load() == before + 1; }));
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }

  ManualClock clock_;
  PatrolTask task_{std::chrono::seconds(1), 1024, 1024, clock_};
  std::mutex mu_;
  std::vector<std::string> log_;
  std::atomic<int> probes_{0};
};

using Log = std::vector<std::string>;

TEST_F(PatrolTaskTest, FirstRunAfterTheIntervalThenAfterEachRun) {
  ASSERT_EQ(task_.AddTask("x", std::chrono::seconds(1), Logger("x")), nullptr);
  AddProbe();
  for (int i = 1; i <= 9; i++)
    EXPECT_EQ(Tick(), Log{}) << "tick " << i;
  EXPECT_EQ(Tick(), Log{"x"});
  for (int i = 11; i <= 19; i++)
    EXPECT_EQ(Tick(), Log{}) << "tick " << i;
  EXPECT_EQ(Tick(), Log{"x"});
}

TEST_F(PatrolTaskTest, ItemsRunInOrderAndReplacingKeepsPlaceAndLastRun) {
  EXPECT_EQ(task_.AddTask("a", Duration::zero(), Logger("a")), nullptr);
  EXPECT_EQ(task_.AddTask("b", Duration::zero(), Logger("b")), nullptr);
  EXPECT_EQ(task_.AddTask(Value(7), std::chrono::seconds(1), Logger("int7")), nullptr);
  EXPECT_EQ(task_.AddTask("7", Duration::zero(), Logger("text7")),
            nullptr);  // another id than the integer 7
  AddProbe();
  EXPECT_EQ(Tick(), (Log{"a", "b", "text7"}));

  EXPECT_EQ(task_.AddTask("b", Duration::zero(), Logger("B")), nullptr);
  EXPECT_EQ(task_.AddTask(Value(7), std::chrono::seconds(1), Logger("INT7")), nullptr);
  Sync();
  EXPECT_EQ(Tick(), (Log{"a", "B", "text7"}));

  EXPECT_EQ(task_.DelTask("b"), nullptr);
  EXPECT_EQ(task_.DelTask("missing"), nullptr);
  Sync();
  for (int i = 3; i <= 9; i++)
    EXPECT_EQ(Tick(), (Log{"a", "text7"})) << "tick " << i;
  // The replaced item kept the time it was added: due one second after that.
  EXPECT_EQ(Tick(), (Log{"a", "INT7", "text7"}));
}

TEST_F(PatrolTaskTest, PanickingCallbackRunsAgainNextTickAndOthersGoOn) {
  std::atomic<int> runs{0};
  std::atomic<bool> panics{true};
  ASSERT_EQ(task_.AddTask(
                "p", std::chrono::seconds(1),
                [&](const Value& id, const Args& args) {
                  EXPECT_EQ(id, Value("p"));
                  EXPECT_EQ(args, (Args{Value(1), Value("two")}));
                  runs++;
                  if (panics) throw Panic("patrol boom");
                },
                Args{Value(1), Value("two")}),
            nullptr);
  EXPECT_EQ(task_.AddTask("q", Duration::zero(), Logger("q")), nullptr);
  AddProbe();
  for (int i = 1; i <= 9; i++)
    Tick();
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(Tick(), Log{"q"});
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(Tick(), Log{"q"});
  EXPECT_EQ(runs.load(), 2);
  panics = false;
  Tick();
  EXPECT_EQ(runs.load(), 3);
  Tick();  // ended normally: waits a full second again
  EXPECT_EQ(runs.load(), 3);
}

TEST_F(PatrolTaskTest, PushFailsAfterTimeoutWhileTheQueueIsFull) {
  Gate gate;
  std::atomic<bool> blocked{false};
  ASSERT_EQ(task_.AddTaskOnceA1(
                [&](const Value&) {
                  blocked = true;
                  gate.Wait();
                },
                Value()),
            nullptr);
  ASSERT_TRUE(Eventually([&] { return blocked.load(); }));
  for (int i = 0; i < 1024; i++)
    ASSERT_EQ(task_.DelTask("none"), nullptr) << i;

  testutil::ClockPump pump(clock_, milliseconds(100));
  MonoTime start = clock_.Mono();
  Error err = task_.DelTask("none");
  pump.Stop();
  EXPECT_EQ(ErrText(err), "PatrolTask:push cmd chan timeout!");
  EXPECT_GE(clock_.Mono() - start, std::chrono::seconds(1));
  gate.Open();
}

TEST(DefaultPatrolTask, OneInstanceThatRuns) {
  PatrolTask* seen[2] = {};
  std::thread a([&] { seen[0] = &DefaultPatrolTask(); });
  std::thread b([&] { seen[1] = &DefaultPatrolTask(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  std::atomic<int> got{0};
  ASSERT_EQ(DefaultPatrolTask().AddTaskOnceA1([&](const Value& v) { got = v.AsInt(); }, Value(5)),
            nullptr);
  EXPECT_TRUE(Eventually([&] { return got == 5; }));
}

}  // namespace
}  // namespace ostrel::gotask
