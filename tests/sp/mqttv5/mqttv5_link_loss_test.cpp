// Publications across a lost broker link: those made while it is down wait for the next link,
// those the client dropped with it go out again first, in order, so the stream has no hole
// and nothing overtakes; those whose deadline passes while it is down are counted on the
// status and logged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/clock.h"
#include "sp/mqttv5/fixture_broker.h"
#include "sp/mqttv5/log_capture.h"
#include "sp/mqttv5/mqtt_conn.h"
#include "sp/mqttv5/mqttv5_client.h"
#include "sp/mqttv5/mqttv5_state.h"
#include "sp/mqttv5/mqttv5_test_util.h"
#include "sp/mqttv5/recorder.h"
#include "testutil/threads.h"

namespace sp::mqttv5 {
namespace {

using ostrel::Value;
using testservers::FixtureBroker;
using testservers::kConnack;
using testservers::LogCapture;
using testservers::MqttPacket;
using testservers::ReadPacket;
using testservers::Recorder;
using testservers::WriteAll;

// A payload as the broker notes it: its first bytes.
constexpr std::size_t kNoted = 16;

// Takes each publication (PUBACK for QoS 1) and notes its payload, until a publication
// whose payload the test named arrives: that one is not answered, the link is dropped and
// the next connection waits unanswered in the listen queue until Resume. Or, stalled at a
// publication, it answers that one neither and reads nothing more from the link until Cut
// drops it; the next connection is served at once.
class LinkBroker {
 public:
  LinkBroker() : broker_([this](FixtureBroker& b) { Serve(b); }) {}
  ~LinkBroker() {
    Cut();
    Resume();
  }
  std::string Addr() const { return broker_.Addr(); }
  // Drops the link when `payload` arrives; an empty text drops it at once.
  void DropAt(std::string payload) {
    std::lock_guard lock(mu_);
    drop_at_ = std::move(payload);
    drop_ = drop_at_.empty();
  }
  bool Dropped() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void Resume() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Stalls the link when `payload` arrives.
  void StallAt(std::string payload) {
    std::lock_guard lock(mu_);
    stall_at_ = std::move(payload);
  }
  bool Stalled() {
    std::lock_guard lock(mu_);
    return stalled_;
  }
  void Cut() {
    std::lock_guard lock(mu_);
    cut_ = true;
    cv_.notify_all();
  }
  // Payloads (their first kNoted bytes) in the order they came, each link's after a "|".
  std::vector<std::string> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }

 private:
  void Serve(FixtureBroker& b) {
    while (!b.Stopping()) {
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return !held_; });
        if (held_) continue;
      }
      const int fd = b.Accept();
      if (fd < 0) return;
      // Small, so that a stalled link soon stops taking the client's bytes.
      const int rcvbuf = 64 << 10;
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
      {
        std::lock_guard lock(mu_);
        published_.push_back("|");
      }
      ServeLink(b, fd);
      ::close(fd);
    }
  }

  void ServeLink(FixtureBroker& b, int fd) {
    while (!b.Stopping()) {
      {
        std::lock_guard lock(mu_);
        if (std::exchange(drop_, false)) {
          held_ = true;
          return;
        }
      }
      if (!testservers::ReadableWithin(fd, 100)) continue;
      const std::optional<MqttPacket> p = ReadPacket(fd, 5000, std::size_t{256} << 20);
      if (!p) return;  // the client closed the link
      if (p->type == 0x10) {
        if (!WriteAll(fd, std::string(reinterpret_cast<const char*>(kConnack), sizeof(kConnack))))
          return;
      }
      if ((p->type & 0xF0) != 0x30) continue;
      const testservers::Publication pub = testservers::ParsePublish(*p);
      std::unique_lock lock(mu_);
      published_.push_back(pub.payload.substr(0, kNoted));
      if (!drop_at_.empty() && pub.payload == drop_at_) {
        drop_at_.clear();
        held_ = true;
        return;
      }
      if (!stall_at_.empty() && pub.payload == stall_at_) {
        stall_at_.clear();
        stalled_ = true;
        cut_ = false;
        while (!cut_ && !b.Stopping())
          cv_.wait_for(lock, std::chrono::milliseconds(100));
        return;
      }
      if (!pub.id.empty() && !WriteAll(fd, std::string("\x40\x02", 2) + pub.id)) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string drop_at_;
  bool drop_ = false;
  bool held_ = false;
  std::string stall_at_;
  bool stalled_ = false;
  bool cut_ = false;
  std::vector<std::string> published_;
  FixtureBroker broker_;
};

// The link goes while a publication waits for its answer and more are made while it is down:
// the one dropped with the link goes out again first on the next, the others follow in order,
// and a brief loss costs nothing. Dropped with that next link as well, it fails (counted as
// lost with the link) and goes no further: the third link carries only what is newer.
TEST(MqttV5LinkLoss, ABlockLostWithItsLinkGoesOnceMoreBeforeAnythingNewer) {
  struct Case {
    const char* name;
    bool lost_again;  // the next link goes too when the block arrives on it
    std::vector<std::string> published;
    int sent;
    std::uint64_t failed;
    const char* status;  // how the status ends (empty: it shows no count, nothing failed)
  };
  const Case cases[] = {
      {"a brief loss", false, {"|", "a1", "a2", "|", "a2", "b1", "b2"}, 4, 0, ""},
      {"lost with two links",
       true,
       {"|", "a1", "a2", "|", "a2", "|", "b1", "b2"},
       3,
       1,
       ",pub-refused:0,pub-timeout:0,pub-error:0,pub-down:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkBroker broker;
    MqttV5Options o;
    o.pub_deadline = 10 * ostrel::kSecond;  // far more than a loss lasts on a loaded machine
    Recorder r;  // outlives the connection, which may still deliver while it goes
    MqttV5Client conn(MqttKey(broker.Addr(), Unique("brief")), o);
    conn.Sub("s", "evt/notify", r.Fn());
    conn.Sub("s", "evt/notifyext", r.Fn());
    ASSERT_EQ(conn.CheckStart(), nullptr);
    ASSERT_TRUE(testutil::Eventually([&] { return conn.ConnectN() == 1; }));

    broker.DropAt("a2");
    for (const char* a : {"a1", "a2"})
      ASSERT_EQ(conn.Pub("t", 0, {Value(a)}), 1);
    ASSERT_TRUE(testutil::Eventually([&] { return broker.Dropped(); }));
    ASSERT_TRUE(r.WaitPrefix("evt/notify:3|"));
    if (c.lost_again) {
      broker.DropAt("a2");
      broker.Resume();
      ASSERT_TRUE(testutil::Eventually([&] { return broker.Published().size() == 5; }))
          << ::testing::PrintToString(broker.Published());
      ASSERT_TRUE(testutil::Eventually([&] { return broker.Dropped(); }));
      ASSERT_TRUE(r.WaitPrefix("evt/notify:3|", 2));
    }
    // Made while the link is down: the client library holds none of them when a link goes.
    for (const char* b : {"b1", "b2"})
      EXPECT_EQ(conn.Pub("t", 0, {Value(b)}), 1) << b;
    broker.Resume();

    ASSERT_TRUE(r.Wait("evt/notifyext:9|2|b2|t"))
        << r.Dump() << ::testing::PrintToString(broker.Published()) << conn.GetStatus({});
    EXPECT_EQ(broker.Published(), c.published);
    EXPECT_EQ(r.CountPrefix("evt/notifyext:9|"), c.sent) << r.Dump();
    EXPECT_EQ(conn.PubFailed(), c.failed);
    if (*c.status == '\0') {
      EXPECT_THAT(conn.GetStatus({}), ::testing::Not(::testing::HasSubstr(",pub-")));
    } else {
      EXPECT_THAT(conn.GetStatus({}), ::testing::EndsWith(c.status));
    }
  }
}

// Larger than what the client's socket (its send buffer grows up to the system's maximum)
// and the broker's (64 KiB) hold between them: its write stays unfinished while the broker
// reads nothing.
std::size_t StuckBlockSize() {
  std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0, usual = 0, most = 4 << 20;
  wmem >> least >> usual >> most;
  return 2 * most + (1 << 20);
}

// The link goes while more blocks are handed to the client than it has written: one taken by
// the broker and not answered, one the client is still writing and two it holds unwritten
// behind that. All four go once more on the next link, in order, and nothing else goes
// there first: the client of a lost link never writes on a later one what it still held.
TEST(MqttV5LinkLoss, BlocksHandedAsTheLinkGoesArriveInTheirOrder) {
  LinkBroker broker;
  const std::string stuck = "a3" + std::string(StuckBlockSize(), '.');
  std::mutex mu;
  std::vector<std::string> sent;  // the [9] events, each payload's first kNoted bytes
  MqttV5Options o;
  o.pub_deadline = 30 * ostrel::kSecond;  // writing the large block is slow under sanitizers
  Recorder r;
  MqttV5Client conn(MqttKey(broker.Addr(), Unique("order")), o);
  conn.Sub("s", "evt/notify", r.Fn());
  conn.Sub("s", "evt/notifyext", [&](std::string_view, std::string_view, const ostrel::Args& a) {
    const std::string head = a[2].AsBytes().str().substr(0, kNoted);
    // On the publisher's thread: the blocks queued here are all handed over in one go, before
    // it waits for the answer to the first of them.
    if (head == "a0") {
      for (const std::string& p :
           {std::string("a1"), std::string("a2"), stuck, std::string("a4"), std::string("a5")})
        EXPECT_EQ(conn.Pub("t", 0, {Value(p)}), 1);
    }
    std::lock_guard lock(mu);
    sent.push_back(head);
    return true;
  });
  auto sent_n = [&] {
    std::lock_guard lock(mu);
    return sent.size();
  };
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] { return conn.ConnectN() == 1; }));

  broker.StallAt("a2");
  ASSERT_EQ(conn.Pub("t", 0, {Value("a0")}), 1);
  // a1 answered: a1 to a5 were handed over; a2 stalled: the client is writing the large one.
  ASSERT_TRUE(testutil::Eventually([&] { return sent_n() == 2 && broker.Stalled(); }));
  broker.Cut();

  ASSERT_TRUE(testutil::Eventually([&] { return sent_n() == 6; }, std::chrono::seconds(60)))
      << r.Dump() << ::testing::PrintToString(broker.Published());
  const std::string big = stuck.substr(0, kNoted);
  EXPECT_THAT(broker.Published(),
              ::testing::ElementsAre("|", "a0", "a1", "a2", "|", "a2", big, "a4", "a5"));
  std::lock_guard lock(mu);
  EXPECT_THAT(sent, ::testing::ElementsAre("a0", "a1", "a2", big, "a4", "a5"));
  EXPECT_EQ(conn.PubFailed(), 0u);
}

