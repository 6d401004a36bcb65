// The NTRIP source connection through the factory and the publisher half, against scripted
// casters: the SOURCE login's bytes, the answer within its deadline, uploads in order that
// never hold the publisher, retries no sooner than a second, the receive check, a SOCKS5
// proxy and the masked status.
#include "sp/ntrip/ntrip_server_node.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <tuple>

#include "caster_fixture.h"
#include "node_test_util.h"
#include "ostrel/factory/factory.h"
#include "ostrel/format.h"
#include "sp/mqttv5/log_capture.h"
#include "sp/ntrip/register.h"
#include "sp/sputils/sp_base_pub.h"
#include "testutil/threads.h"

namespace sp::ntrip {
namespace {

using namespace std::chrono_literals;
using testing::CasterConn;
using testing::Conf;
using testing::Delivery;
using testing::Owner;
using testing::ScriptedCaster;
using testservers::LogCapture;
using testutil::Eventually;

class NtripServerNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterNtrip(); }
};

std::shared_ptr<NtripServerNode> NodeFor(const std::string& addr) {
  std::shared_ptr<NtripServerNode> node;
  NtripServerStorage().Range(nullptr, nullptr, [&](const ostrel::ObjectRef& obj) {
    auto n = std::dynamic_pointer_cast<NtripServerNode>(obj);
    if (n && n->GetConnString().find(addr) != std::string::npos) node = n;
    return !node;
  });
  return node;
}

// A caster that takes SOURCE logins: records the request, answers, then keeps what the
// source uploads.
struct SourceCaster {
  explicit SourceCaster(std::string answer = "ICY 200 OK\r\n")
      : caster([this, answer](CasterConn& conn) {
          caster.Record(conn.ReadHead());
          conn.Send(answer);
          for (;;) {
            std::string piece = conn.ReadSome(30s);
            if (piece.empty()) break;
            std::lock_guard lock(mu);
            uploaded += piece;
          }
        }) {}
  std::string Uploaded() {
    std::lock_guard lock(mu);
    return uploaded;
  }
  std::mutex mu;
  std::string uploaded;
  ScriptedCaster caster;
};

TEST_F(NtripServerNodeTest, LoginRequestBytes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> extra;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "SOURCE pw /MP1\r\nUser-Agent:NTRIP Tamblecast/1.0.1\r\n\r\n"},
      {{{"auth", "other"}}, "SOURCE other /MP1\r\nUser-Agent:NTRIP Tamblecast/1.0.1\r\n\r\n"},
      {{{"auth", ""}}, "SOURCE  /MP1\r\nUser-Agent:NTRIP Tamblecast/1.0.1\r\n\r\n"},
      {{{"mountpoint", "MP7"}}, "SOURCE pw /MP7\r\nUser-Agent:NTRIP Tamblecast/1.0.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SourceCaster caster;
    auto conf = Conf(
        {{"conntype", "ntripserver"}, {"connstr", "ntrip://pw@" + caster.caster.Addr() + "/MP1"}});
    for (const auto& [k, v] : c.extra)
      conf.Set(k, v);
    sputils::SpBasePub pub("plg");
    ASSERT_EQ(pub.ReloadConfMap(&conf, nullptr), nullptr);
    ASSERT_TRUE(Eventually([&] { return caster.caster.Heads().size() == 1; }));
    EXPECT_EQ(caster.caster.Heads()[0], c.want);
    (void)pub.Close();
  }
  // The address setting replaces the host of the connection string.
  SourceCaster caster;
  const auto conf = Conf({{"conntype", "ntripsvr"},
                          {"connstr", "ntrip://pw@127.0.0.1:1/MP1"},
                          {"addr", caster.caster.Addr()}});
  sputils::SpBasePub pub("plg");
  ASSERT_EQ(pub.ReloadConfMap(&conf, nullptr), nullptr);
  ASSERT_TRUE(Eventually([&] { return caster.caster.Heads().size() == 1; }));
  (void)pub.Close();
}

