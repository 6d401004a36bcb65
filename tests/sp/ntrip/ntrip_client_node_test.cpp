// The NTRIP client connection through the factory and the subscriber half: sharing, the
// settings that make the request and the posted sentence, the exchange, actions, events,
// the receive check, forced disconnects and the masked status.
#include "sp/ntrip/ntrip_client_node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "caster_fixture.h"
#include "goutils/gis/nmea.h"
#include "node_test_util.h"
#include "ostrel/factory/factory.h"
#include "sp/mqttv5/log_capture.h"
#include "sp/ntrip/exchange_buffer.h"
#include "sp/ntrip/ntrip_client.h"
#include "sp/ntrip/register.h"
#include "sp/sputils/sp_base_sub.h"
#include "testutil/threads.h"

namespace sp::ntrip {
namespace {

using namespace std::chrono_literals;
using testing::CasterConn;
using testing::Conf;
using testing::Owner;
using testing::ScriptedCaster;
using testservers::LogCapture;
using testutil::Eventually;

class NtripClientNodeTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterNtrip(); }
};

// The node behind an open subscriber half.
std::shared_ptr<NtripClientNode> NodeOf(const std::string& key) {
  std::shared_ptr<NtripClientNode> node;
  NtripClientStorage().Range(nullptr, nullptr, [&](const ostrel::ObjectRef& obj) {
    auto n = std::dynamic_pointer_cast<NtripClientNode>(obj);
    if (n && n->GetStatus({}).find(key) != std::string::npos) node = n;
    return !node;
  });
  return node;
}

int LiveNodes() {
  int n = 0;
  NtripClientStorage().Range(nullptr, nullptr, [&](const ostrel::ObjectRef&) {
    ++n;
    return true;
  });
  return n;
}

// A caster that accepts, records the request and the first line posted after the login,
// then stays.
struct LineCaster {
  LineCaster()
      : caster([this](CasterConn& conn) {
          caster.Record(conn.ReadHead());
          while (!answer.load())
            std::this_thread::sleep_for(1ms);
          conn.Send("ICY 200 OK\r\n");
          std::string line;
          while (line.find("\r\n") == std::string::npos) {
            std::string piece = conn.ReadSome(20s, 1);
            if (piece.empty()) break;
            line += piece;
          }
          {
            std::lock_guard lock(mu);
            lines.push_back(line);
          }
          conn.WaitPeerClose(30s);
        }) {}
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  // The login is answered once this is set; events of a login that ends before the
  // subscriber half has subscribed are not seen.
  std::atomic<bool> answer{true};
  ScriptedCaster caster;
};

TEST_F(NtripClientNodeTest, FactoryRefusesOtherArguments) {
  auto [v, err] =
      ostrel::factory::CreateInstance("sp.ntripclient", ostrel::Args{ostrel::Value("x")});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "无效的参数");
  for (const char* name : {"sp.ntripcli", "sp.ntripclt"}) {
    auto [h, e] =
        ostrel::factory::CreateInstance(name, ostrel::Args{ostrel::Value(ostrel::NewStrMap())});
    ASSERT_EQ(e, nullptr) << name;
    ASSERT_NE(h.As<ostrel::ObjectInnerRef>(), nullptr);
    EXPECT_EQ(h.As<ostrel::ObjectInnerRef>()->ReleaseRef(), 1);
  }
}

TEST_F(NtripClientNodeTest, EqualSettingsShareOneConnection) {
  const int before = LiveNodes();
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  Owner o1, o2, o3;
  sputils::SpBaseSub a("plgA"), b("plgB"), c("plgC");
  const auto conf = Conf({{"conntype", "ntripclient"}, {"connstr", "u:p@" + addr + "/MP"}});
  auto other = conf;
  other.Set("connrand", "2");
  ASSERT_EQ(a.ReloadConfMap(&conf, o1.Fn()), nullptr);
  ASSERT_EQ(b.ReloadConfMap(&conf, o2.Fn()), nullptr);
  ASSERT_EQ(c.ReloadConfMap(&other, o3.Fn()), nullptr);
  EXPECT_EQ(LiveNodes(), before + 2);
  (void)a.Close();  // each half gives its reference back
  (void)b.Close();
  (void)c.Close();
  EXPECT_TRUE(Eventually([&] { return LiveNodes() == before; }));
}

