// The VRS request client against the scripted VRS service behind a real mosquitto, a real
// redis-server and a framed TCP link: requests, their repeat on the clock, the one release
// of a cell, request numbers, the mode 4 block and replies too short to be one.
#include "pkg/sp/zavvrs/vrs_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/factory/factory.h"
#include "ostrel/format.h"
#include "ostrel/mutex.h"
#include "ostrel/strmap.h"
#include "ostrel/thread_annotations.h"
#include "pkg/sp/zavvrs/register.h"
#include "pkg/sp/zavvrs/vrs_service.h"
#include "sp/mqttv5/mqttv5_client.h"
#include "sp/mqttv5/mqttv5_test_util.h"
#include "sp/mqttv5/recorder.h"
#include "sp/natstcpclient/sp_tcp_client.h"
#include "sp/natstcpserver/sp_tcp_server.h"
#include "sp/ntrip/node_test_util.h"
#include "sp/redis/redis_sp_client.h"
#include "sp/sputils/sp_base_pub.h"

namespace pkg::zavvrs {
namespace {

using sp::mqttv5::Unique;
using sp::testservers::Recorder;
using testing::GpsWheelRig;
using testing::InlineExecutor;
using testing::VrsService;

constexpr const char* kPosition = "30.5,114.25,12";

void RegisterTransports() {
  sp::natstcpclient::Register();
  sp::natstcpserver::Register();
  sp::mqttv5::Register();
  sp::redis::Register();
  RegisterZavVrs();
}

// The service and the client settings that reach it over one transport.
struct Link {
  std::unique_ptr<VrsService> service;
  ostrel::StrMap conf;
  std::string resp;  // where replies come from: the reply topic, channel or frame key
};

// "mqtt", "redis" or "tcp"; no link (and a skipped test) without the shared server.
Link MakeLink(const std::string& transport, std::vector<std::string> service_opts = {}) {
  Link link;
  const std::string req = Unique("vrsreq");
  link.resp = Unique("vrsresp");
  std::vector<std::string> args;
  if (transport == "tcp") {
    const int svc_port = testutil::FreePort();
    const int our_port = testutil::FreePort();
    args = {"tcp", std::to_string(svc_port), ostrel::Sprintf("127.0.0.1:%d", our_port), req,
            link.resp};
    link.conf = {{"req.conntype", "binpackstr.pubtcpclient"},
                 {"req.addr", ostrel::Sprintf("127.0.0.1:%d", svc_port)},
                 {"req.topic", req},
                 {"resp.conntype", "binpackstr.tcps"},
                 {"resp.addr", ostrel::Sprintf("127.0.0.1:%d", our_port)},
                 {"resp.topic", link.resp}};
  } else {
    const std::string addr =
        testutil::Env(transport == "mqtt" ? "PEX_MQTT_ADDR" : "PEX_REDIS_ADDR");
    if (addr.empty()) return link;
    args = {transport, addr, req, link.resp};
    const std::string cid = Unique("vrscli");
    // Both halves name the same connection: requests and replies share one link.
    for (const char* half : {"req.", "resp."}) {
      link.conf.Set(std::string(half) + "conntype", transport);
      link.conf.Set(std::string(half) + "connstr", addr);
      link.conf.Set(std::string(half) + "clientid", cid);
    }
    link.conf.Set("req.topic", req);
    link.conf.Set("resp.topic", link.resp);
  }
  args.insert(args.end(), service_opts.begin(), service_opts.end());
  link.service = std::make_unique<VrsService>(args);
  return link;
}

class ZavVrsLinkBase : public ::testing::Test {
 protected:
  void SetUp() override { RegisterTransports(); }

  // A started client on `link` whose repeat runs on the wheel and its clock.
  std::shared_ptr<ZavVrsReqCli> Client(Link& link, ostrel::Clock& clock,
                                       goutils::utils::TimeWheel* wheel,
                                       ostrel::StrMap extra = {}) {
    ostrel::StrMap conf = link.conf;
    for (const auto& [k, v] : extra.items())
      conf.Set(k, v);
    auto cli = std::make_shared<ZavVrsReqCli>(
        ZavVrsSharingKey(conf), ZavVrsOptions{.clock = &clock, .wheel = wheel, .poster = &inline_});
    EXPECT_EQ(cli->CheckStart(), nullptr);
    return cli;
  }
  std::shared_ptr<ZavVrsReqCli> Client(Link& link, GpsWheelRig& rig, ostrel::StrMap extra = {}) {
    return Client(link, rig.clock, rig.tw.get(), std::move(extra));
  }

