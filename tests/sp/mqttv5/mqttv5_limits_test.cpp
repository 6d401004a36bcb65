// The MQTT v5 connection's bounds: PubMqtt answers within one deadline from its call, an answer
// after the deadline counts as sent, a broker that drops every session is dialled at the retry
// pace, and a message over the maximum packet size never reaches a subscriber, whether the
// broker honours the maximum or not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/format.h"
#include "sp/mqttv5/fixture_broker.h"
#include "sp/mqttv5/mqtt_conn.h"
#include "sp/mqttv5/mqttv5_client.h"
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
using testservers::MqttPacket;
using testservers::PublishPacket;
using testservers::ReadPacket;
using testservers::Recorder;
using testservers::WriteAll;
using SteadyClock = std::chrono::steady_clock;

// Answers the CONNECT of one client with `connack`, then no publication until told to, and
// from then on each, those it had taken first; notes the payload of every PUBLISH it is sent.
class SilentBroker {
 public:
  explicit SilentBroker(std::string connack)
      : connack_(std::move(connack)), broker_([this](FixtureBroker& b) { Serve(b); }) {}
  std::string Addr() const { return broker_.Addr(); }
  std::vector<std::string> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }
  void Answer() {
    std::lock_guard lock(mu_);
    answer_ = true;
  }

 private:
  void Serve(FixtureBroker& b) {
    const int fd = b.Accept();
    if (fd < 0) return;
    std::string unanswered;  // the PUBACKs owed
    while (!b.Stopping()) {
      const std::optional<MqttPacket> p = ReadPacket(fd, 100);
      if (p && p->type == 0x10) (void)WriteAll(fd, connack_);
      std::lock_guard lock(mu_);
      if (p && (p->type & 0xF0) == 0x30) {
        const testservers::Publication pub = testservers::ParsePublish(*p);
        published_.push_back(pub.payload);
        if (!pub.id.empty()) unanswered += std::string("\x40\x02", 2) + pub.id;
      }
      if (answer_ && !unanswered.empty() && WriteAll(fd, unanswered)) unanswered.clear();
    }
    ::close(fd);
  }

  const std::string connack_;
  std::mutex mu_;
  std::vector<std::string> published_;
  bool answer_ = false;
  FixtureBroker broker_;
};

// A publication waits in the queue while the broker's window is full, then for the broker's
// answer: the caller hears of its failure once its one deadline from the call has passed; its
// block, never handed over, is counted lost then and does not go out afterwards. The block
// that filled the window is answered after its deadline: sent, not lost.
TEST(MqttV5Limits, PubMqttFailsWithinOneDeadlineFromItsCall) {
  // CONNACK with Receive Maximum 1: one publication unanswered at a time.
  SilentBroker broker(std::string("\x20\x06\x00\x00\x03\x21\x00\x01", 8));
  const MqttV5Options o;  // the deadline as a running process has it
  Recorder r;             // outlives the connection, which may still deliver while it goes
  MqttV5Client conn(MqttKey(broker.Addr(), Unique("deadline")), o);
  conn.Sub("s", "evt/notifyext", r.Fn());
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] { return conn.ConnectN() == 1; }));
  ASSERT_EQ(conn.Pub("t", 0, {Value("first")}), 1);
  ASSERT_TRUE(testutil::Eventually([&] { return broker.Published().size() == 1; }));

  const auto start = SteadyClock::now();
  auto [n, err] = conn.PubMqtt("t", 1, 0, ostrel::Bytes::Copy("second"));
  const auto took = SteadyClock::now() - start;
  EXPECT_EQ(n, -1);
  EXPECT_EQ(ostrel::ErrText(err), "mqtt publish: no answer in time");
  EXPECT_GE(took, o.pub_deadline);
  // A deadline in the queue followed by one for the answer took twice the deadline.
  EXPECT_LT(took, o.pub_deadline * 3 / 2);

  EXPECT_EQ(conn.PubFailed(), 1u);
  EXPECT_THAT(conn.GetStatus({}), ::testing::EndsWith(",pub-refused:0,pub-timeout:1,pub-error:0"));

  // The late answer frees the window; the next block goes out, the one given up does not.
  broker.Answer();
  ASSERT_TRUE(r.Wait("evt/notifyext:9|5|first|t")) << r.Dump();
  ASSERT_EQ(conn.Pub("t", 0, {Value("third")}), 1);
  ASSERT_TRUE(r.Wait("evt/notifyext:9|5|third|t")) << r.Dump();
  EXPECT_THAT(broker.Published(), ::testing::ElementsAre("first", "third"));
  EXPECT_EQ(r.CountPrefix("evt/notifyext:9|"), 2) << r.Dump();
  EXPECT_EQ(conn.PubFailed(), 1u);
}

