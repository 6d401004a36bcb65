// Publications across a lost broker link: those made while it is down wait for the next link,
// those the client dropped with it go out again first, so the stream has no hole; those whose
// deadline passes while it is down are counted on the status and logged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/clock.h"
#include "sp/mqttv5/fixture_broker.h"
#include "sp/mqttv5/log_capture.h"
#include "sp/mqttv5/mqttv5_client.h"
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

// Takes each publication (PUBACK for QoS 1) and notes its payload, until a publication
// whose payload the test named arrives: that one is not answered, the link is dropped and
// the next connection waits unanswered in the listen queue until Resume.
class LinkBroker {
 public:
  LinkBroker() : broker_([this](FixtureBroker& b) { Serve(b); }) {}
  ~LinkBroker() { Resume(); }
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
  // Payloads in the order they came, each link's after a "|".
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
      const std::optional<MqttPacket> p = ReadPacket(fd, 100);
      if (!p) continue;
      if (p->type == 0x10) {
        if (!WriteAll(fd, std::string(reinterpret_cast<const char*>(kConnack), sizeof(kConnack))))
          return;
      }
      if ((p->type & 0xF0) != 0x30) continue;
      const testservers::Publication pub = testservers::ParsePublish(*p);
      std::lock_guard lock(mu_);
      published_.push_back(pub.payload);
      if (!drop_at_.empty() && pub.payload == drop_at_) {
        drop_at_.clear();
        held_ = true;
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

// Publications whose deadline passes while the link is down are counted on the status and
// logged: the first at once, then at most one line per interval with the count held back,
// written by the next loss after the interval or, when none comes, by the worker's next
// look-over.
TEST(MqttV5LinkLoss, PublicationsLostWhileTheLinkIsDownAreCountedAndLogged) {
  const std::string lost = "mqtt publish: not connected";
  struct Case {
    const char* name;
    ostrel::Duration idle;    // the worker's look-over period
    bool lose_after;          // one more loss once the interval has passed
    std::string second_line;  // the line that reports those held back
  };
  const Case cases[] = {
      {"by the next loss", 100 * ostrel::kHour, true, lost + " (2 more not reported)"},
      {"by the look-over", 10 * ostrel::kSecond, false, lost + " (1 more not reported)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkBroker broker;
    LogCapture log;
    ostrel::ManualClock clock;
    MqttV5Options o;
    o.clock = &clock;
    o.idle = c.idle;
    o.pub_deadline = 200 * ostrel::kMillisecond;
    Recorder r;  // outlives the connection, which may still deliver while it goes
    MqttV5Client conn(MqttKey(broker.Addr(), Unique("down")), o);
    conn.Sub("s", "evt/notify", r.Fn());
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

    clock.Advance(10 * ostrel::kSecond);
    if (c.lose_after) {
      EXPECT_EQ(conn.Pub("t", 0, {Value("x")}), 1);
    }
    ASSERT_TRUE(log.Wait(c.second_line)) << log.Dump();
    EXPECT_THAT(log.Lines(line), ::testing::ElementsAre(lost, c.second_line));
    EXPECT_EQ(conn.PubFailed(), c.lose_after ? 4u : 3u);
    EXPECT_THAT(broker.Published(), ::testing::ElementsAre("|"));
  }
}

}  // namespace
}  // namespace sp::mqttv5
