// The TCP server connection objects against loopback peers: the raw server's online limit,
// fan-out and status, the 0xF1 frames and their refusals, the 0xF2 sessions with their
// counters and receive time-out, and a slow peer among many.
#include "sp/natstcpserver/sp_tcp_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/binpack/binpack.h"
#include "ostrel/factory/factory.h"
#include "sp/mqttv5/mqttv5_client.h"
#include "sp/mqttv5/mqttv5_test_util.h"
#include "sp/mqttv5/recorder.h"
#include "sp/natstcpclient/tcp_peer.h"
#include "testutil/servers.h"
#include "testutil/threads.h"

namespace sp::natstcpserver {
namespace {

using tcptest::Dial;
using tcptest::Sock;
using namespace std::chrono_literals;

template <class T>
struct Started {
  explicit Started(const std::string& extra, ostrel::Clock* clock = nullptr) {
    port = tcptest::FreePort();
    const std::string key = "addr=127.0.0.1:" + std::to_string(port) + extra;
    if constexpr (std::is_same_v<T, SpBinPackStrTcpServer>) {
      obj = clock ? std::make_shared<T>(key, *clock) : std::make_shared<T>(key);
    } else {
      obj = std::make_shared<T>(key);
    }
    // Peers' hooks may still run as the test ends: the recorder lives as long as they can.
    ostrel::subpub::SubFunc fn = rec->Fn();
    const auto keep = [r = rec, fn](std::string_view id, std::string_view topic,
                                    const ostrel::Args& a) { return fn(id, topic, a); };
    // The fan-out topic is left out, so publications count the peers only.
    for (const char* filter : {"evt/#", "DATA", "a/b", "k", "bad"})
      obj->Sub("t", filter, keep);
  }
  void Start() {
    ASSERT_EQ(obj->CheckStart(), nullptr);
    ASSERT_TRUE(testutil::Eventually([&] { return !obj->Server()->ListenAddr().empty(); }));
  }
  ~Started() { (void)obj->Close(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  int port = 0;
  std::shared_ptr<testservers::Recorder> rec = std::make_shared<testservers::Recorder>();
  std::shared_ptr<T> obj;
};

std::string Frame(std::string_view key, std::string_view data) {
  ostrel::BytesBuilder b;
  EXPECT_EQ(ostrel::binpack::WriteBinPackStr(b, key, data), nullptr);
  const auto bytes = std::as_const(b).Bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(SpTcpServerFactory, RefusesAnythingButAMapAndSharesOneObjectPerKey) {
  Register();
  for (const char* type : {"sp.natstcpserver", "sp.binpack.tcps", "sp.binpackstr.tcps"}) {
    auto [v, err] = ostrel::factory::CreateInstance(type, ostrel::Value(5));
    EXPECT_EQ(ostrel::ErrText(err), "无效的参数");
  }
  auto get = [](std::string_view type, ostrel::StrMap conf) {
    auto [v, err] =
        ostrel::factory::CreateInstance(type, std::make_shared<ostrel::StrMap>(std::move(conf)));
    EXPECT_EQ(err, nullptr);
    return v.As<ostrel::ObjectInnerRef>();
  };
  auto a = get("sp.natstcpserver", {{"addr", ":1"}, {"maxonline", "2"}});
  auto b = get("sp.natstcpserver", {{"addr", ":1"}, {"maxonline", "2"}, {"debug", "1"}});
  auto c = get("sp.natstcpserver", {{"addr", ":1"}, {"maxonline", "3"}});
  auto d = get("sp.binpackstr.tcps", {{"addr", ":1"}, {"debug", "1"}});
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->GetObject(), b->GetObject());
  EXPECT_NE(a->GetObject(), c->GetObject());
  EXPECT_TRUE(std::dynamic_pointer_cast<SpBinPackStrTcpServer>(d->GetObject()));
  for (const auto& h : {a, b, c, d})
    h->Owner()->ReleaseRef(h);
}

TEST(SpTcpServer, OnlineLimitRefusesTheThirdPeerWithOnlyADisconnectedEvent) {
  Started<SpTcpServer> s("&maxonline=2");
  EXPECT_EQ(s.obj->Pub("x", 0, {ostrel::Value("early")}), -1);
  EXPECT_EQ(s.obj->GetStatus({}),
            "addr=" + s.Addr() + "&maxonline=2&copybuf=1,serv:NIL,ex:" + s.obj->Router().Status());
  s.Start();
  EXPECT_EQ(s.obj->Pub("x", 0, {ostrel::Value("nobody")}), 0);
  Sock p1 = Dial(s.port);
  ASSERT_TRUE(s.rec->WaitPrefix("evt/notify:2|1|"));
  Sock p2 = Dial(s.port);
  ASSERT_TRUE(s.rec->WaitPrefix("evt/notify:2|2|"));
  Sock p3 = Dial(s.port);
  EXPECT_TRUE(p3.WaitClosed());
  ASSERT_TRUE(s.rec->WaitPrefix("evt/notify:3|3|127.0.0.1:"));
  EXPECT_EQ(s.rec->CountPrefix("evt/notify:2|3|"), 0);
  EXPECT_EQ(s.obj->OnlineN(), 2);

  EXPECT_EQ(s.obj->Pub("ignored", 0, {ostrel::Value("to all")}), 2);
  EXPECT_EQ(s.obj->Pub("ignored", 0, {ostrel::Value(7)}), -1);
  EXPECT_EQ(p1.Read(6), "to all");
  EXPECT_EQ(p2.Read(6), "to all");
  ASSERT_TRUE(p2.Send("up"));
  EXPECT_TRUE(s.rec->Wait("DATA:0|up|2"));
  EXPECT_EQ(s.obj->GetStatus({}), "addr=" + s.Addr() + "&maxonline=2&copybuf=1,serv:[" + s.Addr() +
                                      "]侦听成功, n:2,ex:" + s.obj->Router().Status());

  ASSERT_EQ(s.obj->Close(), nullptr);
  EXPECT_TRUE(p1.WaitClosed());
  EXPECT_TRUE(p2.WaitClosed());
  EXPECT_TRUE(s.rec->WaitPrefix("evt/notify:3|2|"));
}

TEST(SpTcpServer, APublicationMadeInsideADeliveryReachesEverySessionAndTheOuterGoesOn) {
  Started<SpTcpServer> s("");
  s.Start();
  // Sessions are walked in byte order of ids: "a" publishes again from inside its delivery,
  // then "z" still gets the outer publication, each delivery holding its own bytes only.
  std::vector<std::string> seen;
  s.obj->Sub("a", kTopicDispAll, [&](std::string_view, std::string_view, const ostrel::Args& a) {
    seen.push_back("a:" + std::to_string(a.size()) + ":" + a.front().AsBytes().str());
    if (a.front().AsBytes().str() == "outer") {
      EXPECT_EQ(s.obj->Pub("", 0, {"inner"}), 2);
    }
    return true;
  });
  s.obj->Sub("z", kTopicDispAll, [&](std::string_view, std::string_view, const ostrel::Args& a) {
    seen.push_back("z:" + std::to_string(a.size()) + ":" +
                   (a.empty() ? "" : a.front().AsBytes().str()));
    return true;
  });
  EXPECT_EQ(s.obj->Pub("", 0, {"outer"}), 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1:outer", "a:1:inner", "z:1:inner", "z:1:outer"}));
}

TEST(SpTcpServer, NegativeOnlineLimitRefusesEveryPeer) {
  Started<SpTcpServer> s("&maxonline=-1");
  s.Start();
  Sock p = Dial(s.port);
  EXPECT_TRUE(p.WaitClosed());
  ASSERT_TRUE(s.rec->WaitPrefix("evt/notify:3|1|"));
  EXPECT_EQ(s.rec->CountPrefix("evt/notify:2|"), 0);
}

TEST(SpBinPackTcpServer, MessageIdsOfTheTopicAndTheirRefusals) {
  Started<SpBinPackTcpServer> s("");
  s.Start();
  Sock p = Dial(s.port);
  ASSERT_TRUE(s.rec->WaitPrefix("evt/notify:2|1|"));
  struct Case {
    std::string topic;
    std::size_t data;
    std::string error;
  };
  const Case cases[] = {
      {"abc", 1, "不合法的msgid:abc"},
      {"4096", 1, "不合法的msgid:4096"},
      {"-1", 1, "msgid must less than 4095"},
      {"7", 65536, "data size must less than 65535"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.obj->Pub(c.topic, 0, {ostrel::Value(std::string(c.data, 'd'))}), -1);
    EXPECT_TRUE(s.rec->Wait("evt/notify:7|" + c.error)) << c.topic;
  }
  EXPECT_EQ(s.obj->Pub("4095", 0, {ostrel::Value("0123456789")}), 1);
  const std::string frame = p.Read(18);
  ASSERT_EQ(frame.size(), 18u);
  EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0xF1);
  EXPECT_EQ(frame.substr(5, 10), "0123456789");
}

TEST(SpBinPackStrTcpServer, FramesOnTheirKeyCountersAndStatus) {
  Started<SpBinPackStrTcpServer> s("&debug=1");
  EXPECT_EQ(s.obj->GetStatus({}), "addr:, online:0, recv:0/0, errPack:0, msg:");
  s.Start();
  EXPECT_EQ(s.obj->Pub("k", 0, {ostrel::Value("x")}), -1);
  Sock p = Dial(s.port);
  ASSERT_TRUE(s.rec->WaitPrefix("evt/notify:2|1|"));
  std::string broken = Frame("bad", "zz");
  broken.back() = static_cast<char>(broken.back() ^ 0x55);
  // Garbage, a frame with a broken CRC, then a good frame split across writes.
  const std::string good = Frame("a/b", "xyz");
  const std::string stream = "garbage" + broken + good;
  ASSERT_TRUE(p.Send(stream.substr(0, 20)));
  ASSERT_TRUE(p.Send(stream.substr(20)));
  ASSERT_TRUE(s.rec->Wait("a/b:0|xyz|a/b"));
  EXPECT_EQ(s.obj->ErrPackN(), 1);
  EXPECT_EQ(s.rec->CountPrefix("bad:"), 0);
  EXPECT_EQ(s.obj->GetStatus({}), "addr:" + s.Addr() + ", online:1, recv:1/" +
                                      std::to_string(stream.size()) + ", errPack:1, msg:[a/b]l:3");
}

TEST(SpBinPackStrTcpServer, SilentPeersAreClosedAfterTheReceiveTimeOut) {
  ostrel::ManualClock clock;
  Started<SpBinPackStrTcpServer> s("&checkrecvtimeout=30", &clock);
  s.Start();
  Sock silent = Dial(s.port);
  ASSERT_TRUE(s.rec->WaitPrefix("evt/notify:2|1|"));
  Sock talker = Dial(s.port);
  ASSERT_TRUE(s.rec->WaitPrefix("evt/notify:2|2|"));
  const auto patrol = [&](std::chrono::seconds step) {
    clock.Advance(step);
    s.obj->CheckTimeOut(30s);
  };
  patrol(20s);
  const std::string f = Frame("k", "v");
  ASSERT_TRUE(talker.Send(f));
  ASSERT_TRUE(s.rec->Wait("k:0|v|k"));
  patrol(10s);  // 30 s of silence is not more than the limit
  EXPECT_EQ(s.obj->Server()->GetOnline(), 2);
  patrol(1s);
  EXPECT_TRUE(silent.WaitClosed());
  ASSERT_TRUE(s.rec->WaitPrefix("evt/notify:3|1|"));
  patrol(9s);
  ASSERT_TRUE(talker.Send(f));
  ASSERT_TRUE(s.rec->Wait("k:0|v|k", 2));
  patrol(20s);
  EXPECT_EQ(s.obj->Server()->GetOnline(), 1);
  EXPECT_EQ(s.rec->CountPrefix("evt/notify:3|2|"), 0);
}

// Byte i of the fan-out stream.
std::uint8_t StreamByte(std::size_t i) {
  return static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
}

TEST(SpTcpServer, ASlowPeerIsCutWhileAHundredOthersReceiveEveryByteInOrder) {
  constexpr int kReaders = 100;
  Started<SpTcpServer> s("");
  // Only the pending limit may cut a peer here, not a busy machine's deadlines.
  s.obj->CoreOptions().WriteDeadline = 60s;
  s.obj->CoreOptions().StaleLimit = 1h;
  s.Start();
  std::vector<Sock> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.push_back(Dial(s.port));
  Sock slow = Dial(s.port, 4096);
  ASSERT_TRUE(s.rec->WaitPrefix("evt/notify:2|", kReaders + 1));
  const std::string slow_id = std::to_string(kReaders + 1);

  std::vector<std::atomic<std::size_t>> got(kReaders);
  std::atomic<bool> bad{false}, stop{false};
  std::thread reader([&] {
    std::vector<pollfd> fds;
    for (const Sock& r : readers)
      fds.push_back({r.fd(), POLLIN, 0});
    std::vector<std::uint8_t> buf(65536);
    while (!stop) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (int i = 0; i < kReaders; ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        std::size_t at = got[i].load();
        for (ssize_t k = 0; k < n; ++k)
          if (buf[k] != StreamByte(at + k)) bad = true;
        got[i].store(at + n);
      }
    }
  });
  const auto min_got = [&] {
    std::size_t m = SIZE_MAX;
    for (const auto& g : got)
      m = std::min(m, g.load());
    return m;
  };
  std::size_t sent = 0;
  std::vector<std::uint8_t> chunk(4096);
  const auto cut = [&] { return s.rec->CountPrefix("evt/notify:3|" + slow_id + "|") > 0; };
  while (!cut() && sent < (256u << 20)) {
    // The readers are paced; the slow peer is not.
    ASSERT_TRUE(testutil::Eventually([&] { return sent - min_got() < (256u << 10); }));
    for (std::size_t k = 0; k < chunk.size(); ++k)
      chunk[k] = StreamByte(sent + k);
    EXPECT_GE(s.obj->Pub("", 0, {ostrel::Value(ostrel::Bytes::Copy(chunk))}), kReaders);
    sent += chunk.size();
  }
  EXPECT_TRUE(cut()) << "the slow peer was never cut";
  EXPECT_TRUE(testutil::Eventually([&] { return min_got() == sent; }));
  stop = true;
  reader.join();
  EXPECT_FALSE(bad) << "a reader got bytes out of order";
  EXPECT_EQ(s.obj->OnlineN(), kReaders);
  EXPECT_TRUE(slow.WaitClosed());
}

TEST(SpTcpServer, AnMqttMessageOverThePendingLimitReachesEveryRoverWhole) {
  std::string broker;
  PEX_SHARED_SERVER_OR_SKIP(broker, "PEX_MQTT_ADDR");
  static constexpr int kRovers = 5;
  Started<SpTcpServer> s("");
  s.Start();
  std::vector<Sock> rovers;
  for (int i = 0; i < kRovers; ++i)
    rovers.push_back(Dial(s.port));
  ASSERT_TRUE(s.rec->WaitPrefix("evt/notify:2|", kRovers));
  // An MQTT topic is the relay's source: each message goes to every rover.
  const std::string topic = mqttv5::Unique("big");
  testservers::Recorder events;
  mqttv5::MqttV5Client source(mqttv5::MqttKey(broker, mqttv5::Unique("bigsub")));
  source.Sub("s", "evt/notify", events.Fn());
  source.Sub("relay", topic,
             [o = s.obj](std::string_view, std::string_view, const ostrel::Args& a) {
               EXPECT_EQ(o->Pub("", 0, {a[1]}), kRovers);
               return true;
             });
  ASSERT_EQ(source.CheckStart(), nullptr);
  ASSERT_TRUE(events.Wait("evt/notify:6|" + topic + " sub succ"));
  mqttv5::MqttV5Client publisher(mqttv5::MqttKey(broker, mqttv5::Unique("bigpub")));
  ASSERT_EQ(publisher.CheckStart(), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] { return publisher.ConnectN() == 1; }));
  for (char fill : {'x', 'y'}) {
    const std::string big(600 << 10, fill);
    ASSERT_EQ(
        publisher.Pub(topic, 0, {ostrel::Value(ostrel::Bytes::Copy(ostrel::ByteView(big).span()))}),
        1);
    for (const Sock& r : rovers)
      EXPECT_EQ(r.Read(big.size()), big);
  }
  EXPECT_EQ(s.obj->OnlineN(), kRovers);
  EXPECT_EQ(s.rec->CountPrefix("evt/notify:3|"), 0);
}

}  // namespace
}  // namespace sp::natstcpserver