// A publication meant for the link that its predecessors went to is not handed to a newer
// one: that link went, and it fails as lost with it, handed to nobody, so that it can wait
// for the blocks that link lost.
TEST(MqttV5LinkLoss, APublicationMeantForALinkThatWentGoesToNoOther) {
  LinkBroker broker;
  MqttConnConfig cfg;
  cfg.url = "mqtt://" + broker.Addr();
  cfg.client_id = Unique("onlink");
  auto [conn, err] = MqttConn::Make(cfg, {});
  ASSERT_EQ(err, nullptr);
  ASSERT_TRUE(testutil::Eventually([&] { return conn->Link() == 1; }));
  broker.DropAt("");
  ASSERT_TRUE(testutil::Eventually([&] { return broker.Dropped() && conn->Link() == 0; }));
  broker.Resume();
  ASSERT_TRUE(testutil::Eventually([&] { return conn->Link() == 2; }));

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string x = "x", y = "y";
  auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  auto [lost, lost_err] = conn->StartPublish("t", 1, 0, bytes(x), until, 0, 1);
  EXPECT_EQ(lost, nullptr);
  const auto* gone = dynamic_cast<const MqttLinkLostError*>(lost_err.get());
  ASSERT_NE(gone, nullptr) << ostrel::ErrText(lost_err);
  EXPECT_EQ(gone->Link(), 1u);
  EXPECT_FALSE(gone->Handed());

  auto [pub, pub_err] = conn->StartPublish("t", 1, 0, bytes(y), until, 0, 2);
  ASSERT_EQ(pub_err, nullptr);
  EXPECT_EQ(conn->AwaitPublish(*pub, until), nullptr);
  EXPECT_THAT(broker.Published(), ::testing::ElementsAre("|", "|", "y"));
}