TEST_F(NtripClientNodeTest, ConnectionStringGivesMountPointAndSentence) {
  const std::string gga =
      "$GNGGA,000000,3030.00000000,N,11415.00000000,E,1,12,0.9,20.000,M,0,M,1.0,0129*5B";
  struct Case {
    std::vector<std::pair<std::string, std::string>> extra;
    std::string head_start;
    std::string body;  // of the posted sentence after its time
  };
  const std::string body = ",3030.00000000,N,11415.00000000,E,1,12,0.9,20.000,M,0,M,1.0,0129";
  const std::vector<Case> cases = {
      {{}, "GET /MP1 HTTP/1.0\r\n", body},
      {{{"mp", "MP9"}, {"nmea", "$GPGGA,1,2,3,4,5,6,7,8,9,10,11,12,13,14*00"}},
       "GET /MP9 HTTP/1.0\r\n",
       ",2,3,00004,5,6,7,8,9,10,11,12,13,14"},  // five characters before the longitude's point
      {{{"user", "v"}, {"pass", "w"}},
       "GET /MP1 HTTP/1.0\r\nUser-Agent: NTRIP Marrowdeck\r\nAuthorization: Basic djp3\r\n",
       body},
  };
  for (const Case& c : cases) {
    LineCaster caster;
    auto conf = Conf(
        {{"conntype", "ntripcli"}, {"connstr", "u:p@" + caster.caster.Addr() + "/MP1/" + gga}});
    for (const auto& [k, v] : c.extra)
      conf.Set(k, v);
    Owner owner;
    sputils::SpBaseSub sub("plg");
    ASSERT_EQ(sub.ReloadConfMap(&conf, owner.Fn()), nullptr);
    ASSERT_TRUE(Eventually([&] { return caster.Lines().size() == 1; }));
    EXPECT_TRUE(caster.caster.Heads()[0].starts_with(c.head_start)) << caster.caster.Heads()[0];
    const std::string line = caster.Lines()[0];
    goutils::gis::NMEA posted;
    ASSERT_EQ(posted.ParseText(line), 0) << line;
    EXPECT_TRUE(posted.CheckOK) << line;
    EXPECT_NE(posted.Fields[1], "000000");
    EXPECT_EQ(line.substr(line.find(',', 7), c.body.size()), c.body) << line;
    (void)sub.Close();
  }
}

TEST_F(NtripClientNodeTest, PositionSettingBuildsTheSentenceOncePerLogin) {
  LineCaster caster;
  const auto conf = Conf({{"conntype", "ntripclt"},
                          {"connstr", "u:p@" + caster.caster.Addr() + "/MP"},
                          {"blh", "30.5,114.25,20"}});
  Owner owner;
  sputils::SpBaseSub sub("plg");
  ASSERT_EQ(sub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  ASSERT_TRUE(Eventually([&] { return caster.Lines().size() == 1; }));
  const std::string line = caster.Lines()[0];
  EXPECT_TRUE(line.starts_with("$GNGGA,")) << line;
  EXPECT_NE(line.find(",3030.00000000,N,11415.00000000,E,1,12,0.9,20.000,M,0,M,1.0,0129*"),
            std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with("\r\n"));
  // interval 0: nothing more on this login; no event is published for the sentence. A real
  // wait: a repeat would come from the process's patrol loop, which ticks on the system clock.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(caster.Lines().size(), 1u);
  EXPECT_TRUE(owner.With("evt/notifyext", 9).empty());
  (void)sub.Close();
}

TEST_F(NtripClientNodeTest, ExchangeSubscriberDecidesWhatIsSent) {
  LineCaster caster;
  const auto conf = Conf({{"conntype", "ntripclient"},
                          {"connstr", "u:p@" + caster.caster.Addr() + "/MP"},
                          {"nmea", "$GNGGA,1,2,3,4,5,6,7,8,9,10,11,12,13,14*00"},
                          {"data", "fixed"}});
  Owner owner;
  owner.on_delivery = [](const testing::Delivery& d) {
    if (d.topic == "evt/exchange" && d.Code() == 10)
      d.args[2].As<ExchangeBuffer>()->Write("HELLO\r\n");
  };
  caster.answer = false;
  sputils::SpBaseSub sub("plg");
  ASSERT_EQ(sub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  caster.answer = true;
  ASSERT_TRUE(Eventually([&] { return caster.Lines().size() == 1; }));
  EXPECT_EQ(caster.Lines()[0], "HELLO\r\n");  // the CR LF is not doubled
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notifyext", 9).size() == 1; }));
  const auto sent = owner.With("evt/notifyext", 9)[0];
  EXPECT_EQ(sent.Text(1), "7");
  EXPECT_EQ(sent.Text(2), "HELLO\r\n");
  EXPECT_EQ(sent.Text(3), "nmea");
  const auto logins = owner.With("evt/notify", 2);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].Text(1), caster.caster.Addr());
  EXPECT_EQ(logins[0].Text(2), "msg=ICY 200 OK&addr=" + caster.caster.Addr());
  (void)sub.Close();
}

