// The MQTT v5 connection's publishing and its connection: publications queued without
// waiting for a broker that does not answer, refused ones counted, logged and returned, a
// burst past the broker's window arriving whole, Nagle's algorithm off on the client's own
// socket only, the handshake right after the connect, both halves back soon after a broker
// outage with the loss and the return logged, and every change of the broker subscription table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/clock.h"
#include "ostrel/format.h"
#include "ostrel/numconv.h"
#include "sp/mqttv5/fixture_broker.h"
#include "sp/mqttv5/log_capture.h"
#include "sp/mqttv5/mqttv5_client.h"
#include "sp/mqttv5/mqttv5_state.h"
#include "sp/mqttv5/mqttv5_test_util.h"
#include "sp/mqttv5/recorder.h"
#include "testutil/files.h"
#include "testutil/servers.h"
#include "testutil/threads.h"

namespace sp::mqttv5 {
namespace {

using ostrel::Value;
using testservers::FixtureBroker;
using testservers::kConnack;
using testservers::LogCapture;
using testservers::ReadableWithin;
using testservers::Recorder;
using testutil::PrivateServer;

// Accepts one client and answers its CONNECT, then reads everything and answers nothing
// more: no publication is ever acknowledged.
void ServeConnackOnly(FixtureBroker& b) {
  const int fd = b.Accept();
  if (fd < 0) return;
  bool answered = false;
  char buf[4096];
  while (!b.Stopping()) {
    if (!ReadableWithin(fd, 100)) continue;
    if (::read(fd, buf, sizeof(buf)) <= 0) break;
    if (!answered) answered = ::write(fd, kConnack, sizeof(kConnack)) == sizeof(kConnack);
  }
  ::close(fd);
}

// Answers each CONNECT, drops the connection 200 ms later (the client dials again at once)
// and notes how long after the TCP connect each CONNECT came.
class HandshakeTimes {
 public:
  void Serve(FixtureBroker& b) {
    for (int fd; (fd = b.Accept()) >= 0; ::close(fd)) {
      const auto accepted = std::chrono::steady_clock::now();
      char buf[4096];
      while (!b.Stopping() && !ReadableWithin(fd, 100)) {
      }
      if (b.Stopping() || ::read(fd, buf, sizeof(buf)) <= 0) continue;
      {
        std::lock_guard lock(mu_);
        waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - accepted));
      }
      (void)::write(fd, kConnack, sizeof(kConnack));
      (void)ReadableWithin(fd, 200);  // the client's next bytes, if any, are not looked at
    }
  }
  std::vector<std::chrono::milliseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// The library's receive thread looks whether a dial's TCP connect is done only when its wait
// for input ends, a second at most: the connection sees to it that the CONNECT follows the
// connect at once, on every dial, not a second later.
TEST(MqttV5Publish, TheHandshakeFollowsTheConnectAtOnce) {
  HandshakeTimes times;
  FixtureBroker broker([&](FixtureBroker& b) { times.Serve(b); });
  ASSERT_TRUE(broker.Ok());
  MqttV5Client conn(MqttKey(broker.Addr(), Unique("handshake")));
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(
      testutil::Eventually([&] { return times.Waits().size() >= 5; }, std::chrono::seconds(60)));
  (void)conn.Close();  // never fails
  std::vector<std::chrono::milliseconds> waits = times.Waits();
  std::string all;
  for (auto w : waits)
    all += " " + std::to_string(w.count());
  std::sort(waits.begin(), waits.end());
  // Half the library's cycle: a dial that waits for the cycle takes nearly all of it, and
  // one taken up at once takes a few ms, so even a crowded machine leaves the median of
  // five far from this bound.
  EXPECT_LT(waits[waits.size() / 2], std::chrono::milliseconds(500)) << "ms:" << all;
}

// The broker takes blocks and answers none: the queue fills behind the window and then refuses
// at once; nothing is counted lost while the link lives, as an answer may still come, and the
// close counts every block it takes along, once.
TEST(MqttV5Publish, AQueueFullOfUnansweredBlocksRefusesAtOnce) {
  FixtureBroker broker(ServeConnackOnly);
  ASSERT_TRUE(broker.Ok());
  MqttV5Options o;
  o.pub_queue = 4;
  o.pub_deadline = 500 * ostrel::kMillisecond;
  o.disconnect_deadline = 1 * ostrel::kSecond;
  Recorder r;  // outlives the connection, which may still deliver while it goes
  MqttV5Client conn(MqttKey(broker.Addr(), Unique("silent")), o);
  conn.Sub("s", "evt/notifyext", r.Fn());
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] { return conn.ConnectN() == 1; }));

  // The publisher takes what is queued and waits for answers that never come; the queue
  // fills behind it and then refuses, each call returning without waiting for the broker.
  int queued = 0;
  while (conn.PubDropped() == 0) {
    if (conn.Pub("t", 0, {Value("x")}) == 1) ++queued;
    ASSERT_LE(queued, static_cast<int>(kMqttPubWindow + o.pub_queue)) << "nothing was refused";
  }
  EXPECT_GE(queued, static_cast<int>(o.pub_queue));
  auto [n, err] = conn.PubMqtt("t", 1, 0, ostrel::Bytes::Copy("y"));
  EXPECT_EQ(n, -1);
  std::uint64_t gave_up = 0;
  if (ostrel::ErrText(err) != "mqtt publish: queue full") {
    // The publisher had taken blocks from the queue meanwhile: this one found room and was
    // handed over, and its caller gave up waiting for the answer. The block fails once: as
    // timed out when its deadline is swept, or with the connection if that comes first.
    EXPECT_EQ(ostrel::ErrText(err), "mqtt publish: no answer in time");
    gave_up = 1;
  }
  const std::uint64_t swept = conn.PubFailed();
  EXPECT_LE(swept, gave_up);
  EXPECT_THAT(conn.GetStatus({}), ::testing::EndsWith(ostrel::Sprintf(
                                      ",pub-refused:0,pub-timeout:%d,pub-error:0,pub-full:%d",
                                      swept, conn.PubDropped())));

  // Under way or queued, each block fails with the connection; none is reported as sent.
  EXPECT_EQ(conn.Close(), nullptr);
  const std::uint64_t failed = static_cast<std::uint64_t>(queued) + gave_up;
  ASSERT_TRUE(testutil::Eventually([&] { return conn.PubFailed() == failed; }))
      << conn.PubFailed() << " of " << failed;
  EXPECT_EQ(r.CountPrefix("evt/notifyext:9|"), 0);
  const std::string status = conn.GetStatus({});
  EXPECT_THAT(status, ::testing::AnyOf(::testing::EndsWith(ostrel::Sprintf(
                                           ",pub-refused:0,pub-timeout:0,pub-error:%d,pub-full:%d",
                                           failed, conn.PubDropped())),
                                       ::testing::EndsWith(ostrel::Sprintf(
                                           ",pub-refused:0,pub-timeout:%d,pub-error:%d,pub-full:%d",
                                           gave_up, queued, conn.PubDropped()))));
}