  // A started client on `link` once a throw-away client on the same connections (numbered
  // from testing::kProbeVrsID) has had a reply: the link is up both ways.
  std::shared_ptr<ZavVrsReqCli> ClientOnLiveLink(Link& link, GpsWheelRig& rig,
                                                 ostrel::StrMap extra) {
    return ClientOnLiveLink(link, rig.clock, rig.tw.get(), std::move(extra));
  }
  std::shared_ptr<ZavVrsReqCli> ClientOnLiveLink(Link& link, ostrel::Clock& clock,
                                                 goutils::utils::TimeWheel* wheel,
                                                 ostrel::StrMap extra) {
    auto cli = Client(link, clock, wheel, std::move(extra));
    auto probe = Client(link, clock, wheel, {{"startvrsid", std::to_string(testing::kProbeVrsID)}});
    Recorder rec;
    std::vector<std::string> topics;
    const bool up = testutil::Eventually([&] {
      topics.push_back(ostrel::Sprintf("0,0,%d", topics.size()));
      probe->Sub("probe", topics.back(), rec.Fn());
      return testutil::Eventually([&] { return !rec.Lines().empty(); },
                                  std::chrono::milliseconds(300));
    });
    EXPECT_TRUE(up) << link.service->Log();
    for (const std::string& t : topics)
      probe->Unsub("probe", t);
    sp::ntrip::testing::CloseWithin(*probe);
    return cli;
  }

  InlineExecutor inline_;
};

class ZavVrsLinkTest : public ZavVrsLinkBase, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    ZavVrsLinkBase::SetUp();
    if (GetParam() != "tcp") {
      const char* env = GetParam() == "mqtt" ? "PEX_MQTT_ADDR" : "PEX_REDIS_ADDR";
      std::string addr;
      PEX_SHARED_SERVER_OR_SKIP(addr, env);
    }
  }
};