TEST_F(NtripServerNodeTest, UploadsWhatIsPublished) {
  SourceCaster caster;
  Owner owner;
  sputils::SpBasePub pub("plg");
  const auto conf =
      Conf({{"conntype", "ntripserv"}, {"connstr", "ntrip://pw@" + caster.caster.Addr() + "/MP1"}});
  ASSERT_EQ(pub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  EXPECT_EQ(owner.With("evt/notify", 5).size(), 1u);  // the publisher half subscribed first
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 2).size() == 1; }));
  const auto login = owner.With("evt/notify", 2)[0];
  EXPECT_EQ(login.Text(1), caster.caster.Addr());
  EXPECT_EQ(login.Text(2), "ICY 200 OK\r\n");

  EXPECT_EQ(pub.Pub("", 0, {ostrel::Value(42)}), -1);
  EXPECT_EQ(pub.Pub("", 0, {}), -1);
  std::string want;
  for (int i = 0; i < 200; ++i) {
    const std::string block = "block-" + std::to_string(i) + ";";
    want += block;
    const ostrel::Value v =
        i % 2 ? ostrel::Value(block) : ostrel::Value(ostrel::Bytes::Copy(block));
    ASSERT_EQ(pub.Pub("t", 0, {v}), 1);
  }
  ASSERT_TRUE(Eventually([&] { return caster.Uploaded().size() == want.size(); }));
  EXPECT_EQ(caster.Uploaded(), want);
  // Each block is reported once its write is done.
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notifyext", 9).size() == 200u; }));
  const auto sent = owner.With("evt/notifyext", 9);
  EXPECT_EQ(sent[0].Text(1), "8");
  EXPECT_EQ(sent[0].Text(2), "block-0;");
  EXPECT_EQ(sent[0].Text(3), "t");
  (void)pub.Close();
}

// "sent" reports wait for the subscribers in a bounded queue: those that find it full are
// counted on the status text, and every block written is either reported or counted.
TEST_F(NtripServerNodeTest, SentReportsPastTheirBoundAreCountedOnTheStatus) {
  SourceCaster caster;
  Owner owner;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  owner.on_delivery = [&](const Delivery& d) {
    if (d.topic == "evt/notifyext" && !held.exchange(true)) released.wait();
  };
  sputils::SpBasePub pub("plg");
  const auto conf =
      Conf({{"conntype", "ntripserver"}, {"connstr", "ntrip://pw@" + caster.caster.Addr() + "/M"}});
  ASSERT_EQ(pub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 2).size() == 1; }));
  auto node = NodeFor(caster.caster.Addr());
  ASSERT_NE(node, nullptr);
  auto dropped = [&] {
    const std::string status = node->GetStatus({});
    const std::size_t at = status.rfind(",sent-dropped:");
    return at == std::string::npos ? 0 : std::stoi(status.substr(at + 14));
  };
  EXPECT_EQ(dropped(), 0);

  // The first report holds the subscriber; the rest wait behind it until their queue is full.
  constexpr int kBlocks = 1500;
  for (int i = 0; i < kBlocks; ++i)
    ASSERT_EQ(pub.Pub("t", 0, {ostrel::Value("x")}), 1) << i;
  ASSERT_TRUE(Eventually([&] { return caster.Uploaded().size() == kBlocks; }));
  ASSERT_TRUE(Eventually([&] { return dropped() > 0; })) << node->GetStatus({});
  release.set_value();
  EXPECT_TRUE(Eventually([&] {
    return static_cast<int>(owner.With("evt/notifyext", 9).size()) + dropped() == kBlocks;
  })) << owner.With("evt/notifyext", 9).size()
      << " reported, " << dropped() << " dropped";
  (void)pub.Close();
}

TEST_F(NtripServerNodeTest, WhatTheCasterSendsBackIsData) {
  ScriptedCaster caster([](CasterConn& conn) {
    (void)conn.ReadHead();
    conn.Send("ICY 200 OK\r\n");
    // Answers an upload, so the reply cannot share the read of the login's answer.
    if (conn.ReadN(4, 20s) == "ping") conn.Send("back");
    conn.WaitPeerClose(30s);
  });
  auto map = ostrel::NewStrMap();
  map->Set("connstr", "ntrip://pw@" + caster.Addr() + "/M");
  auto [h, err] = CheckGetNtripServer({ostrel::Value(map)});
  ASSERT_EQ(err, nullptr);
  auto handle = h.As<ostrel::ObjectInnerRef>();
  auto node = std::dynamic_pointer_cast<NtripServerNode>(handle->GetObject());
  EXPECT_EQ(node->GetStatus({}), "服务已经关闭");
  Owner owner;
  node->Sub("t", "DATA", owner.Fn());
  ASSERT_EQ(handle->CheckStart(), nullptr);
  // Refused (nothing written) until the login is accepted.
  ASSERT_TRUE(Eventually([&] { return node->Pub("t", 0, {ostrel::Value("ping")}) == 1; }));
  ASSERT_TRUE(Eventually([&] { return owner.Data() == "back"; }));
  EXPECT_EQ(handle->ReleaseRef(), 1);
}