// Publications whose deadline passes while the link is down are counted on the status and
// logged once as the losses begin and once with their count when the broker takes a
// publication again.
TEST(MqttV5LinkLoss, PublicationsLostWhileTheLinkIsDownAreCountedAndLogged) {
  const std::string lost = "mqtt publish: not connected";
  LinkBroker broker;
  LogCapture log;
  MqttV5Options o;
  o.pub_deadline = 200 * ostrel::kMillisecond;
  Recorder r;  // outlives the connection, which may still deliver while it goes
  MqttV5Client conn(MqttKey(broker.Addr(), Unique("down")), o);
  conn.Sub("s", "evt/notify", r.Fn());
  conn.Sub("s", "evt/notifyext", r.Fn());
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] { return conn.ConnectN() == 1; }));
  broker.DropAt("");
  ASSERT_TRUE(r.WaitPrefix("evt/notify:3|"));

  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(conn.Pub("t", 0, {Value("x")}), 1);
  ASSERT_TRUE(testutil::Eventually([&] { return conn.PubFailed() == 3; }));
  const std::string line = "5|mqtt|[" + broker.Addr() + "]发布失败:";
  EXPECT_THAT(log.Lines(line), ::testing::ElementsAre(lost)) << log.Dump();
  EXPECT_THAT(conn.GetStatus({}),
              ::testing::EndsWith(",pub-refused:0,pub-timeout:0,pub-error:0,pub-down:3"));

  broker.Resume();
  ASSERT_TRUE(testutil::Eventually([&] { return conn.ConnectN() == 2; }));
  EXPECT_EQ(conn.Pub("t", 0, {Value("back")}), 1);
  ASSERT_TRUE(r.Wait("evt/notifyext:9|4|back|t"));
  const std::string count = "3 lost in all until the broker answered again";
  ASSERT_TRUE(log.Wait(count)) << log.Dump();
  EXPECT_THAT(log.Lines(line), ::testing::ElementsAre(lost, count));
  EXPECT_EQ(conn.PubFailed(), 3u);
}

// Publications refused by a queue that filled while the link was down make one burst, told
// with its count only once the broker has taken all but half the queue again: the first
// publication it takes while the queue is still full ends nothing.
TEST(MqttV5LinkLoss, ALossBurstLastsUntilTheQueueHasRoomForHalfItsBound) {
  LinkBroker broker;
  LogCapture log;
  MqttV5Options o;
  o.pub_queue = 4 * kMqttPubWindow;
  o.pub_deadline = 60 * ostrel::kSecond;  // the queued blocks wait for the next link
  const std::string line = "5|mqtt|[" + broker.Addr() + "]发布失败:";
  const std::string count = "3 lost in all until the broker answered again";
  // The blocks reported sent before the burst was told with its count.
  std::atomic<int> sent{0};
  std::atomic<int> sent_before_count{-1};
  Recorder r;  // outlives the connection, which may still deliver while it goes
  MqttV5Client conn(MqttKey(broker.Addr(), Unique("burst")), o);
  conn.Sub("s", "evt/notify", r.Fn());
  conn.Sub("s", "evt/notifyext", r.Fn([&](const std::string& l) {
    if (!l.starts_with("evt/notifyext:9|")) return;
    const int before = sent++;
    int unset = -1;
    if (log.Count(count) > 0) sent_before_count.compare_exchange_strong(unset, before);
  }));
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(testutil::Eventually([&] { return conn.ConnectN() == 1; }));
  broker.DropAt("");
  ASSERT_TRUE(r.WaitPrefix("evt/notify:3|"));
  int queued = 0, refused = 0;
  while (refused < 3) {
    ASSERT_LT(queued, 2 * static_cast<int>(o.pub_queue));
    (conn.Pub("t", 0, {Value("x")}) == 1 ? queued : refused)++;
  }
  EXPECT_THAT(log.Lines(line), ::testing::ElementsAre("mqtt publish: queue full")) << log.Dump();

  broker.Resume();
  ASSERT_TRUE(testutil::Eventually([&] { return sent.load() == queued; }, std::chrono::seconds(60)))
      << sent.load() << " of " << queued;
  ASSERT_TRUE(log.Wait(count)) << log.Dump();
  EXPECT_THAT(log.Lines(line), ::testing::ElementsAre("mqtt publish: queue full", count));
  // Half the queue, less what the window holds, went before the burst was over.
  EXPECT_GE(sent_before_count.load(), static_cast<int>(o.pub_queue / 2 - kMqttPubWindow));
  EXPECT_EQ(conn.PubFailed(), 0u);
}