// A broker whose access list refuses a topic: the refusals are counted on the status text,
// logged with the broker's reason once as they begin and once with their count when the broker
// takes a publication again, and returned by PubMqtt, which waits for the outcome.
TEST(MqttV5Publish, RefusedPublicationsAreCountedLoggedAndReturned) {
  testutil::TempFolder dir("mqttacl");
  PrivateServer broker(PrivateServer::Kind::kMosquitto, dir.Dir().string());
  {
    std::ofstream(dir.Dir() / "acl") << "topic readwrite ok/#\n";
    std::ofstream(dir.Dir() / "mosquitto.conf", std::ios::app)
        << "acl_file " << (dir.Dir() / "acl").string() << "\n";
    // Started as root, the broker reads the list as its own user.
    std::filesystem::permissions(dir.Dir(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::permissions(dir.Dir() / "acl", std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
  }
  ASSERT_TRUE(broker.Start());
  LogCapture log;
  Recorder r;  // outlives the connection, which may still deliver while it goes
  MqttV5Client conn(MqttKey(broker.Addr(), Unique("acl")));
  conn.Sub("s", "evt/notifyext", r.Fn());
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] { return conn.ConnectN() == 1; }));
  const std::string refused = "mqtt publish no/a: reason code 135 (Not authorized)";
  const std::string line = "5|mqtt|[" + broker.Addr() + "]发布失败:";

  auto [n, err] = conn.PubMqtt("no/a", 1, 0, ostrel::Bytes::Copy("x"));
  EXPECT_EQ(n, -1);
  EXPECT_EQ(ostrel::ErrText(err), refused);
  EXPECT_EQ(log.Lines(line), std::vector<std::string>{refused}) << log.Dump();
  // Pub cannot wait for the broker: it returns once the block is queued.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(conn.Pub("no/b", 0, {Value("x")}), 1);
  // A failure is logged (the first of a burst only) before it is counted.
  ASSERT_TRUE(testutil::Eventually([&] { return conn.PubFailed() == 4; }));
  EXPECT_EQ(conn.PubMqtt("no/c", 1, 0, ostrel::Bytes::Copy("x")).value, -1);
  EXPECT_THAT(log.Lines(line), ::testing::ElementsAre(refused)) << log.Dump();

  // A topic the broker takes, though nobody subscribes to it (PUBACK reason code 16): the
  // burst of refusals is told with its count.
  auto ok = conn.PubMqtt("ok/a", 1, 0, ostrel::Bytes::Copy("y"));
  EXPECT_EQ(ok.value, 1);
  EXPECT_EQ(ok.err, nullptr) << ostrel::ErrText(ok.err);
  EXPECT_TRUE(r.Wait("evt/notifyext:9|1|y|ok/a"));
  EXPECT_EQ(r.CountPrefix("evt/notifyext:9|"), 1);
  EXPECT_THAT(conn.GetStatus({}), ::testing::EndsWith(",pub-refused:5,pub-timeout:0,pub-error:0"));
  const std::string count = "5 lost in all until the broker answered again";
  ASSERT_TRUE(log.Wait(count)) << log.Dump();
  EXPECT_THAT(log.Lines(line), ::testing::ElementsAre(refused, count));
}