TEST_F(NtripServerNodeTest, RefusedLoginsAreRetriedAfterASecond) {
  struct Case {
    const char* name;
    std::function<void(CasterConn&)> answer;
    std::string reason_start;
  };
  const Case cases[] = {
      {"refusal", [](CasterConn& c) { c.Send("ERROR - Bad Password\r\n"); },
       "认证失败:ERROR - Bad Password\r\n"},
      {"answer cut inside ICY 200",
       [](CasterConn& c) {
         c.Send("IC");
         std::this_thread::sleep_for(150ms);
         c.Send("Y 200 OK\r\n");
       },
       "认证失败:IC"},
      {"answer too late", [](CasterConn&) { std::this_thread::sleep_for(1500ms); }, "read tcp "},
      {"closed", [](CasterConn& c) { c.Close(); }, "read tcp "},
  };
  for (const Case& c : cases) {
    ScriptedCaster caster([&](CasterConn& conn) {
      (void)conn.ReadHead();
      c.answer(conn);
      conn.WaitPeerClose(5s);
    });
    Owner owner;
    sputils::SpBasePub pub("plg");
    const auto conf =
        Conf({{"conntype", "ntripserver"}, {"connstr", "ntrip://pw@" + caster.Addr() + "/MP"}});
    ASSERT_EQ(pub.ReloadConfMap(&conf, owner.Fn()), nullptr);
    ASSERT_TRUE(Eventually([&] { return caster.Accepted() >= 2; })) << c.name;
    // Accepts lag their dials by the fixture's scheduling, up to tens of milliseconds on a
    // busy machine.
    const auto times = caster.AcceptTimes();
    EXPECT_GE(times[1] - times[0], 850ms) << c.name;
    const auto errors = owner.With("evt/notify", 4);
    ASSERT_FALSE(errors.empty()) << c.name;
    EXPECT_TRUE(errors[0].Text(1).starts_with(c.reason_start))
        << c.name << ": " << errors[0].Text(1);
    auto node = NodeFor(caster.Addr());
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->Reason().starts_with(c.reason_start)) << node->Reason();
    EXPECT_EQ(pub.Pub("", 0, {ostrel::Value("x")}), -1) << c.name;  // nothing queued
    (void)pub.Close();
  }
}

// Accepted, lost, refused once, accepted again: four lines; the close adds none, and the
// source password is in none.
TEST_F(NtripServerNodeTest, ConnectionEventsReachTheLog) {
  LogCapture log;
  std::atomic<int> n{0};
  ScriptedCaster caster([&](CasterConn& conn) {
    (void)conn.ReadHead();
    switch (++n) {
      case 1:
        conn.Send("ICY 200 OK\r\n");
        break;
      case 2:
        conn.Send("ERROR - Bad Password\r\n");
        conn.WaitPeerClose(5s);
        break;
      default:
        conn.Send("ICY 200 OK\r\n");
        conn.WaitPeerClose(30s);
    }
  });
  Owner owner;
  sputils::SpBasePub pub("plg");
  const auto conf =
      Conf({{"conntype", "ntripserver"}, {"connstr", "ntrip://s3cretpw@" + caster.Addr() + "/MP"}});
  ASSERT_EQ(pub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  ASSERT_TRUE(Eventually([&] { return log.Lines("4|ntripserver|").size() >= 4; })) << log.Dump();
  auto node = NodeFor(caster.Addr());
  ASSERT_NE(node, nullptr);
  testing::CloseWithin(*node);
  const std::string at = "[" + caster.Addr() + "/MP]";
  const auto lines = log.Lines("4|ntripserver|");
  ASSERT_EQ(lines.size(), 4u) << log.Dump();
  EXPECT_EQ(lines[0], at + "连接成功, 连接次数:1");
  EXPECT_EQ(lines[1], at + "断开连接:EOF");
  EXPECT_EQ(lines[2], at + "认证失败:ERROR - Bad Password");
  EXPECT_EQ(lines[3], at + "连接成功, 连接次数:2, 失败次数:1");
  EXPECT_EQ(log.Dump().find("s3cretpw"), std::string::npos) << log.Dump();
  (void)pub.Close();
}

TEST_F(NtripServerNodeTest, DeadCasterIsOneLineInTheLog) {
  LogCapture log;
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  Owner owner;
  sputils::SpBasePub pub("plg");
  const auto conf =
      Conf({{"conntype", "ntripserver"}, {"connstr", "ntrip://s3cretpw@" + addr + "/MP"}});
  ASSERT_EQ(pub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  // Logins are a second apart.
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 4).size() >= 3; }));
  auto node = NodeFor(addr);
  ASSERT_NE(node, nullptr);
  testing::CloseWithin(*node);
  const auto lines = log.Lines("4|ntripserver|");
  ASSERT_EQ(lines.size(), 1u) << log.Dump();
  EXPECT_TRUE(lines[0].starts_with("[" + addr + "/MP]断开连接:")) << lines[0];
  EXPECT_EQ(log.Dump().find("s3cretpw"), std::string::npos) << log.Dump();
  (void)pub.Close();
}

