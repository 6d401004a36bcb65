// Cron expressions and schedules: next times for the field forms, parse errors, the day of
// month, and schedules running on a manual-clock cron.
#include "goutils/utils/cron.h"

#include <gtest/gtest.h>

#include <mutex>

#include "goutils/utils/wheel_test_clock.h"

namespace goutils::utils {
namespace {

using namespace std::chrono_literals;
using ostrel::Time;

Time Utc(int y, int mo, int d, int h, int mi, int s) {
  return Time::Date(y, mo, d, h, mi, s, 0, ostrel::Location::UTC());
}

TEST(CronExp, NextTimesOfTheFieldForms) {
  // Parsed at 10:20:07 (the reference time: parse time plus one second).
  const Time ref = Utc(2024, 3, 5, 10, 20, 7);
  struct Case {
    const char* exp;
    Time from, want;
  };
  const Case cases[] = {
      {"*", Utc(2024, 3, 5, 10, 20, 7), Utc(2024, 3, 5, 10, 20, 7)},
      {"*", Utc(2024, 3, 5, 10, 20, 8), Utc(2024, 3, 5, 10, 21, 7)},  // once a minute
      {"0", Utc(2024, 3, 5, 10, 20, 8), Utc(2024, 3, 5, 10, 21, 0)},
      {"0 30 8", Utc(2024, 3, 5, 10, 20, 8), Utc(2024, 3, 6, 8, 30, 0)},
      {"0 30 8", Utc(2024, 3, 5, 7, 0, 0), Utc(2024, 3, 5, 8, 30, 0)},
      {"0 0 3 1", Utc(2024, 3, 5, 10, 20, 8), Utc(2024, 4, 1, 3, 0, 0)},
      {"0 0 12 31", Utc(2024, 3, 5, 10, 20, 8), Utc(2024, 3, 31, 12, 0, 0)},
      {"0 0 12 31", Utc(2024, 3, 31, 13, 0, 0), Utc(2024, 5, 31, 12, 0, 0)},  // April: 30
      {"0 0 12 31", Utc(2024, 1, 31, 13, 0, 0), Utc(2024, 3, 31, 12, 0, 0)},  // February
      {"*/10", Utc(2024, 3, 5, 10, 20, 8), Utc(2024, 3, 5, 10, 20, 17)},
      {"*/10", Utc(2024, 3, 5, 10, 20, 57), Utc(2024, 3, 5, 10, 20, 57)},
      {"*/10", Utc(2024, 3, 5, 10, 20, 58), Utc(2024, 3, 5, 10, 21, 7)},
      {"0 * 3", Utc(2024, 3, 5, 10, 20, 8), Utc(2024, 3, 6, 3, 20, 0)},
      {"0 0 3 ? * 1", Utc(2024, 3, 5, 10, 20, 8), Utc(2024, 4, 1, 3, 0, 0)},
      {"0 5-10", Utc(2024, 3, 5, 10, 20, 8), Utc(2024, 3, 5, 11, 5, 0)},
      {"0 5-10", Utc(2024, 3, 5, 10, 7, 30), Utc(2024, 3, 5, 10, 8, 0)},
      {"5,1,3", Utc(2024, 3, 5, 10, 20, 4), Utc(2024, 3, 5, 10, 20, 5)},
      {"5,1,3", Utc(2024, 3, 5, 10, 20, 6), Utc(2024, 3, 5, 10, 21, 1)},
      // A step of 0 names its start value alone.
      {"5/0", Utc(2024, 3, 5, 10, 20, 3), Utc(2024, 3, 5, 10, 20, 5)},
      {"5/0", Utc(2024, 3, 5, 10, 20, 5), Utc(2024, 3, 5, 10, 20, 5)},
      {"5/0", Utc(2024, 3, 5, 10, 20, 8), Utc(2024, 3, 5, 10, 21, 5)},
      // Several days of month: a later one in this month, else the first in the next.
      {"0 0 0 5,20", Utc(2024, 3, 10, 1, 0, 0), Utc(2024, 3, 20, 0, 0, 0)},
      {"0 0 0 5,20", Utc(2024, 3, 21, 1, 0, 0), Utc(2024, 4, 5, 0, 0, 0)},
      // A time with a fraction counts from the next whole second.
      {"*/10", Time::Date(2024, 3, 5, 10, 20, 7, 1, ostrel::Location::UTC()),
       Utc(2024, 3, 5, 10, 20, 17)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.exp) + " from " + c.from.String());
    CronExp exp;
    ASSERT_EQ(exp.ParseTextEx(c.exp, ref), nullptr);
    EXPECT_EQ(exp.GetNextTime(c.from).String(), c.want.String());
  }
}

TEST(CronExp, FieldsAndTheirTexts) {
  CronExp exp;
  ASSERT_EQ(exp.ParseTextEx("0 0 3 ? * 1 *", Utc(2024, 3, 5, 10, 20, 7)), nullptr);
  EXPECT_EQ(exp.dayofmonth, "?");
  EXPECT_EQ(exp.month, "3");
  EXPECT_EQ(exp.dayofweek, "1");
  EXPECT_EQ(exp.year, "");  // a trailing "*" is dropped
  EXPECT_EQ(exp.text, "0 0 3 ? * 1 *");
  // Repeated blanks take no position.
  ASSERT_EQ(exp.ParseTextEx("1  2   3", Utc(2024, 3, 5, 10, 20, 7)), nullptr);
  EXPECT_EQ(exp.hours.GetRule(), CronExpItem::Rule::Val);
  EXPECT_EQ(exp.hours.Val, 3);
}

TEST(CronExp, ParseErrors) {
  struct Case {
    const char* exp;
    const char* err;
  };
  const Case cases[] = {
      {"a", "exp parse val err[a]"},
      {"1-x", "exp parse boundary err[1-x]"},
      {"0-60", "exp parse boundary(0..59) err[0-60]"},
      {"5/70", "exp parse boundary(0..59) err[5/70]"},
      {"x/5", "exp parse start/interval err[x/5]"},
      {"1,x", "exp parse elem err[1,x]"},
      {"1-5,10", "exp parse boundary err[1-5,10]"},
      {"1,5/2", "exp parse elem err[1,5/2]"},
      {"-1", "exp parse boundary err[-1]"},  // a range with no lower end
      {"0 0 0-24", "exp parse boundary(0..23) err[0-24]"},
      {"0 +5", "exp parse val err[+5]"},
      {"0 0 25", ""},  // a single value is not checked against the range
  };
  for (const Case& c : cases) {
    CronExp exp;
    EXPECT_EQ(ostrel::ErrText(exp.ParseTextEx(c.exp, Utc(2024, 3, 5, 10, 20, 7))), c.err) << c.exp;
  }
  EXPECT_EQ(CronExpGetIntVal("42"), 42);
  EXPECT_FALSE(CronExpGetIntVal(" 4").has_value());
  EXPECT_FALSE(CronExpGetIntVal("4 2").has_value());
  EXPECT_FALSE(CronExpGetIntVal("99999999999999999999").has_value());
}

// A started cron on a manual clock whose runs are handed over on the wheel's thread.
class CronRig {
 public:
  explicit CronRig(Time start)
      : clock(start), cron(NewCron(clock, [](const TWTaskRecRef& rec) { rec->DoTask(); })) {
    EXPECT_TRUE(testing_rig::Eventually([&] { return clock.Waiters() > 0; }));
    clock.Advance(1s);
    EXPECT_TRUE(testing_rig::Eventually([&] { return cron->Wheel().Ticks() == 1; }));
  }
  ~CronRig() { cron->Stop(); }
  void Step(int n) {
    for (int i = 0; i < n; i++) {
      std::uint64_t want = cron->Wheel().Ticks() + 1;
      clock.Advance(250ms);
      ASSERT_TRUE(testing_rig::Eventually([&] { return cron->Wheel().Ticks() >= want; }));
    }
  }
  TWTaskFunc Recorder(std::vector<Time>& out) {
    return [this, &out] {
      std::lock_guard g(mu);
      out.push_back(clock.Now());
    };
  }