// A PubMqtt whose block was handed over and whose caller gave up before the broker answered:
// the caller hears of no answer in time, and the answer that comes later counts the block as
// sent ([9]), not lost.
TEST(MqttV5Limits, AnAnswerAfterItsCallerGaveUpCountsAsSent) {
  SilentBroker broker(std::string(reinterpret_cast<const char*>(kConnack), sizeof(kConnack)));
  Recorder r;  // outlives the connection, which may still deliver while it goes
  MqttV5Client conn(MqttKey(broker.Addr(), Unique("late")));
  conn.Sub("s", "evt/notifyext", r.Fn());
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] { return conn.ConnectN() == 1; }));

  auto [n, err] = conn.PubMqtt("t", 1, 0, ostrel::Bytes::Copy("awaited"));
  EXPECT_EQ(n, -1);
  EXPECT_EQ(ostrel::ErrText(err), "mqtt publish: no answer in time");
  EXPECT_THAT(broker.Published(), ::testing::ElementsAre("awaited"));
  EXPECT_EQ(conn.PubFailed(), 0u);

  broker.Answer();
  ASSERT_TRUE(r.Wait("evt/notifyext:9|7|awaited|t")) << r.Dump();
  EXPECT_EQ(conn.PubFailed(), 0u);
  EXPECT_THAT(conn.GetStatus({}), ::testing::Not(::testing::HasSubstr(",pub-")));
}

// Notes when each connection came and when the broker dropped it.
struct Session {
  SteadyClock::time_point accepted, closed;
};

// Takes every connection, reads its CONNECT, answers it or not, and hangs up.
class DroppingBroker {
 public:
  explicit DroppingBroker(bool answer)
      : answer_(answer), broker_([this](FixtureBroker& b) { Serve(b); }) {}
  std::string Addr() const { return broker_.Addr(); }
  std::vector<Session> Sessions() {
    std::lock_guard lock(mu_);
    return sessions_;
  }

 private:
  void Serve(FixtureBroker& b) {
    for (int fd; (fd = b.Accept()) >= 0;) {
      Session s{SteadyClock::now(), {}};
      const std::optional<MqttPacket> connect = ReadPacket(fd);
      if (connect && answer_)
        (void)WriteAll(fd, std::string(reinterpret_cast<const char*>(kConnack), sizeof(kConnack)));
      ::close(fd);
      s.closed = SteadyClock::now();
      std::lock_guard lock(mu_);
      sessions_.push_back(s);
    }
  }

  const bool answer_;
  std::mutex mu_;
  std::vector<Session> sessions_;
  FixtureBroker broker_;
};

TEST(MqttV5Limits, ABrokerThatDropsEverySessionIsDialledAtTheRetryPace) {
  constexpr auto kPace = std::chrono::milliseconds(400);
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "CONNACK, then a close" : "a close instead of CONNACK");
    DroppingBroker broker(answer);
    MqttV5Options o;
    o.retry_min = kPace;
    o.retry_max = kPace;
    MqttV5Client conn(MqttKey(broker.Addr(), Unique("drop")), o);
    ASSERT_EQ(conn.CheckStart(), nullptr);
    ASSERT_TRUE(testutil::Eventually([&] { return broker.Sessions().size() >= 4; }));
    (void)conn.Close();  // never fails
    const std::vector<Session> sessions = broker.Sessions();
    // The client learns of a drop only after it: each next dial comes a whole pace later.
    for (std::size_t i = 1; i < sessions.size(); ++i) {
      EXPECT_GE(sessions[i].accepted - sessions[i - 1].closed, kPace)
          << "dial " << i << " came "
          << std::chrono::duration_cast<std::chrono::milliseconds>(sessions[i].accepted -
                                                                   sessions[i - 1].closed)
                 .count()
          << " ms after the drop";
    }
  }
}