TEST_F(NtripServerNodeTest, CasterThatClosesAfterLoginIsNotHitInALoop) {
  ScriptedCaster caster([](CasterConn& conn) {
    (void)conn.ReadHead();
    conn.Send("ICY 200 OK\r\n");
  });
  Owner owner;
  sputils::SpBasePub pub("plg");
  const auto conf =
      Conf({{"conntype", "ntripserver"}, {"connstr", "ntrip://pw@" + caster.Addr() + "/MP"}});
  ASSERT_EQ(pub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  ASSERT_TRUE(Eventually([&] { return caster.Accepted() >= 3; }));
  const auto times = caster.AcceptTimes();  // each lagging its dial a little, as above
  for (std::size_t i = 1; i < times.size(); ++i)
    EXPECT_GE(times[i] - times[i - 1], 850ms) << i;
  EXPECT_GE(times.back() - times.front(), 1s * static_cast<int>(times.size() - 1) - 100ms);
  const auto dis = owner.With("evt/notify", 3);
  ASSERT_FALSE(dis.empty());
  EXPECT_EQ(dis[0].Text(2), "EOF");
  (void)pub.Close();
}

TEST_F(NtripServerNodeTest, SilentCasterIsDroppedByTheReceiveCheck) {
  SourceCaster caster;
  Owner owner;
  sputils::SpBasePub pub("plg");
  const auto conf = Conf({{"conntype", "ntripserver"},
                          {"connstr", "ntrip://pw@" + caster.caster.Addr() + "/MP"},
                          {"recvtimeout", "1"}});
  ASSERT_EQ(pub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 2).size() == 1; }));
  auto node = NodeFor(caster.caster.Addr());
  ASSERT_NE(node, nullptr);
  node->CheckRecvTimeout();  // not silent long enough yet
  // A real wait: the node measures silence on the system clock.
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(owner.With("evt/notify", 3).empty());
  node->CheckRecvTimeout();
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 3).size() == 1; }));
  EXPECT_EQ(owner.With("evt/notify", 3)[0].Text(2), "超时未收到数据, 请求断线");
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 2).size() == 2; }));
  (void)pub.Close();
}

// The counts of ",pub-down:<n>,pub-full:<n>" in a status text (0 when absent).
std::pair<std::uint64_t, std::uint64_t> DropCounts(const std::string& status) {
  std::uint64_t down = 0, full = 0;
  if (const std::size_t at = status.find(",pub-down:"); at != std::string::npos)
    std::sscanf(status.c_str() + at, ",pub-down:%lu,pub-full:%lu", &down, &full);
  return {down, full};
}