// Where no answer can come while it waits (a message handler, on the client library's
// thread; a [9] subscriber, on the connection's publisher), PubMqtt returns once the block is
// queued.
TEST(MqttV5Publish, PubMqttOnTheConnectionsOwnThreadsDoesNotWait) {
  std::string addr;
  PEX_SHARED_SERVER_OR_SKIP(addr, "PEX_MQTT_ADDR");
  const std::string base = Unique("own");
  Recorder r;  // outlives the connection, which may still deliver while it goes
  std::atomic<int> from_handler{0}, from_sent{0};
  MqttV5Client conn(MqttKey(addr, base));
  conn.Sub("s", "evt/notify", r.Fn());
  conn.Sub("s", base + "/out", r.Fn());
  conn.Sub("s", base + "/in", [&](std::string_view, std::string_view, const ostrel::Args&) {
    from_handler = conn.PubMqtt(base + "/out", 1, 0, ostrel::Bytes::Copy("h")).value;
    return true;
  });
  conn.Sub("s", "evt/notifyext", [&](std::string_view, std::string_view, const ostrel::Args& a) {
    if (a.size() == 4 && ostrel::ToString(a[3]) == base + "/go" && from_sent.load() == 0)
      from_sent = conn.PubMqtt(base + "/out", 1, 0, ostrel::Bytes::Copy("s")).value;
    return true;
  });
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(r.Wait("evt/notify:6|" + base + "/in sub succ"));
  ASSERT_TRUE(r.Wait("evt/notify:6|" + base + "/out sub succ"));
  EXPECT_EQ(conn.Pub(base + "/go", 0, {Value("g")}), 1);
  EXPECT_EQ(conn.Pub(base + "/in", 0, {Value("i")}), 1);
  ASSERT_TRUE(testutil::Eventually([&] { return from_handler != 0 && from_sent != 0; }));
  EXPECT_EQ(from_handler.load(), 1);
  EXPECT_EQ(from_sent.load(), 1);
  EXPECT_TRUE(r.Wait(base + "/out:0|h|" + base + "/out"));
  EXPECT_TRUE(r.Wait(base + "/out:0|s|" + base + "/out"));
}

// A burst far larger than the broker's window of unanswered publications (mosquitto: 20)
// and than the client library's own buffer (100): every block arrives, each answered once.
TEST(MqttV5Publish, ABurstLargerThanTheBrokersWindowArrivesWhole) {
  testutil::TempFolder dir("mqttburst");
  PrivateServer broker(PrivateServer::Kind::kMosquitto, dir.Dir().string());
  ASSERT_TRUE(broker.Start());
  constexpr int kBlocks = 3000;
  std::atomic<int> arrived{0}, answered{0};
  auto count = [](std::atomic<int>& n) {
    return [&n](std::string_view, std::string_view, const ostrel::Args&) {
      n.fetch_add(1);
      return true;
    };
  };
  Recorder r;
  MqttV5Client sub(MqttKey(broker.Addr(), Unique("burstsub")));
  sub.Sub("s", "evt/notify", r.Fn());
  sub.Sub("s", "burst/t", count(arrived));
  ASSERT_EQ(sub.CheckStart(), nullptr);
  ASSERT_TRUE(r.Wait("evt/notify:6|burst/t sub succ"));
  MqttV5Options o;
  o.pub_queue = kBlocks;  // the whole burst is taken: nothing may go missing
  MqttV5Client pub(MqttKey(broker.Addr(), Unique("burstpub")), o);
  pub.Sub("p", "evt/notifyext", count(answered));
  ASSERT_EQ(pub.CheckStart(), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] { return pub.ConnectN() == 1; }));

  for (int i = 0; i < kBlocks; ++i)
    ASSERT_EQ(pub.Pub("burst/t", 0, {Value(ostrel::Sprintf("%d", i))}), 1) << i;
  EXPECT_TRUE(testutil::Eventually([&] {
    return answered.load() + static_cast<int>(pub.PubFailed()) == kBlocks;
  })) << "answered "
      << answered.load() << ", failed " << pub.PubFailed();
  EXPECT_EQ(pub.PubFailed(), 0u);
  EXPECT_TRUE(testutil::Eventually([&] { return arrived.load() == kBlocks; }))
      << "arrived " << arrived.load();
}