TEST_F(NtripClientNodeTest, ActionTextWaitsForTheNextLogin) {
  std::atomic<int> conns{0};
  LineCaster accepting;
  ScriptedCaster refusing([&](CasterConn& conn) {
    (void)conn.ReadHead();
    conns++;
    conn.Send("ERROR - Bad Password\r\n");
  });
  auto map = ostrel::NewStrMap();
  map->Set("connstr", "u:p@" + accepting.caster.Addr() + "/MP");
  auto [h, err] = CheckGetNtripClient({ostrel::Value(map)});
  ASSERT_EQ(err, nullptr);
  auto handle = h.As<ostrel::ObjectInnerRef>();
  auto node = std::dynamic_pointer_cast<NtripClientNode>(handle->GetObject());
  ASSERT_NE(node, nullptr);

  auto bad = node->ExecuteAction(0, {});
  EXPECT_EQ(ostrel::ErrText(bad.err), "非法的数据");
  bad = node->ExecuteAction(0, {ostrel::Value(3)});
  EXPECT_EQ(ostrel::ErrText(bad.err), "非法的数据");
  bad = node->ExecuteAction(1, {ostrel::Value("x=1")});
  EXPECT_EQ(ostrel::ErrText(bad.err), "无效数据, nmea/data");
  // Not logged in: kept for the post after the next login.
  EXPECT_EQ(node->ExecuteAction(1, {ostrel::Value("data=after%20auth")}).err, nullptr);
  ASSERT_EQ(handle->CheckStart(), nullptr);
  ASSERT_TRUE(Eventually([&] { return accepting.Lines().size() == 1; }));
  EXPECT_EQ(accepting.Lines()[0], "after auth\r\n");
  // Logged in: sent at once.
  EXPECT_EQ(node->ExecuteAction(7, {ostrel::Value("now")}).err, nullptr);
  EXPECT_EQ(handle->ReleaseRef(), 1);
}

// A caster that stops reading holds neither the caller of an action nor the node: the text
// waits in the socket's queue while a forced disconnect goes ahead, and once the socket is
// dropped the failed write is reported and its text kept for the next login.
TEST_F(NtripClientNodeTest, WriteToACasterThatStopsReadingHoldsNothing) {
  std::atomic<int> logins{0};
  ScriptedCaster caster([&](CasterConn& conn) {
    conn.ShrinkReceiveBuffer();
    (void)conn.ReadHead();
    conn.Send("ICY 200 OK\r\n");
    logins++;
    conn.HoldUnreadUntilPeerClose(60s);
  });
  const NtripTimeouts t = DefaultNtripTimeouts();
  NtripTimeouts slow = t;
  slow.write = 60s;  // the write stays pending for the whole test
  SetDefaultNtripTimeouts(slow);
  Owner owner;
  sputils::SpBaseSub sub("plg");
  const auto conf = Conf({{"conntype", "ntripclient"},
                          {"connstr", "u:p@" + caster.Addr() + "/MP"},
                          {"reconnectMinInterval", "100ms"}});
  ASSERT_EQ(sub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  SetDefaultNtripTimeouts(t);
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 2).size() == 1; }));
  auto node = NodeOf(caster.Addr());
  ASSERT_NE(node, nullptr);
  // More than the socket's buffers hold.
  const std::string text(16 * 1024 * 1024, 'g');
  const ostrel::Args action{ostrel::Value(text)};
  // The action returns while its write waits on the same connection: nothing of the write or
  // the link is told before. The limit only ends a call that hangs: the action copies 16 MiB a
  // few times, which takes seconds under ThreadSanitizer and far more on a crowded machine. A
  // call that waited for the write would return when the write gave up (slow.write), the link
  // cut.
  testing::CallWithin(120s, "an action to a caster that reads nothing",
                      [&] { EXPECT_EQ(node->ExecuteAction(0, action).err, nullptr); });
  EXPECT_TRUE(owner.With("evt/notify", 7).empty());
  EXPECT_TRUE(owner.With("evt/notify", 3).empty());
  testing::CallWithin(20s, "a forced disconnect while a write waits",
                      [&] { node->ForcedDisconnect(ostrel::Duration{0}); });
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 7).size() == 1; }));
  const auto failed = owner.With("evt/notify", 7)[0];
  EXPECT_EQ(failed.Text(1), std::to_string(text.size() + 2));
  EXPECT_EQ(failed.Text(3), "nmea");
  EXPECT_TRUE(owner.With("evt/notifyext", 9).empty());
  ASSERT_TRUE(Eventually([&] { return logins.load() == 2; }));
  (void)sub.Close();
}