// A caster that stops reading neither holds the publisher nor loses its socket: past the
// queue's bound the oldest blocks waiting make room for the newest, each counted and logged,
// the write deadline waits for the closed window, and once the caster reads again it gets what
// the sockets held, then the newest blocks, in order.
TEST_F(NtripServerNodeTest, CasterThatStopsReadingKeepsItsSocketAndGetsTheNewestBlocksFirst) {
  LogCapture log;
  std::atomic<int> logins{0};
  std::atomic<bool> read_now{false};
  std::atomic<bool> drained{false};
  std::mutex mu;
  std::string received;
  ScriptedCaster caster([&](CasterConn& conn) {
    (void)conn.ReadHead();
    conn.Send("ICY 200 OK\r\n");
    logins++;
    if (!Eventually([&] { return read_now.load(); }, 120s)) return;
    while (!drained.load()) {
      const std::string piece = conn.ReadSome(100ms);
      std::lock_guard lock(mu);
      received += piece;
    }
    conn.WaitPeerClose(30s);
  });
  NtripTimeouts t = DefaultNtripTimeouts();
  NtripTimeouts shorter = t;
  shorter.write = 300ms;
  shorter.max_pending_write = 1 << 20;
  SetDefaultNtripTimeouts(shorter);
  Owner owner;
  sputils::SpBasePub pub("plg");
  const auto conf =
      Conf({{"conntype", "ntripserver"}, {"connstr", "ntrip://pw@" + caster.Addr() + "/MP"}});
  ASSERT_EQ(pub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  SetDefaultNtripTimeouts(t);
  // Blocks published before the node has read the answer would be counted lost for want of a
  // link: the row begins once the login is told.
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 2).size() == 1; }));
  auto node = NodeFor(caster.Addr());
  ASSERT_NE(node, nullptr);
  // Blocks numbered in their first bytes.
  const std::size_t kBlock = 64 * 1024;
  int published = 0;
  // The last block taken: one refused (-1) is counted "pub-full" as a dropped one is, which a
  // loaded machine brings when the socket's strand falls far behind the publisher.
  int last_taken = -1;
  const auto publish = [&] {
    std::string block(kBlock, 'u');
    const int n = published++;
    block.replace(0, 8, ostrel::Sprintf("%08d", n));
    const int r = pub.Pub("", 0, {ostrel::Value(ostrel::Bytes::Copy(block))});
    if (r == 1) last_taken = n;
    return r;
  };
  // Until the queue drops, and on for more than three write deadlines.
  std::optional<std::chrono::steady_clock::time_point> full_since;
  while (!full_since || std::chrono::steady_clock::now() - *full_since < 1s) {
    // Bursts fill the sockets' buffers (tens of MiB) soon, however slow the machine.
    for (int i = 0; i < 16; ++i)
      ASSERT_NE(publish(), 0);
    if (!full_since && DropCounts(node->GetStatus({})).second > 0)
      full_since = std::chrono::steady_clock::now();
    ASSERT_LT(published, 40000) << "a caster that reads nothing took every block";
    std::this_thread::sleep_for(2ms);
  }
  read_now = true;
  // Every block published and not dropped reaches the caster.
  std::uint64_t down = 0, full = 0;
  const bool whole = Eventually(
      [&] {
        std::tie(down, full) = DropCounts(node->GetStatus({}));
        std::lock_guard lock(mu);
        return received.size() == (published - full) * kBlock;
      },
      120s);
  drained = true;
  EXPECT_EQ(down, 0u);
  std::lock_guard lock(mu);
  ASSERT_TRUE(whole) << received.size() << " bytes of " << (published - full) * kBlock;
  std::vector<int> got;
  for (std::size_t at = 0; at < received.size(); at += kBlock)
    got.push_back(std::stoi(received.substr(at, 8)));
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  EXPECT_EQ(got.front(), 0);
  EXPECT_EQ(got.back(), last_taken);
  // Each burst of drops told as it began and with its count once the caster took blocks
  // again (a loaded machine may see the queue fill, drain and fill again before the sockets'
  // buffers are full).
  const std::string who = "[" + caster.Addr() + "/MP]";
  const std::string until = " blocks dropped for the peer until it took blocks again";
  int begun = 0, told = 0;
  std::uint64_t counted = 0;
  const auto settled = [&] {
    begun = log.Count(who + "dropping blocks for the peer: write queue full");
    told = 0;
    counted = 0;
    for (const std::string& line : log.Lines("")) {
      const std::size_t at = line.find(who), end = line.find(until);
      if (at == std::string::npos || end == std::string::npos) continue;
      ++told;
      counted += std::stoull(line.substr(at + who.size(), end - at - who.size()));
    }
    return begun > 0 && told == begun && counted == full;
  };
  EXPECT_TRUE(Eventually(settled))
      << begun << " begun, " << told << " told, " << counted << " of " << full << "\n"
      << log.Dump();
  EXPECT_EQ(logins.load(), 1);
  EXPECT_TRUE(owner.With("evt/notify", 3).empty());
  (void)pub.Close();
}

