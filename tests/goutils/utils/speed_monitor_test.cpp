// Speed monitors: speeds from counter growth, their texts, registrations and the periodic
// calculation on a manual-clock wheel.
#include "goutils/utils/speed_monitor.h"

#include <gtest/gtest.h>

#include <thread>

#include "goutils/utils/wheel_test_clock.h"

namespace goutils::utils {
namespace {

using namespace std::chrono_literals;

TEST(MonitorSpeedNTimeRec, SpeedIsTheGrowthPerSecondTruncated) {
  struct Case {
    std::int64_t events;
    double seconds;
    std::int64_t speed;
  };
  const Case cases[] = {{300, 2.0, 150}, {3, 2.0, 1}, {0, 2.0, 0}, {-4, 3.0, -1}, {7, 0.5, 14}};
  for (const Case& c : cases) {
    MonitorSpeedNTimeRec m;
    m.LastSpeed = 99;
    m.Calcu(2.0);  // no events: 0, not the previous speed
    EXPECT_EQ(m.LastSpeed.load(), 0);
    m.Delta(c.events);
    m.Calcu(c.seconds);
    EXPECT_EQ(m.LastSpeed.load(), c.speed) << c.events << "/" << c.seconds;
    EXPECT_EQ(m.LastN.load(), c.events);
  }
  MonitorSpeedNTimeRec m;
  m.Delta(300);
  m.Calcu(2.0);
  EXPECT_EQ(m.SpeedIO(), "150(s) 300");
  EXPECT_EQ(m.Info(), "150(s) 300");
  // A first calculation only takes the base.
  m.Delta(50);
  m.Calcu(0);
  EXPECT_EQ(m.LastSpeed.load(), 150);
  EXPECT_EQ(m.LastN.load(), 350);
  m.Reset();
  EXPECT_EQ(m.SpeedIO(), "0(s) 0");
}

TEST(MonitorSpeedSizeRec, CountsOperationsAndBytes) {
  auto m = NewMonitorSpeedSizeRec();
  m->Id = "conn";
  m->Delta(1000);
  m->DeltaBuf(std::string(500, 'x'));
  m->Delta(36);
  EXPECT_EQ(m->SizeInfo(), "3(n) 1.50 KB ");
  m->Calcu(2.0);
  EXPECT_EQ(m->LastSpeedN.load(), 1);
  EXPECT_EQ(m->LastSpeedSize.load(), 768);
  EXPECT_EQ(m->LastSpeedCalcuInfo(), "n 3, size:1536 sec: 2.00");
  EXPECT_EQ(m->SpeedIO(), "1(s) 3");
  EXPECT_EQ(m->SpeedSize(), "768 B(s) 1.50 KB ");
  EXPECT_EQ(m->Info(), "size: 768 B(s) 1.50 KB , io:1(s) 3");
  EXPECT_EQ(m->SpeedInfo(), "size: 768 B /s 1.50 KB , io:1(s) 3");

  std::vector<std::string> seen;
  m->GetInfo([&](const IMonitorRec& rec, std::string_view id, std::string_view name,
                 const ostrel::Value& v) {
    EXPECT_EQ(&rec, static_cast<const IMonitorRec*>(m.get()));
    seen.push_back(std::string(id) + "/" + std::string(name) + "=" + v.AsString());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"conn/io=1(s) 3", "conn/size=768 B(s) 1.50 KB "}));

  // Only the operation count decides whether anything happened.
  m->CurrSize += 100;
  m->Calcu(2.0);
  EXPECT_EQ(m->LastSpeedSize.load(), 0);
  m->Reset();
  EXPECT_EQ(m->Info(), "size: 0 B(s) 0 B, io:0(s) 0");
  EXPECT_EQ(m->LastSpeedCalcuInfo(), "n 3, size:1536 sec: 2.00");
}

TEST(MonitorSpeedNTimeRec, ConcurrentDeltasAreAllCounted) {
  MonitorSpeedNTimeRec m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; i++)
        m.Delta(1);
    });
  for (int i = 0; i < 100; i++)
    m.Calcu(1.0);
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(m.CurrN.load(), 40000);
}

TEST(MonitorCenter, RegistersMonitorsByKey) {
  testing_rig::WheelRig rig;
  MonitorCenter center(rig.tw.get());
  EXPECT_EQ(ostrel::ErrText(center.AddMonitor(ostrel::Value("text"))), "not suport IMonitorRec");
  EXPECT_EQ(center.Count(), 0);

  auto a = NewMonitorSpeedNTimeRec();
  auto b = NewMonitorSpeedNTimeRec();
  EXPECT_EQ(center.AddMonitor(ostrel::Value(a)), nullptr);
  center.AddMonitorRec("key", a);
  center.AddMonitorRec("key", b);  // replaces
  EXPECT_EQ(center.Count(), 2);
  center.RemoveMonitorRec(ostrel::Value(a));
  EXPECT_EQ(center.Count(), 1);
}

TEST(MonitorCenter, CalculatesEveryIntervalOnTheWheel) {
  testing_rig::WheelRig rig;
  rig.Start();
  MonitorCenter center(rig.tw.get());
  auto m = NewMonitorSpeedNTimeRec();
  center.AddMonitorRec("io", m);
  center.CheckStartSpeedTaskEx(2s);
  center.CheckStartSpeedTaskEx(2s);  // the same interval starts nothing more
  EXPECT_EQ(rig.tw->TaskCount(), 1);

  m->Delta(10);
  rig.Step(11);  // first run: one second plus one tick; only the base is taken
  EXPECT_EQ(m->LastN.load(), 10);
  EXPECT_EQ(m->LastSpeed.load(), 0);
  m->Delta(300);
  rig.Step(20);
  EXPECT_EQ(m->SpeedIO(), "150(s) 310");

  // Re-timed: the 2 s task calculates once more and ends; the 1 s task goes on.
  center.CheckStartSpeedTaskEx(1s);
  EXPECT_EQ(rig.tw->TaskCount(), 2);
  m->Delta(20);
  rig.Step(40);
  EXPECT_EQ(rig.tw->TaskCount(), 1);
  m->Delta(5);
  rig.Step(10);
  EXPECT_EQ(m->LastSpeed.load(), 5);
}

}  // namespace
}  // namespace goutils::utils