TEST_P(ZavVrsLinkTest, RequestsRepeatsAndOneReleasePerCell) {
  Link link = MakeLink(GetParam());
  ASSERT_TRUE(link.service && link.service->Ready()) << link.service->Log();
  GpsWheelRig rig;
  rig.StartAtGpsSecond16();
  auto cli = ClientOnLiveLink(link, rig, {{"startvrsid", "0"}});
  Recorder rec;
  cli->Sub("s1", kPosition, rec.Fn());

  // The request as the service read it: the example body in a frame of N + 7 bytes whose
  // CRC field begins with a zero byte.
  ASSERT_TRUE(link.service->WaitRequests(1)) << link.service->Log();
  auto reqs = link.service->Requests();
  EXPECT_EQ(reqs[0].body, "e1,2300,2,114.250000000,30.500000000,12.000,0,1");
  EXPECT_TRUE(reqs[0].len_ok);
  EXPECT_TRUE(reqs[0].crc_ok);
  // Its reply reaches the cell's subscriber on the request number, from the reply topic.
  ASSERT_TRUE(rec.WaitPrefix("1:0|")) << rec.Dump();
  const std::string line = rec.Lines()[0];
  EXPECT_NE(line.find("cell 1 #"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("|" + link.resp)) << line;
  // Counted as posted: the cell shows the body that went out.
  EXPECT_NE(cli->GetStatus({ostrel::Value(kPosition)})
                .find(",e1,2300,2,114.250000000,30.500000000,12.000,0,1&task="),
            std::string::npos)
      << cli->GetStatus({ostrel::Value(kPosition)});

  // A second subscriber makes no cell and no request; a second position does.
  Recorder rec2;
  cli->Sub("s2", kPosition, rec2.Fn());
  cli->Sub("s3", "31,115", rec2.Fn());
  ASSERT_TRUE(link.service->WaitRequests(2));
  EXPECT_EQ(link.service->Requests()[1].body.substr(0, 3), "e2,");
  EXPECT_EQ(cli->CellCount(), 2u);

  // Repeated on the clock: nothing before 10 s, both cells at 10 s.
  rig.Step(99);
  EXPECT_EQ(link.service->Requests().size(), 2u);
  rig.Step(1);
  ASSERT_TRUE(link.service->WaitRequests(4)) << link.service->Log();
  EXPECT_EQ(link.service->Count("1", "0"), 2);
  EXPECT_EQ(link.service->Count("2", "0"), 2);
  EXPECT_EQ(link.service->Requests()[2].Fields()[2], "12");

  // Only the last subscriber's leaving releases the cell, once.
  EXPECT_TRUE(cli->Unsub("s1", kPosition));
  EXPECT_TRUE(cli->Unsub("s2", kPosition));
  EXPECT_FALSE(cli->Unsub("s2", kPosition));
  EXPECT_EQ(cli->CellCount(), 1u);
  // Subscribing again makes a new cell with a new number; the old one is not repeated.
  cli->Sub("s4", kPosition, rec.Fn());
  ASSERT_TRUE(link.service->WaitRequests(6)) << link.service->Log();
  rig.Step(100);
  ASSERT_TRUE(link.service->WaitRequests(8)) << link.service->Log();
  EXPECT_EQ(link.service->Count("1", "1"), 1);
  EXPECT_EQ(link.service->Count("1", "0"), 2);
  EXPECT_EQ(link.service->Count("3", "0"), 2);
  EXPECT_EQ(link.service->Count("2", "0"), 3);
  for (const auto& r : link.service->Requests()) {
    EXPECT_TRUE(r.crc_ok && r.len_ok) << r.body;
    EXPECT_EQ(r.Fields().front(), r.Fields().back()) << r.body;
  }
  // The release came before the new cell's request on the one link.
  const auto all = link.service->Requests();
  EXPECT_EQ(all[4].body.substr(0, 2) + all[4].Flag(), "e11");
  EXPECT_EQ(all[5].body.substr(0, 3), "e3,");
  // Unsubscribing waits for the replies queued for the cells, which reach the recorders.
  cli->Unsub("s3", "31,115");
  cli->Unsub("s4", kPosition);
  sp::ntrip::testing::CloseWithin(*cli);
}

INSTANTIATE_TEST_SUITE_P(Transports, ZavVrsLinkTest, ::testing::Values("mqtt", "redis", "tcp"),
                         [](const auto& info) { return info.param; });

// A clock on which time passes between any two readings, as on a real one. A wheel that
// reads it twice while placing a repeating task's next run then puts it a tick early, as the
// process's wheel does: the repeat pass comes every 9.9 s, not every 10 s.
class CreepingClock final : public ostrel::ManualClock {
 public:
  using ManualClock::ManualClock;
  ostrel::Time Now() const override {
    const_cast<CreepingClock*>(this)->Advance(std::chrono::microseconds(1));
    return ManualClock::Now();
  }
};

// A wheel of 100 ms ticks on a creeping clock that runs its tasks on its own thread, or
// holds them while `hold` is set until RunHeld, as a busy executor would.
struct CreepingWheel {
  CreepingWheel() : tw(goutils::utils::NewTWEx(std::chrono::milliseconds(100), 1024, clock)) {
    tw->ConfigExecTaskFunc([this](const goutils::utils::TWTaskRecRef& rec) {
      {
        ostrel::MutexLock lock(held_mu);
        if (hold) {
          held.push_back(rec);
          return;
        }
      }
      rec->DoTask();
    });
    tw->Start();
    EXPECT_TRUE(testutil::Eventually([&] {
      clock.Advance(tw->RollTime());
      return tw->Ticks() >= 1;
    }));
  }
  ~CreepingWheel() { tw->Stop(); }
  // Moves the clock on by whole ticks, each served before the next.
  void Step(int ticks) {
    for (int i = 0; i < ticks; i++) {
      const std::uint64_t want = tw->Ticks() + 1;
      clock.Advance(tw->RollTime());
      ASSERT_TRUE(testutil::Eventually([&] { return tw->Ticks() >= want; })) << "tick " << want;
      if (after_tick) after_tick();
    }
  }
  void Hold(bool on) {
    ostrel::MutexLock lock(held_mu);
    hold = on;
  }
  // Runs the tasks held so far on the calling thread; how many.
  std::size_t RunHeld() {
    std::vector<goutils::utils::TWTaskRecRef> due;
    {
      ostrel::MutexLock lock(held_mu);
      due.swap(held);
    }
    for (const auto& rec : due)
      rec->DoTask();
    if (after_tick) after_tick();
    return due.size();
  }
  // The GPS seconds of the requests of a cell.
  static std::vector<double> Seconds(const VrsService& service, const std::string& id) {
    std::vector<double> out;
    for (const auto& r : service.Requests())
      if (r.Fields().size() == 8 && r.Id() == id && r.Flag() == "0")
        out.push_back(std::stod(r.Fields()[2]));
    return out;
  }

  CreepingClock clock;
  // Runs on the test's thread after each tick is served and after held tasks have run.
  std::function<void()> after_tick;
  ostrel::Mutex held_mu;
  bool hold PEX_GUARDED_BY(held_mu) = false;
  std::vector<goutils::utils::TWTaskRecRef> held PEX_GUARDED_BY(held_mu);
  std::unique_ptr<goutils::utils::TimeWheel> tw;
};

// The ticks of the wheel at which the requests of a cell went out, to the tick where the
// bodies carry whole seconds: a request changes what the cell's status line shows of its last
// post, and the test reads that line after every tick.
struct PostTicks {
  explicit PostTicks(std::string cell_position) : position(std::move(cell_position)) {}
  void Look(ZavVrsReqCli& cli, std::uint64_t tick) {
    const std::string line = cli.GetStatus({ostrel::Value(position)});
    const std::size_t from = line.find("lastPost=");
    if (from == std::string::npos) return;  // no cell yet
    std::string post = line.substr(from, line.find("&task=", from) - from);
    if (post == last) return;
    last = std::move(post);
    ticks.push_back(tick);
  }
  // The gaps between requests, in ticks.
  std::vector<std::uint64_t> Gaps() const {
    std::vector<std::uint64_t> gaps;
    for (std::size_t i = 1; i < ticks.size(); i++)
      gaps.push_back(ticks[i] - ticks[i - 1]);
    return gaps;
  }

  std::string position;
  std::string last;
  std::vector<std::uint64_t> ticks;
};

// A client on a TCP link whose repeat runs on a creeping wheel, the cell of kPosition made
// half a second after its start: its first request is 9.4 s old at the first pass.
class ZavVrsCreepTest : public ZavVrsLinkBase {
 protected:
  void SetUp() override {
    ZavVrsLinkBase::SetUp();
    link_ = MakeLink("tcp");
    ASSERT_TRUE(link_.service->Ready()) << link_.service->Log();
    cli_ = ClientOnLiveLink(link_, rig_.clock, rig_.tw.get(), {{"startvrsid", "0"}});
    rig_.Step(5);
    cli_->Sub("a", kPosition, rec_.Fn());
    rig_.after_tick = [this] {
      for (PostTicks* cell : {&posts_a_, &posts_b_})
        cell->Look(*cli_, rig_.tw->Ticks());
    };
    rig_.after_tick();
    ASSERT_TRUE(link_.service->WaitRequests(1)) << link_.service->Log();
  }
  void TearDown() override {
    if (!cli_) return;
    (void)cli_->Unsub("a", kPosition);  // false when the test released it already
    sp::ntrip::testing::CloseWithin(*cli_);
  }

  Link link_;
  CreepingWheel rig_;
  Recorder rec_;
  std::shared_ptr<ZavVrsReqCli> cli_;
  PostTicks posts_a_{kPosition};
  PostTicks posts_b_{"31,115"};
};

// A period less a tick of the wheel (100 ms), in ticks.
constexpr std::uint64_t kMinGapTicks = 99;

TEST_F(ZavVrsCreepTest, RepeatPassesThatComeATickEarlyStillRepeatEveryCell) {
  // The first pass comes 9.9 s after the start and leaves the cell out; every pass after it
  // requests the cell again, though each comes 9.9 s after the one before.
  rig_.Step(95);
  for (std::size_t pass = 2; pass <= 6; pass++) {
    rig_.Step(100);
    ASSERT_TRUE(link_.service->WaitRequests(pass)) << "pass " << pass << "\n"
                                                   << link_.service->Log();
  }
  EXPECT_EQ(link_.service->Count("1", "0"), 6);
  // Bodies carry whole seconds.
  const std::vector<double> secs = CreepingWheel::Seconds(*link_.service, "1");
  ASSERT_EQ(secs.size(), 6u);
  EXPECT_GE(secs[1] - secs[0], 19);
  for (std::size_t i = 2; i < secs.size(); i++) {
    EXPECT_GE(secs[i] - secs[i - 1], 9) << i;
    EXPECT_LE(secs[i] - secs[i - 1], 11) << i;
  }
  ASSERT_EQ(posts_a_.ticks.size(), 6u);
  for (std::uint64_t gap : posts_a_.Gaps())
    EXPECT_GE(gap, kMinGapTicks);
}

// No cell is requested twice within a period less a tick: cells made 9.4 s and 6.6 s
// before a pass are left out by it, and requested by the next.
TEST_F(ZavVrsCreepTest, ANewCellIsNotRequestedTwiceWithinAPeriod) {
  rig_.Step(28);
  cli_->Sub("b", "31,115", rec_.Fn());
  rig_.after_tick();  // its first request went out at this tick
  ASSERT_TRUE(link_.service->WaitRequests(2)) << link_.service->Log();
  // Passes at 9.9 s (the cells' first requests are 9.4 s and 6.6 s old), 19.8 s and
  // 29.7 s (both cells).
  rig_.Step(67);
  rig_.Step(99);
  ASSERT_TRUE(link_.service->WaitRequests(4)) << link_.service->Log();
  rig_.Step(99);
  ASSERT_TRUE(link_.service->WaitRequests(6)) << link_.service->Log();
  for (const char* id : {"1", "2"}) {
    const std::vector<double> secs = CreepingWheel::Seconds(*link_.service, id);
    ASSERT_EQ(secs.size(), 3u) << "cell " << id << "\n" << link_.service->Log();
    for (std::size_t i = 1; i < secs.size(); i++)
      EXPECT_GE(secs[i] - secs[i - 1], 9) << "cell " << id << ", request " << i;
  }
  for (const PostTicks* cell : {&posts_a_, &posts_b_}) {
    ASSERT_EQ(cell->ticks.size(), 3u) << cell->position;
    for (std::uint64_t gap : cell->Gaps())
      EXPECT_GE(gap, kMinGapTicks) << cell->position;
  }
  cli_->Unsub("b", "31,115");
}

// A pass that runs late is followed by one on time: the cell it requested is not requested
// again within a period less a tick, but as soon as that has passed, and every pass after
// keeps the period.
TEST_F(ZavVrsCreepTest, APassOnTimeAfterALateOneWaitsForTheCellsPeriod) {
  // Passes at 9.9 s (the cell is too young), 19.8 s (held until 22.7 s) and 29.7 s.
  rig_.Step(95 + 97);
  rig_.Hold(true);
  rig_.Step(3);
  rig_.Step(27);
  rig_.Hold(false);
  ASSERT_EQ(rig_.RunHeld(), 1u);
  ASSERT_TRUE(link_.service->WaitRequests(2)) << link_.service->Log();
  // The pass on time finds the cell requested 7 s ago: it goes at 32.6 s, 9.9 s after its
  // last request, long before the next pass.
  rig_.Step(70);
  rig_.Step(30);
  ASSERT_TRUE(link_.service->WaitRequests(3)) << link_.service->Log();
  // The passes after it keep the period.
  for (std::size_t pass = 4; pass <= 6; pass++) {
    rig_.Step(100);
    ASSERT_TRUE(link_.service->WaitRequests(pass)) << "pass " << pass << "\n"
                                                   << link_.service->Log();
  }
  const std::vector<double> secs = CreepingWheel::Seconds(*link_.service, "1");
  ASSERT_EQ(secs.size(), 6u) << link_.service->Log();
  EXPECT_GE(secs[1] - secs[0], 19);
  for (std::size_t i = 2; i < secs.size(); i++) {
    EXPECT_GE(secs[i] - secs[i - 1], 9) << i;
    EXPECT_LE(secs[i] - secs[i - 1], 11) << i;
  }
  ASSERT_EQ(posts_a_.ticks.size(), 6u);
  for (std::uint64_t gap : posts_a_.Gaps())
    EXPECT_GE(gap, kMinGapTicks);
}

TEST_F(ZavVrsLinkBase, StartVrsIdFiveGivesSixSevenEight) {
  Link link = MakeLink("redis");
  if (!link.service) GTEST_SKIP() << "PEX_REDIS_ADDR is not set";
  ASSERT_TRUE(link.service->Ready()) << link.service->Log();
  GpsWheelRig rig;
  rig.StartAtGpsSecond16();
  auto cli = ClientOnLiveLink(link, rig, {{"startvrsid", "5"}});
  Recorder rec;
  for (const char* topic : {"1,2,3", "4,5,6", "7,8,9"})
    cli->Sub("s", topic, rec.Fn());
  ASSERT_TRUE(link.service->WaitRequests(3)) << link.service->Log();
  std::vector<std::string> ids;
  for (const auto& r : link.service->Requests())
    ids.push_back(r.Id());
  EXPECT_EQ(ids, (std::vector<std::string>{"6", "7", "8"}));
  EXPECT_TRUE(rec.WaitPrefix("8:0|"));
  for (const char* topic : {"1,2,3", "4,5,6", "7,8,9"})
    cli->Unsub("s", topic);
  sp::ntrip::testing::CloseWithin(*cli);
}

TEST_F(ZavVrsLinkBase, RefusedPositionIsReleasedAndBlockedFor30Seconds) {
  Link link = MakeLink("mqtt", {"--flag", "0"});
  if (!link.service) GTEST_SKIP() << "PEX_MQTT_ADDR is not set";
  ASSERT_TRUE(link.service->Ready()) << link.service->Log();
  GpsWheelRig rig;
  rig.StartAtGpsSecond16();
  auto cli = ClientOnLiveLink(link, rig, {{"startvrsid", "0"}, {"exinfo", "4"}});
  Recorder rec;
  cli->Sub("s", kPosition, rec.Fn());
  // The reply with flag 0 is not published; the cell is released at once.
  ASSERT_TRUE(link.service->WaitRequests(2)) << link.service->Log();
  EXPECT_EQ(link.service->Count("1", "1"), 1);
  EXPECT_TRUE(testutil::Eventually([&] {
    const std::string status = cli->GetStatus({ostrel::Value(kPosition)});
    return status.find("&recv=id=1&s1=S001") != std::string::npos &&
           status.find("blockT=0001") == std::string::npos;
  }));
  // The passes at 10 s and 20 s skip the blocked cell; the one at 30 s requests again.
  rig.Step(299);
  EXPECT_EQ(link.service->Requests().size(), 2u);
  rig.Step(1);
  ASSERT_TRUE(link.service->WaitRequests(3)) << link.service->Log();
  EXPECT_EQ(link.service->Count("1", "0"), 2);
  EXPECT_EQ(rec.CountPrefix("1:"), 0) << rec.Dump();
  cli->Unsub("s", kPosition);
  sp::ntrip::testing::CloseWithin(*cli);
}

// Frames the service's side publishes on the reply topic, written by the test itself.
TEST_F(ZavVrsLinkBase, RepliesThatAreNoReplyFramesAreDropped) {
  Link link = MakeLink("mqtt");
  if (!link.service) GTEST_SKIP() << "PEX_MQTT_ADDR is not set";
  ASSERT_TRUE(link.service->Ready()) << link.service->Log();
  GpsWheelRig rig;
  rig.StartAtGpsSecond16();
  auto cli = ClientOnLiveLink(link, rig, {{"startvrsid", "0"}});
  Recorder rec;
  cli->Sub("s", kPosition, rec.Fn());
  ASSERT_TRUE(rec.WaitPrefix("1:0|")) << rec.Dump();

  sp::sputils::SpBasePub inject("test");
  ASSERT_EQ(inject.ReloadConfMap(
                std::make_shared<ostrel::StrMap>(
                    ostrel::StrMap{{"conntype", "mqtt"},
                                   {"connstr", link.conf.StringByName("req.connstr", "")},
                                   {"clientid", Unique("inject")},
                                   {"topic", link.resp}})
                    .get(),
                nullptr),
            nullptr);
  auto frame = [](std::size_t len, std::uint8_t head, std::uint8_t mark) {
    std::string b(len, '\0');
    b[0] = static_cast<char>(head);
    b[3] = static_cast<char>(mark);
    b[7] = 1;  // request number 1
    return b;
  };
  auto send = [&](const std::string& b) {
    return inject.Pub("", 0, {ostrel::Value(ostrel::Bytes::Copy(b))}) >= 0;
  };
  const std::vector<std::string> dropped{frame(38, 0xDA, 0x68), frame(39, 0xDB, 0x68),
                                         frame(39, 0xDA, 0x69), std::string("\xDA\x00\x00")};
  ASSERT_TRUE(testutil::Eventually([&] { return send(dropped[0]); }));
  for (const std::string& b : dropped)
    ASSERT_TRUE(send(b));
  // A frame of exactly 39 bytes is a reply without RTCM bytes.
  ASSERT_TRUE(send(frame(39, 0xDA, 0x68)));
  ASSERT_TRUE(rec.Wait("1:0||" + link.resp)) << rec.Dump();
  EXPECT_EQ(rec.CountPrefix("1:"), 2) << rec.Dump();
  sp::ntrip::testing::CloseWithin(inject);
  cli->Unsub("s", kPosition);
  sp::ntrip::testing::CloseWithin(*cli);
}

TEST(ZavVrsFactory, OneClientPerSharingKey) {
  RegisterZavVrs();
  auto get = [](ostrel::StrMap conf) {
    auto [v, err] =
        ostrel::factory::CreateInstance("sp.zavvrs", std::make_shared<ostrel::StrMap>(conf));
    EXPECT_EQ(err, nullptr);
    return v.As<ostrel::ObjectInnerRef>();
  };
  const ostrel::StrMap conf{{"conntype", "zavvrs"}, {"topic", "1,2,3"}, {"req.topic", "a b"},
                            {"resp.topic", "r&s"},  {"exinfo", "3"},    {"debug", "1"},
                            {"startvrsid", "7"}};
  EXPECT_EQ(ZavVrsSharingKey(conf), "debug=1&exinfo=3&req.topic=a+b&resp.topic=r%26s&startvrsid=7");
  auto a = get(conf);
  ostrel::StrMap other_topic = conf;
  other_topic.Set("topic", "4,5,6");
  other_topic.Set("evt", "0");
  auto b = get(other_topic);
  ostrel::StrMap other = conf;
  other.Set("exinfo", "4");
  auto c = get(other);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->GetObject(), b->GetObject());
  EXPECT_NE(a->GetObject(), c->GetObject());
  auto cli = std::dynamic_pointer_cast<ZavVrsReqCli>(a->GetObject());
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->StartVrsID(), 7u);
  for (const auto& h : {a, b, c})
    h->Owner()->ReleaseRef(h);

  auto [v, err] = ostrel::factory::CreateInstance("sp.zavvrs", ostrel::Value(5));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "无效的参数");
}

TEST(ZavVrsFactory, RandomStartIsAMultipleOfTenThousand) {
  for (const char* start : {"", "-1", "x"}) {
    ostrel::StrMap conf;
    if (*start) conf.Set("startvrsid", start);
    ZavVrsReqCli cli(ZavVrsSharingKey(conf));
    EXPECT_EQ(cli.StartVrsID() % 10000, 0u) << start;
    EXPECT_LE(cli.StartVrsID(), 990000u) << start;
  }
}

}  // namespace
}  // namespace pkg::zavvrs