// TCP sockets of this process whose peer is the loopback port.
std::vector<int> SocketsTowards(int port) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = static_cast<int>(ostrel::StrToIntDef(e.path().filename().string(), -1));
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) out.push_back(fd);
  }
  return out;
}

int NoDelay(int fd) {
  int on = -1;
  socklen_t len = sizeof(on);
  (void)::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len);
  return on;
}

TEST(MqttV5Publish, OnlyTheClientsOwnSocketLosesNagle) {
  testutil::TempFolder dir("mqttnagle");
  PrivateServer broker(PrivateServer::Kind::kMosquitto, dir.Dir().string());
  ASSERT_TRUE(broker.Start());
  // Another connection of the process to the same port, made before and after the client's.
  auto dial = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in addr = testutil::servers_detail::Loopback(broker.Port());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  };
  const int before = dial();
  MqttV5Client conn(MqttKey(broker.Addr(), Unique("nagle")));
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] { return conn.ConnectN() == 1; }));
  const int after = dial();

  std::vector<int> clients;
  for (int fd : SocketsTowards(broker.Port()))
    if (fd != before && fd != after) clients.push_back(fd);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(NoDelay(clients[0]), 1);
  EXPECT_EQ(NoDelay(before), 0);
  EXPECT_EQ(NoDelay(after), 0);
  ::close(before);
  ::close(after);
}

TEST(MqttV5Publish, BothHalvesAreBackSoonAfterAnOutageAndSaySo) {
  testutil::TempFolder dir("mqttoutage");
  PrivateServer broker(PrivateServer::Kind::kMosquitto, dir.Dir().string());
  ASSERT_TRUE(broker.Start());
  LogCapture log;
  Recorder r;
  // The defaults: what a running process uses.
  MqttV5Client sub(MqttKey(broker.Addr(), Unique("outsub")));
  MqttV5Client pub(MqttKey(broker.Addr(), Unique("outpub")));
  sub.Sub("s", "evt/notify", r.Fn());
  sub.Sub("s", "o/t", r.Fn());
  ASSERT_EQ(sub.CheckStart(), nullptr);
  ASSERT_EQ(pub.CheckStart(), nullptr);
  ASSERT_TRUE(r.Wait("evt/notify:6|o/t sub succ"));
  ASSERT_TRUE(testutil::Eventually([&] { return pub.ConnectN() == 1; }));
  const std::string up = "[" + broker.Addr() + "]连接成功, 连接次数:";
  EXPECT_TRUE(log.Wait("4|mqtt|" + up + "1", 2)) << log.Dump();

  broker.Stop();
  ASSERT_TRUE(log.Wait("4|mqtt|[" + broker.Addr() + "]断开连接:", 2)) << log.Dump();
  // A real outage: long enough for a back-off that doubles to outgrow a few seconds.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  ASSERT_TRUE(broker.Start());

  // Both halves redial within their bound; a publication after the return arrives.
  bool arrived = false;
  testutil::Eventually(
      [&] {
        (void)pub.Pub("o/t", 0, {Value("back")});  // -1 until the publisher is back
        arrived = r.Count("o/t:0|back|o/t") > 0;
        return arrived;
      },
      std::chrono::seconds(6));
  EXPECT_TRUE(arrived) << r.Dump();
  EXPECT_TRUE(log.Wait("4|mqtt|" + up + "2", 2)) << log.Dump();
  // One loss line per half for the whole outage, however many dials failed.
  EXPECT_EQ(log.Count("4|mqtt|[" + broker.Addr() + "]断开连接:"), 2) << log.Dump();
}