// Payload sizes a session received on a topic, and the [3] events of the connection.
class Deliveries {
 public:
  ostrel::subpub::SubFunc Fn() {
    return [state = state_](std::string_view, std::string_view, const ostrel::Args& args) {
      std::lock_guard lock(state->mu);
      if (args.size() >= 2 && args[1].kind() == ostrel::Kind::Bytes)
        state->sizes.push_back(args[1].AsBytes().size());
      return true;
    };
  }
  std::vector<std::size_t> Sizes() {
    std::lock_guard lock(state_->mu);
    return state_->sizes;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::size_t> sizes;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The payload that makes a PUBLISH at QoS 1 without properties on `topic` exactly `packet`
// bytes long.
std::size_t PayloadForPacket(std::size_t packet, const std::string& topic) {
  // The remaining length, after the type byte and the bytes that encode it.
  std::size_t len_bytes = 1;
  while (packet - 1 - len_bytes >= std::size_t{1} << (7 * len_bytes))
    ++len_bytes;
  const std::size_t rest = packet - 1 - len_bytes;
  // Topic, packet identifier, properties' length.
  return rest - (2 + topic.size()) - 2 - 1;
}

// The broker (mosquitto) honours the maximum the connection announces: a message of exactly
// the maximum arrives, what is larger is dropped for this subscriber only, and the connection
// stays and delivers what follows.
TEST(MqttV5Limits, AMessageOverTheMaximumNeverReachesTheSubscriber) {
  std::string addr;
  PEX_SHARED_SERVER_OR_SKIP(addr, "PEX_MQTT_ADDR");
  const std::string host = addr.substr(0, addr.rfind(':'));
  const std::string port = addr.substr(addr.rfind(':') + 1);
  struct Case {
    const char* maxpacket;  // empty: the default
    std::size_t max, under, over;
  };
  const Case cases[] = {
      {"", kMqttDefaultMaxPacket, 600 << 10, 5 << 20},
      {"65536", 65536, 60 << 10, 100 << 10},
  };
  testutil::TempFolder dir("mqttmax");
  for (const Case& c : cases) {
    SCOPED_TRACE(ostrel::Sprintf("maxpacket %q", c.maxpacket));
    const std::string topic = Unique("max");
    std::string key = MqttKey(addr, Unique("maxsub"));
    if (*c.maxpacket != '\0') key += std::string("&maxpacket=") + c.maxpacket;
    Recorder events;  // both outlive the connection, which may still deliver while it goes
    Deliveries got;
    MqttV5Client conn(key);
    conn.Sub("s", "evt/notify", events.Fn());
    conn.Sub("s", topic, got.Fn());
    ASSERT_EQ(conn.CheckStart(), nullptr);
    ASSERT_TRUE(events.Wait("evt/notify:6|" + topic + " sub succ"));

    const std::size_t exact = PayloadForPacket(c.max, topic);
    for (const std::size_t size : {c.under, exact, c.over, std::size_t{5}}) {
      const std::string file = dir.Path(std::to_string(size));
      std::ofstream(file) << std::string(size, 'm');
      // Each publication is taken by the broker before the next is sent, so they arrive in
      // this order or not at all.
      EXPECT_EQ(testutil::RunOutput({"mosquitto_pub", "-V", "mqttv5", "-h", host, "-p", port, "-q",
                                     "1", "-t", topic, "-f", file}),
                "");
    }
    ASSERT_TRUE(testutil::Eventually([&] { return got.Sizes().size() >= 3; }));
    EXPECT_THAT(got.Sizes(), ::testing::ElementsAre(c.under, exact, 5u));
    EXPECT_EQ(events.CountPrefix("evt/notify:3|"), 0) << events.Dump();
    EXPECT_EQ(conn.ConnectN(), 1);
  }
}

// A broker that sends a packet over the maximum all the same: the packet goes no further,
// the link is ended with DISCONNECT "Packet too large" (0x95) and the next one delivers again.
// A packet of exactly the maximum is delivered.
TEST(MqttV5Limits, ABrokerThatIgnoresTheMaximumLosesTheLink) {
  constexpr std::size_t kMax = 1000;
  // With topic "t" and no properties, a PUBLISH at QoS 0 is 7 bytes longer than its payload.
  const std::string exact(kMax - 7, 'e');
  std::mutex mu;
  std::vector<std::string> connects;     // the CONNECT of each session
  std::vector<std::string> disconnects;  // what follows the DISCONNECT's remaining length
  FixtureBroker broker([&](FixtureBroker& b) {
    for (int fd, session = 0; (fd = b.Accept()) >= 0; ::close(fd), ++session) {
      const std::optional<MqttPacket> connect = ReadPacket(fd);
      if (!connect) continue;
      {
        std::lock_guard lock(mu);
        connects.push_back(connect->body);
      }
      std::string out(reinterpret_cast<const char*>(kConnack), sizeof(kConnack));
      if (session == 0) {
        out += PublishPacket("t", "before") + PublishPacket("t", exact) +
               PublishPacket("t", std::string(2 * kMax, 'b'));
      } else {
        out += PublishPacket("t", "after");
      }
      if (!WriteAll(fd, out)) continue;
      while (!b.Stopping()) {
        const std::optional<MqttPacket> p = ReadPacket(fd, 100);
        if (p && p->type == 0xE0) {
          std::lock_guard lock(mu);
          disconnects.push_back(p->body);
          break;
        }
      }
    }
  });
  Recorder r;  // outlives the connection, which may still deliver while it goes
  MqttV5Options o;
  o.retry_min = 100 * ostrel::kMillisecond;
  MqttV5Client conn(MqttKey(broker.Addr(), Unique("ignored")) + "&maxpacket=1000", o);
  conn.Sub("s", "evt/notify", r.Fn());
  conn.Sub("s", "t", r.Fn());
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(r.Wait("t:0|after|t")) << r.Dump();

  EXPECT_EQ(r.CountPrefix("t:0|"), 3) << r.Dump();
  EXPECT_EQ(r.Count("t:0|before|t"), 1);
  EXPECT_EQ(r.Count("t:0|" + exact + "|t"), 1);
  EXPECT_EQ(r.Count(ostrel::Sprintf(
                "evt/notify:3||mqtt: packet of %d bytes on t exceeds the maximum of %d",
                2 * kMax + 7, kMax)),
            1)
      << r.Dump();
  std::lock_guard lock(mu);
  // Reason code 0x95, then properties or nothing.
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0].substr(0, 1), "\x95");
  // Maximum Packet Size (39) in every CONNECT, as a four-byte integer.
  const std::string announced = std::string("\x27\x00\x00\x03\xE8", 5);
  for (const std::string& c : connects)
    EXPECT_NE(c.find(announced), std::string::npos);
}

TEST(MqttV5Limits, AnInvalidMaximumFailsTheStart) {
  for (const char* bad : {"0", "-1", "abc", "1.5", "268435456"}) {
    SCOPED_TRACE(bad);
    Recorder r;
    MqttV5Client conn(MqttKey("127.0.0.1:1", Unique("badmax")) + "&maxpacket=" + bad);
    conn.Sub("s", "evt/notify", r.Fn());
    const std::string want =
        ostrel::Sprintf("invalid maxpacket %q: bytes from 1 to 268435455", bad);
    EXPECT_EQ(ostrel::ErrText(conn.CheckStart()), want);
    EXPECT_EQ(r.Count("evt/notify:4|" + want), 1) << r.Dump();
    EXPECT_EQ(conn.Close(), nullptr);
  }
}

}  // namespace
}  // namespace sp::mqttv5