// "sent" is reported for what was written, never for what a hang-up discarded, and every block
// Pub took is either reported sent, pushed out of the full queue, or counted lost with the
// socket.
TEST_F(NtripServerNodeTest, OnlyWrittenBlocksAreReportedSentAndTheRestCountedLost) {
  std::atomic<bool> read_now{false};
  std::atomic<bool> drained{false};
  std::mutex mu;
  std::string received;
  ScriptedCaster caster([&](CasterConn& conn) {
    (void)conn.ReadHead();
    conn.Send("ICY 200 OK\r\n");
    if (!Eventually([&] { return read_now.load(); }, 60s)) return;
    for (std::string piece; !(piece = conn.ReadSome(20s)).empty();) {
      std::lock_guard lock(mu);
      received += piece;
    }
    drained = true;
  });
  NtripTimeouts t = DefaultNtripTimeouts();
  NtripTimeouts bounded = t;
  bounded.write = 60s;
  bounded.max_pending_write = 256 * 1024;
  SetDefaultNtripTimeouts(bounded);
  Owner owner;
  sputils::SpBasePub pub("plg");
  const auto conf =
      Conf({{"conntype", "ntripserver"}, {"connstr", "ntrip://pw@" + caster.Addr() + "/MP"}});
  ASSERT_EQ(pub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  SetDefaultNtripTimeouts(t);
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 2).size() == 1; }));
  auto node = NodeFor(caster.Addr());
  ASSERT_NE(node, nullptr);
  node->SetLoginInterval(60s);  // no new login while the test looks at the dropped one

  // Blocks numbered in their first bytes. Published faster than they are written, they fill
  // the bounded queue; the caster reads nothing until the end.
  const std::size_t kBlock = 64 * 1024;
  auto numbered = [&](int i) {
    std::string block(kBlock, 'b');
    block.replace(0, 8, ostrel::Sprintf("%08d", i));
    return ostrel::Value(ostrel::Bytes::Copy(block));
  };
  // The first one has room in the sockets' buffers: it is written and reported.
  ASSERT_EQ(pub.Pub("t", 0, {numbered(0)}), 1);
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notifyext", 9).size() == 1; }));
  // Rounds of one block more than the queue holds, until the sockets' buffers are full too:
  // each round then ends in drops of the oldest waiting with no write ended, however fast the
  // machine is, and the queue stays full up to the hang-up.
  const auto full_now = [&] { return DropCounts(node->GetStatus({})).second; };
  const std::size_t kRound = bounded.max_pending_write / kBlock + 1;
  int queued = 1;
  for (int still = 0; still < 100;) {
    ASSERT_LT(queued, 20000) << "a caster that reads nothing took every block";
    const std::size_t sent_before = owner.With("evt/notifyext", 9).size();
    const std::uint64_t full_before = full_now();
    // A block refused (-1) while the socket's strand is far behind is counted "pub-full", as
    // one pushed out is.
    for (std::size_t i = 0; i < kRound; ++i, ++queued)
      ASSERT_NE(pub.Pub("t", 0, {numbered(queued)}), 0);
    ASSERT_TRUE(Eventually([&] {
      return full_now() > full_before || owner.With("evt/notifyext", 9).size() > sent_before;
    }));
    still = owner.With("evt/notifyext", 9).size() > sent_before ? 0 : still + 1;
  }
  // A full queue drops blocks, not the socket; a hang-up drops what waits.
  EXPECT_TRUE(owner.With("evt/notify", 3).empty());
  node->RequestDis("test hang-up");
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 3).size() == 1; }));
  EXPECT_EQ(owner.With("evt/notify", 3)[0].Text(2), "test hang-up");
  EXPECT_EQ(pub.Pub("t", 0, {ostrel::Value("late")}), -1);
  read_now = true;
  // Everything reported sent reached the caster, in order; the block being written at the
  // hang-up may arrive, in part or whole, without a report.
  ASSERT_TRUE(Eventually([&] { return drained.load(); }));
  const auto sent = owner.With("evt/notifyext", 9);
  ASSERT_FALSE(sent.empty());
  const auto [down, full] = DropCounts(node->GetStatus({}));
  EXPECT_GT(full, 0u);
  // The late block and every one taken but neither reported sent nor pushed out of the queue:
  // what waited at the hang-up.
  EXPECT_GT(down, 1u);
  EXPECT_EQ(down + full, 1 + static_cast<std::uint64_t>(queued) - sent.size());
  std::lock_guard lock(mu);
  EXPECT_GE(received.size(), sent.size() * kBlock);
  EXPECT_LE(received.size(), (sent.size() + 1) * kBlock);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::string n = sent[i].Text(2).substr(0, 8);
    if (i > 0) {
      ASSERT_LT(sent[i - 1].Text(2).substr(0, 8), n);
    }
    ASSERT_EQ(received.substr(i * kBlock, 8), n);
  }
  (void)pub.Close();
}