// Every event on every state of a filter's entry, from the table's first state.
TEST(MqttV5SubTable, EveryTransition) {
  enum class Ev { kSub, kUnsub, kSubscribed, kUnsubscribed, kUp };
  struct Case {
    const char* name;
    std::vector<Ev> before;  // brings the entry into its state
    Ev event;
    std::optional<SubState> state;  // after the event; none: no entry
    std::uint8_t qos;
    bool reported;  // the event's answer names the filter
  };
  using S = SubState;
  const Case cases[] = {
      {"no entry, sub", {}, Ev::kSub, S::kToSubscribe, 1, false},
      {"no entry, unsub", {}, Ev::kUnsub, S::kToUnsubscribe, 0, false},
      {"no entry, subscribed", {}, Ev::kSubscribed, S::kToUnsubscribe, 0, false},
      {"no entry, unsubscribed", {}, Ev::kUnsubscribed, std::nullopt, 0, false},
      {"no entry, up", {}, Ev::kUp, std::nullopt, 0, false},
      {"1, sub", {Ev::kSub}, Ev::kSub, S::kToSubscribe, 1, false},
      {"1, unsub", {Ev::kSub}, Ev::kUnsub, S::kToUnsubscribe, 0, false},
      {"1, subscribed", {Ev::kSub}, Ev::kSubscribed, S::kSubscribed, 1, true},
      {"1, unsubscribed", {Ev::kSub}, Ev::kUnsubscribed, S::kToSubscribe, 1, false},
      {"1, up", {Ev::kSub}, Ev::kUp, S::kToSubscribe, 1, false},
      {"0, sub", {Ev::kSub, Ev::kSubscribed}, Ev::kSub, S::kToSubscribe, 1, false},
      {"0, unsub", {Ev::kSub, Ev::kSubscribed}, Ev::kUnsub, S::kToUnsubscribe, 0, false},
      {"0, subscribed", {Ev::kSub, Ev::kSubscribed}, Ev::kSubscribed, S::kSubscribed, 1, false},
      {"0, unsubscribed",
       {Ev::kSub, Ev::kSubscribed},
       Ev::kUnsubscribed,
       S::kToSubscribe,
       1,
       false},
      {"0, up", {Ev::kSub, Ev::kSubscribed}, Ev::kUp, S::kToSubscribe, 1, false},
      {"2, sub", {Ev::kUnsub}, Ev::kSub, S::kToSubscribe, 1, false},
      {"2, unsub", {Ev::kUnsub}, Ev::kUnsub, S::kToUnsubscribe, 0, false},
      {"2, subscribed", {Ev::kUnsub}, Ev::kSubscribed, S::kToUnsubscribe, 0, false},
      {"2, unsubscribed", {Ev::kUnsub}, Ev::kUnsubscribed, std::nullopt, 0, true},
      {"2, up", {Ev::kUnsub}, Ev::kUp, std::nullopt, 0, false},
  };
  const std::string topic = "a/+";
  const MqttTopicQos requested[] = {{topic, 1}};
  const std::string names[] = {topic};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubTable table;
    std::vector<std::string> answer;
    auto apply = [&](Ev e) {
      answer.clear();
      switch (e) {
        case Ev::kSub:
          table.LocalSub(topic);
          break;
        case Ev::kUnsub:
          table.LocalUnsub(topic);
          break;
        case Ev::kSubscribed:
          answer = table.Subscribed(requested);
          break;
        case Ev::kUnsubscribed:
          answer = table.Unsubscribed(names);
          break;
        case Ev::kUp:
          table.ConnectionUp();
          break;
      }
    };
    for (Ev e : c.before)
      apply(e);
    apply(c.event);
    const std::optional<SubOption> entry = table.Find(topic);
    ASSERT_EQ(entry.has_value(), c.state.has_value());
    if (entry) {
      EXPECT_EQ(entry->state, *c.state);
      EXPECT_EQ(entry->qos, c.qos);
    }
    EXPECT_EQ(answer.size(), c.reported ? 1u : 0u);
  }
}

// A local unsubscription meets a new session while the broker's subscribe is on its way:
// the new session forgets the entry, and the subscribe's success must leave the broker
// subscription to be ended rather than forgotten.
TEST(MqttV5SubTable, ASubscribeAnsweredAfterTheEntryWentIsUndone) {
  SubTable table;
  table.LocalSub("x");
  std::vector<MqttTopicQos> subs;
  std::vector<std::string> unsubs;
  table.Pending(subs, unsubs);
  ASSERT_EQ(subs.size(), 1u);  // the request leaves for the broker
  table.LocalUnsub("x");
  table.ConnectionUp();
  ASSERT_FALSE(table.Find("x"));
  EXPECT_TRUE(table.Subscribed(subs).empty());
  subs.clear();
  table.Pending(subs, unsubs);
  EXPECT_TRUE(subs.empty());
  EXPECT_THAT(unsubs, ::testing::ElementsAre("x"));
}

}  // namespace
}  // namespace sp::mqttv5