TEST_F(NtripClientNodeTest, RefusalsAndDisconnectsAreEvents) {
  ScriptedCaster caster([](CasterConn& conn) {
    (void)conn.ReadHead();
    conn.Send("HTTP/1.0 401 Unauthorized\r\n");
  });
  Owner owner;
  sputils::SpBaseSub sub("plg");
  const auto conf = Conf({{"conntype", "ntripclient"},
                          {"connstr", "u:p@" + caster.Addr() + "/MP"},
                          {"reconnectMinInterval", "200ms"}});
  ASSERT_EQ(sub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 3).size() >= 2; }));
  const auto refused = owner.With("evt/notify", 4);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0].args[1].kind(), ostrel::Kind::Error);
  EXPECT_EQ(refused[0].Text(1), "HTTP/1.0 401 Unauthorized\r\n");
  const auto dis = owner.With("evt/notify", 3)[0];
  EXPECT_EQ(dis.Text(1), "");
  EXPECT_EQ(dis.Text(2), "HTTP/1.0 401 Unauthorized\r\n");
  auto node = NodeOf(caster.Addr());
  ASSERT_NE(node, nullptr);
  // Redials every 200 ms: the status shows each refusal until the next dial.
  EXPECT_TRUE(Eventually(
      [&] { return node->StatusText().find("]断线:HTTP/1.0 401") != std::string::npos; }));
  EXPECT_TRUE(owner.With("evt/notify", 5).empty());  // published before the half subscribed
  (void)sub.Close();
}