// Answers each CONNECT, and each PINGREQ while `answer_pings`; notes the PINGREQs and the
// links the client closed. Its kernel answers TCP throughout, as a proxy that stopped
// forwarding does.
class PingBroker {
 public:
  explicit PingBroker(bool answer_pings)
      : answer_pings_(answer_pings), broker_([this](FixtureBroker& b) { Serve(b); }) {}
  std::string Addr() const { return broker_.Addr(); }
  int Pings() const { return pings_.load(); }
  int Closed() const { return closed_.load(); }

 private:
  void Serve(FixtureBroker& b) {
    for (int fd; (fd = b.Accept()) >= 0; ::close(fd)) {
      while (!b.Stopping()) {
        if (!testservers::ReadableWithin(fd, 100)) continue;
        const std::optional<MqttPacket> p = ReadPacket(fd);
        if (!p) {
          ++closed_;
          break;
        }
        if ((p->type >> 4) == 1) {
          (void)WriteAll(fd, std::string(std::begin(kConnack), std::end(kConnack)));
        } else if ((p->type >> 4) == 12) {
          ++pings_;
          if (answer_pings_) (void)WriteAll(fd, std::string("\xD0\x00", 2));
        }
      }
    }
  }

  const bool answer_pings_;
  std::atomic<int> pings_{0}, closed_{0};
  FixtureBroker broker_;
};

// A broker that answers TCP and not MQTT is given up after an unanswered PINGREQ and dialled
// again; one that answers its PINGREQs keeps its link however long it is quiet.
TEST(MqttV5LinkLoss, APeerThatAnswersTcpAndNotMqttIsLeftAndDialledAgain) {
  for (const bool answers : {false, true}) {
    SCOPED_TRACE(answers ? "answers its pings" : "answers nothing after the CONNACK");
    PingBroker broker(answers);
    MqttConnConfig cfg;
    cfg.url = "mqtt://" + broker.Addr();
    cfg.client_id = Unique("pings");
    cfg.keep_alive = 1 * ostrel::kSecond;
    auto [conn, err] = MqttConn::Make(cfg, {});
    ASSERT_EQ(err, nullptr);
    ASSERT_TRUE(testutil::Eventually([&] { return conn->Link() == 1; }));
    if (answers) {
      ASSERT_TRUE(testutil::Eventually([&] { return broker.Pings() >= 3; }));
      EXPECT_EQ(conn->Link(), 1u);
      EXPECT_EQ(broker.Closed(), 0);
    } else {
      ASSERT_TRUE(testutil::Eventually([&] { return conn->Link() == 2; }));
      EXPECT_GE(broker.Pings(), 1);
      EXPECT_GE(broker.Closed(), 1);
    }
  }
}

}  // namespace
}  // namespace sp::mqttv5