  testing_rig::WheelTestClock clock;
  std::shared_ptr<Cron> cron;
  std::mutex mu;
};

TEST(Cron, AScheduleRunsOnItsSecondsAndNeverEarly) {
  CronRig rig(Utc(2024, 3, 5, 10, 20, 6));  // 10:20:07 once started: */10 is 8, 18, ...
  std::vector<Time> runs;
  auto [schedule, err] = rig.cron->AddScheduleUtc("*/10", rig.Recorder(runs));
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(schedule->GetExp(), "*/10");
  EXPECT_EQ(schedule->GetNextTime(), Utc(2024, 3, 5, 10, 20, 18));
  rig.Step(4 * 62);  // to 10:21:09
  std::vector<Time> want;
  for (int s : {18, 28, 38, 48, 58})
    want.push_back(Utc(2024, 3, 5, 10, 20, s));
  want.push_back(Utc(2024, 3, 5, 10, 21, 8));
  ASSERT_EQ(runs.size(), want.size());
  for (std::size_t i = 0; i < runs.size(); i++) {
    EXPECT_FALSE(runs[i].Before(want[i])) << i;
    EXPECT_TRUE(runs[i].Before(want[i].Add(250ms + 1ns))) << i;
  }
  EXPECT_EQ(schedule->GetNextTime(), Utc(2024, 3, 5, 10, 21, 18));
}

TEST(Cron, AStoppedScheduleNeverRuns) {
  CronRig rig(Utc(2024, 3, 5, 10, 20, 6));
  std::vector<Time> runs;
  auto [schedule, err] = rig.cron->AddScheduleUtc("0", rig.Recorder(runs));
  ASSERT_EQ(err, nullptr);
  Time planned = schedule->GetNextTime();
  EXPECT_EQ(planned, Utc(2024, 3, 5, 10, 21, 0));
  schedule->Stop();
  rig.Step(4 * 60);
  EXPECT_TRUE(runs.empty());
  EXPECT_EQ(schedule->GetNextTime(), planned);
  EXPECT_EQ(rig.cron->Wheel().TaskCount(), 0);
}

TEST(Cron, ABadExpressionIsNeverPlanned) {
  CronRig rig(Utc(2024, 3, 5, 10, 20, 6));
  std::vector<Time> runs;
  auto [schedule, err] = rig.cron->AddSchedule("0-60", rig.Recorder(runs));
  ASSERT_NE(schedule, nullptr);
  EXPECT_EQ(ostrel::ErrText(err), "exp parse boundary(0..59) err[0-60]");
  EXPECT_EQ(rig.cron->Wheel().TaskCount(), 0);
  EXPECT_EQ(rig.cron->StatusString(), "");
}

}  // namespace
}  // namespace goutils::utils