TEST_F(NtripClientNodeTest, DeadCasterIsOneLineInTheLog) {
  LogCapture log;
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  Owner owner;
  sputils::SpBaseSub sub("plg");
  const auto conf = Conf({{"conntype", "ntripclient"},
                          {"connstr", "u:secretpw@" + addr + "/MP"},
                          {"reconnectMinInterval", "100ms"}});
  ASSERT_EQ(sub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  ASSERT_TRUE(Eventually([&] { return owner.With("evt/notify", 4).size() >= 10; }));
  // This node's lines only: another test's node may still be closing.
  const auto lines = log.Lines("4|ntripclient|[u@" + addr + "/");
  ASSERT_EQ(lines.size(), 1u) << log.Dump();
  EXPECT_TRUE(lines[0].starts_with("MP]断开连接:")) << lines[0];
  EXPECT_EQ(log.Dump().find("secretpw"), std::string::npos) << log.Dump();
  (void)sub.Close();
}

// A reply cut short by the node's own close is no refusal: nothing is logged of it.
TEST_F(NtripClientNodeTest, ACloseDuringTheLoginLogsNothing) {
  LogCapture log;
  std::atomic<bool> asked{false};
  ScriptedCaster caster([&](CasterConn& conn) {
    (void)conn.ReadHead();
    asked = true;
    conn.WaitPeerClose(30s);
  });
  Owner owner;
  sputils::SpBaseSub sub("plg");
  const auto conf =
      Conf({{"conntype", "ntripclient"}, {"connstr", "u:p@" + caster.Addr() + "/MP"}});
  ASSERT_EQ(sub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  ASSERT_TRUE(Eventually([&] { return asked.load(); }));
  auto node = NodeOf(caster.Addr());
  ASSERT_NE(node, nullptr);
  testing::CloseWithin(*node);  // returns once the client's last calls are done
  EXPECT_TRUE(log.Lines("4|ntripclient|[u@" + caster.Addr() + "/").empty()) << log.Dump();
  (void)sub.Close();
}

// Accepted, lost, refused once, accepted again: four lines; the close adds none.
TEST_F(NtripClientNodeTest, ConnectionEventsReachTheLog) {
  LogCapture log;
  std::atomic<int> n{0};
  ScriptedCaster caster([&](CasterConn& conn) {
    (void)conn.ReadHead();
    switch (++n) {
      case 1:
        conn.Send("ICY 200 OK\r\n");
        break;
      case 2:
        conn.Send("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n");
        break;
      default:
        conn.Send("ICY 200 OK\r\n");
        conn.WaitPeerClose(30s);
    }
  });
  Owner owner;
  sputils::SpBaseSub sub("plg");
  const auto conf = Conf({{"conntype", "ntripclient"},
                          {"connstr", "u:secretpw@" + caster.Addr() + "/MP"},
                          {"reconnectMinInterval", "100ms"}});
  ASSERT_EQ(sub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  ASSERT_TRUE(Eventually([&] { return log.Lines("4|ntripclient|").size() >= 4; })) << log.Dump();
  auto node = NodeOf(caster.Addr());
  ASSERT_NE(node, nullptr);
  testing::CloseWithin(*node);
  const std::string at = "[u@" + caster.Addr() + "/MP]";
  const auto lines = log.Lines("4|ntripclient|");
  ASSERT_EQ(lines.size(), 4u) << log.Dump();
  EXPECT_EQ(lines[0], at + "连接成功, 连接次数:1");
  EXPECT_TRUE(lines[1].starts_with(at + "断开连接:接收数据出现异常:")) << lines[1];
  EXPECT_EQ(lines[2], at + "认证失败:HTTP/1.0 401 Unauthorized");
  EXPECT_EQ(lines[3], at + "连接成功, 连接次数:2, 失败次数:1");
  EXPECT_EQ(log.Dump().find("secretpw"), std::string::npos) << log.Dump();
  (void)sub.Close();
}

TEST_F(NtripClientNodeTest, IntervalSettings) {
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  const std::pair<const char*, ostrel::Duration> cases[] = {{"50ms", ostrel::kSecond},
                                                            {"0", 5 * ostrel::kSecond},
                                                            {"soon", 5 * ostrel::kSecond},
                                                            {"2m", 2 * ostrel::kMinute},
                                                            {"", 5 * ostrel::kSecond}};
  for (auto [text, want] : cases) {
    auto conf =
        Conf({{"conntype", "ntripclient"}, {"connstr", "u:p@" + addr + "/MP"}, {"connrand", text}});
    if (*text) conf.Set("reconnectMinInterval", text);
    Owner owner;
    sputils::SpBaseSub sub("plg");
    ASSERT_EQ(sub.ReloadConfMap(&conf, owner.Fn()), nullptr);
    std::shared_ptr<NtripClientNode> node;
    NtripClientStorage().Range(nullptr, nullptr, [&](const ostrel::ObjectRef& obj) {
      auto n = std::dynamic_pointer_cast<NtripClientNode>(obj);
      if (n && n->GetStatus({}).find(std::string("connrand=") + text + "&") != std::string::npos)
        node = n;
      return !node;
    });
    ASSERT_NE(node, nullptr) << text;
    EXPECT_EQ(node->Engine()->ReconnectMinInterval(), want) << text;
    (void)sub.Close();
  }
}

TEST_F(NtripClientNodeTest, ForcedDisconnectHoldsTheNextDial) {
  std::atomic<int> logins{0};
  ScriptedCaster caster([&](CasterConn& conn) {
    (void)conn.ReadHead();
    conn.Send("ICY 200 OK\r\n");
    logins++;
    conn.WaitPeerClose(30s);
  });
  Owner owner;
  sputils::SpBaseSub sub("plg");
  const auto conf = Conf({{"conntype", "ntripclient"},
                          {"connstr", "u:p@" + caster.Addr() + "/MP"},
                          {"reconnectMinInterval", "100ms"}});
  ASSERT_EQ(sub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  ASSERT_TRUE(Eventually([&] { return logins.load() == 1; }));
  auto node = NodeOf(caster.Addr());
  ASSERT_NE(node, nullptr);
  const auto forced = std::chrono::steady_clock::now();
  node->ForcedDisconnect(1500ms);
  ASSERT_TRUE(Eventually([&] { return logins.load() == 2; }));
  EXPECT_GE(caster.AcceptTimes()[1] - forced, 1400ms);
  ASSERT_FALSE(owner.With("evt/notify", 3).empty());
  EXPECT_EQ(owner.With("evt/notify", 3)[0].Text(2), "请求断线");
  (void)sub.Close();
}

TEST_F(NtripClientNodeTest, SilentCasterIsDroppedAndDialledAgain) {
  std::atomic<int> logins{0};
  ScriptedCaster caster([&](CasterConn& conn) {
    (void)conn.ReadHead();
    conn.Send("ICY 200 OK\r\n");
    logins++;
    conn.WaitPeerClose(30s);
  });
  Owner owner;
  sputils::SpBaseSub sub("plg");
  const auto conf = Conf({{"conntype", "ntripclient"},
                          {"connstr", "u:p@" + caster.Addr() + "/MP"},
                          {"checkrecvtimeout", "1"},
                          {"reconnectMinInterval", "100ms"}});
  ASSERT_EQ(sub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  // The periodic check finds it silent for over a second.
  ASSERT_TRUE(Eventually([&] { return logins.load() >= 2; }));
  ASSERT_FALSE(owner.With("evt/notify", 3).empty());
  EXPECT_EQ(owner.With("evt/notify", 3)[0].Text(2), "超时未收到数据, 请求断线");
  (void)sub.Close();
}

TEST_F(NtripClientNodeTest, CasterThatSendsIsNotDropped) {
  std::atomic<bool> stop{false};
  ScriptedCaster caster([&](CasterConn& conn) {
    (void)conn.ReadHead();
    conn.Send("ICY 200 OK\r\n");
    while (!stop && conn.Send("\xD3\x00\x00\x47\xEA\x4B"))
      std::this_thread::sleep_for(20ms);
  });
  Owner owner;
  sputils::SpBaseSub sub("plg");
  const auto conf = Conf({{"conntype", "ntripclient"},
                          {"connstr", "u:p@" + caster.Addr() + "/MP"},
                          {"checkrecvtimeout", "1"}});
  ASSERT_EQ(sub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  ASSERT_TRUE(Eventually([&] { return owner.Data().size() > 60; }));
  auto node = NodeOf(caster.Addr());
  ASSERT_NE(node, nullptr);
  for (int i = 0; i < 3; ++i) {
    // A real wait: the node measures silence on the system clock, so a check that ignored
    // what arrived would find over a second of it by the second round.
    std::this_thread::sleep_for(600ms);
    // Each check right after a fresh block: a loaded machine that held the caster back
    // would otherwise make the stream silent in earnest.
    const std::size_t seen = owner.Data().size();
    ASSERT_TRUE(Eventually([&] { return owner.Data().size() > seen; }));
    node->CheckRecvTimeout();
  }
  EXPECT_TRUE(owner.With("evt/notify", 3).empty());
  EXPECT_EQ(caster.Accepted(), 1);
  stop = true;
  (void)sub.Close();
}

TEST_F(NtripClientNodeTest, StatusMasksPasswords) {
  const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
  Owner owner;
  sputils::SpBaseSub sub("plg");
  const auto conf = Conf({{"conntype", "ntripclient"},
                          {"connstr", "u:secret1@" + addr + "/MP"},
                          {"user", "v"},
                          {"pass", "secret2"}});
  ASSERT_EQ(sub.ReloadConfMap(&conf, owner.Fn()), nullptr);
  const std::string status = sub.GetStatus();
  EXPECT_EQ(status.find("secret"), std::string::npos) << status;
  EXPECT_NE(status.find("connstr=u:****@" + addr + "/MP"), std::string::npos) << status;
  EXPECT_NE(status.find("pass=****"), std::string::npos) << status;
  EXPECT_NE(status.find(",ex:subtopic-n:"), std::string::npos) << status;
  (void)sub.Close();
}

}  // namespace
}  // namespace sp::ntrip