TEST_F(NtripServerNodeTest, LogsInThroughASocksProxy) {
  const char* socks = std::getenv("PEX_SOCKS_ADDR");
  if (socks == nullptr || *socks == '\0') {
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true")
      FAIL() << "no SOCKS5 server";
    GTEST_SKIP() << "PEX_SOCKS_ADDR is not set (scripts/test-servers starts microsocks)";
  }
  SourceCaster caster;
  Owner owner;
  sputils::SpBasePub pub("plg");
  const auto conf = Conf({{"conntype", "ntripserver"},
                          {"connstr", "ntrip://pw@" + caster.caster.Addr() + "/MP"},
                          {"proxydial", socks}});
  ASSERT_EQ(pub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 2).size() == 1; }));
  ASSERT_EQ(pub.Pub("", 0, {ostrel::Value("through")}), 1);
  ASSERT_TRUE(Eventually([&] { return caster.Uploaded() == "through"; }));
  auto node = NodeFor(caster.caster.Addr());
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->GetConnString(), std::string(socks) + "," + caster.caster.Addr());
  (void)pub.Close();
}

TEST_F(NtripServerNodeTest, StatusShowsNoPassword) {
  SourceCaster caster;
  Owner owner;
  sputils::SpBasePub pub("plg");
  const auto conf = Conf(
      {{"conntype", "ntripserver"}, {"connstr", "ntrip://s3cret@" + caster.caster.Addr() + "/MP"}});
  ASSERT_EQ(pub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 2).size() == 1; }));
  const std::string status = pub.StatusText();
  EXPECT_EQ(status.find("s3cret"), std::string::npos) << status;
  EXPECT_NE(status.find(caster.caster.Addr() + ",["), std::string::npos) << status;
  EXPECT_NE(status.find("]认证成功:ICY 200 OK\r\n, req:SOURCE **** /MP\r\n"), std::string::npos)
      << status;
  (void)pub.Close();
}

TEST_F(NtripServerNodeTest, CloseWhileTheCasterIsUnreachable) {
  sputils::SpBasePub pub("plg");
  Owner owner;
  const auto conf =
      Conf({{"conntype", "ntripserver"},
            {"connstr", "ntrip://pw@127.0.0.1:" + std::to_string(testing::FreePort()) + "/MP"}});
  ASSERT_EQ(pub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  ASSERT_TRUE(Eventually([&] { return !owner.With("evt/notify", 4).empty(); }));
  EXPECT_EQ(pub.Pub("", 0, {ostrel::Value("nowhere")}), -1);
  auto node = NodeFor("127.0.0.1:");
  ASSERT_NE(node, nullptr);
  Owner after;
  node->Sub("t", "evt/notify", after.Fn());
  (void)pub.Close();  // the last reference: the node is closed in the background
  ASSERT_TRUE(Eventually([&] { return after.With("evt/notify", 8).size() == 1; }));
  EXPECT_EQ(after.With("evt/notify", 8)[0].Text(1), "innerHandleRecv");
  EXPECT_EQ(node->GetStatus({}), "服务已经关闭");
}

}  // namespace
}  // namespace sp::ntrip
