// The MQTT v5 connection against the shared mosquitto: shared objects per key, start
// failures, broker subscriptions counted per filter, publish options as a second client of
// the broker sees them, subscribers that throw, and closing with a full command queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/factory/factory.h"
#include "ostrel/io.h"
#include "ostrel/strings.h"
#include "sp/mqttv5/mqttv5_client.h"
#include "sp/mqttv5/mqttv5_test_util.h"
#include "sp/mqttv5/recorder.h"
#include "sp/sputils/sp_base_pub.h"
#include "sp/sputils/sp_base_sub.h"
#include "testutil/files.h"
#include "testutil/servers.h"

namespace sp::mqttv5 {
namespace {

using ostrel::Value;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testservers::Recorder;

constexpr const char* kStamp = "\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\]";

std::vector<std::string> SplitBars(std::string_view text) {
  std::vector<std::string> parts;
  while (true) {
    const std::size_t bar = text.find('|');
    parts.emplace_back(text.substr(0, bar));
    if (bar == std::string_view::npos) return parts;
    text.remove_prefix(bar + 1);
  }
}

class MqttV5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    PEX_SHARED_SERVER_OR_SKIP(addr_, "PEX_MQTT_ADDR");
    log_ = testutil::Env("PEX_MQTT_LOG");
    auto [host, port] = ostrel::Split2Str(addr_, ":");
    host_ = host;
    port_ = port;
  }
  std::string BrokerLog() const { return testutil::ReadWholeFile(log_); }
  std::string Conf(std::string_view cid) const {
    return "conntype=mqtt&connstr=" + ostrel::QueryEscape(addr_) + "&clientid=" + std::string(cid);
  }

  std::string addr_, log_, host_, port_;
};

TEST(MqttV5Factory, OneSharedObjectPerKey) {
  Register();
  auto get = [](const char* type, ostrel::StrMap conf) {
    auto [v, err] = ostrel::factory::CreateInstance(type, std::make_shared<ostrel::StrMap>(conf));
    EXPECT_EQ(err, nullptr);
    return v.As<ostrel::ObjectInnerRef>();
  };
  const ostrel::StrMap conf{{"connstr", "127.0.0.1:1"}, {"clientid", Unique("factory")}};
  auto a = get("sp.mqtt", conf);
  ostrel::StrMap with_extra = conf;
  with_extra.Set("conntype", "mqttv5client");  // not part of the key
  auto b = get("sp.mqttv5client", with_extra);
  ostrel::StrMap other = conf;
  other.Set("connrand", "2");
  auto c = get("sp.mqtt", other);
  ostrel::StrMap smaller = conf;
  smaller.Set("maxpacket", "1000");
  auto d = get("sp.mqtt", smaller);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->GetObject(), b->GetObject());
  EXPECT_NE(a->GetObject(), c->GetObject());
  EXPECT_NE(a->GetObject(), d->GetObject());
  EXPECT_TRUE(std::dynamic_pointer_cast<MqttV5Client>(a->GetObject()));
  for (const auto& h : {a, b, c, d})
    h->Owner()->ReleaseRef(h);

  auto [v, err] = ostrel::factory::CreateInstance("sp.mqtt", Value("connstr=x"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "无效的参数");
}

TEST(MqttV5Start, FailedStartsReportAndStillStart) {
  struct Case {
    std::string connstr;
    std::string err;     // the start's error, empty for none
    std::string status;  // the address as the status shows it
  };
  const int closed = testutil::FreePort();
  const std::string port = std::to_string(closed);
  const Case cases[] = {
      {"", "invalid server addr", ""},
      {"foo://127.0.0.1:" + port, "MQTT error [-14]: Invalid protocol scheme",
       "foo://127.0.0.1:" + port},
      {"127.0.0.1:%zz", "parse \"mqtt://127.0.0.1:%zz\": ", "127.0.0.1:%zz"},
      {"mqtt://user:secret@127.0.0.1:" + port, "", "mqtt://user:****@127.0.0.1:" + port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connstr);
    Recorder r;  // outlives the connection, which may deliver while it goes
    MqttV5Client conn(MqttKey(c.connstr, Unique("start")));
    conn.Sub("s", "evt/notify", r.Fn());
    ostrel::Error err = conn.CheckStart();
    EXPECT_THAT(ostrel::ErrText(err), ::testing::StartsWith(c.err));
    EXPECT_EQ(c.err.empty(), err == nullptr);
    const std::vector<std::string> lines = r.Lines();
    if (c.err.empty()) {
      EXPECT_THAT(lines, ::testing::Contains("evt/notify:5"));
    } else {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], "evt/notify:4|" + ostrel::ErrText(err));
      EXPECT_EQ(lines[1], "evt/notify:5");
      const std::string status = conn.GetStatus({});
      EXPECT_EQ(status.substr(0, c.status.size() + 1), c.status + ",");
      EXPECT_THAT(status.substr(c.status.size() + 1),
                  MatchesRegex(std::string(kStamp) +
                               "创建连接异常:.*,ex:subTopicN:1, channel:1, topicSessN:1"));
      EXPECT_EQ(conn.Pub("t", 0, {Value("x")}), -1);
      EXPECT_EQ(conn.PubMqtt("t", 1, 0, ostrel::Bytes::Copy("x")).err, ostrel::ErrClosedPipe());
    }
    EXPECT_THAT(conn.GetStatus({}), Not(HasSubstr("secret")));
    EXPECT_EQ(conn.CheckStart(), nullptr);  // started already
    EXPECT_EQ(conn.Close(), nullptr);
    conn.WaitDone();
    EXPECT_THAT(conn.GetStatus({}), MatchesRegex(".*" + std::string(kStamp) + "终止工作,ex:.*"));
  }
}

TEST(MqttV5Pub, RefusesMissingOrNonDataValues) {
  MqttV5Client conn(MqttKey("127.0.0.1:1", Unique("refuse")));
  EXPECT_EQ(conn.Pub("t", 0, {}), -1);
  EXPECT_EQ(conn.Pub("t", 0, {Value(5)}), -1);
  EXPECT_EQ(conn.Pub("t", 0, {Value(5), Value("qos=0")}), -1);
}

TEST(MqttV5Pub, ConvertArgsReadsQosAndExpiry) {
  struct Case {
    ostrel::StrMap conf;
    bool made;
    int qos;
    std::optional<std::uint32_t> expiry;
  };
  const Case cases[] = {
      {{}, false, 0, std::nullopt},
      {{{"topic", "t"}}, false, 0, std::nullopt},
      {{{"msgexp", ""}, {"qos", ""}}, false, 0, std::nullopt},
      {{{"msgexp", "60"}}, true, 0, 60},
      {{{"qos", "2"}}, true, 2, std::nullopt},
      {{{"qos", "257"}, {"msgexp", "x"}}, true, 1, 0},
      {{{"msgexp", "4294967297"}}, true, 0, 1},
  };
  MqttV5Client conn(MqttKey("127.0.0.1:1", Unique("convert")));
  for (const Case& c : cases) {
    const Value v = conn.ConvertArgs(0, c.conf);
    auto opt = v.As<PubArgOption>();
    ASSERT_EQ(opt != nullptr, c.made) << c.conf.URLFormEncode();
    if (!opt) continue;
    EXPECT_EQ(opt->qos, c.qos);
    EXPECT_EQ(opt->expiry, c.expiry);
  }
}

TEST_F(MqttV5Test, SessionsOfOneFilterShareOneBrokerSubscription) {
  const std::string cid = Unique("share");
  const std::string root = Unique("t");
  const std::string filter = root + "/+";
  const std::string conf = Conf(cid) + "&topic=" + ostrel::QueryEscape(filter);
  Recorder r1, r2, r3;
  sputils::SpBaseSub s1("p1"), s2("p2"), s3("p3");
  ASSERT_EQ(s1.ReloadConfString(conf, r1.Fn()), nullptr);
  ASSERT_TRUE(r1.Wait("evt/notify:6|" + filter + " sub succ")) << r1.Dump();
  // One request, unless a loaded machine let it pass its deadline and a look-over sent it
  // again; the second session must add none. The broker writes its log a little after it
  // answers.
  const auto logged = [&](const std::string& text) {
    return testutil::Eventually([&] { return LogCount(BrokerLog(), text) >= 1; });
  };
  ASSERT_TRUE(logged(cid + " 1 " + filter));
  const int requests = LogCount(BrokerLog(), cid + " 1 " + filter);
  ASSERT_EQ(s2.ReloadConfString(conf, r2.Fn()), nullptr);

  sputils::SpBasePub pub("p4");
  Recorder rp;
  ASSERT_EQ(pub.ReloadConfString(Conf(Unique("sharepub")), rp.Fn()), nullptr);
  ASSERT_TRUE(rp.WaitPrefix("evt/notify:2|mqtt://" + addr_ + "|"));
  EXPECT_EQ(pub.Pub(root + "/b", 0, {Value("hello")}), 1);
  const std::string got = root + "/b:0|hello|" + root + "/b";
  EXPECT_TRUE(r1.Wait(got));
  EXPECT_TRUE(r2.Wait(got));

  // One session left: the broker keeps the filter. The third session's filter "evt" goes
  // to the broker (the object's event topics do not); the worker is serial, so its answer
  // shows that anything the second session's arrival or the first one's leave queued has
  // been done.
  ASSERT_EQ(s1.Close(), nullptr);
  ASSERT_EQ(s3.ReloadConfString(Conf(cid) + "&topic=evt", r3.Fn()), nullptr);
  ASSERT_TRUE(r3.Wait("evt/notify:6|evt sub succ")) << r3.Dump();
  // The broker logs in order: once the third session's request is there, so is all before.
  ASSERT_TRUE(logged(cid + " 1 evt"));
  const std::string log = BrokerLog();
  EXPECT_EQ(LogCount(log, cid + " 1 " + filter), requests);
  EXPECT_EQ(LogCount(log, "Received UNSUBSCRIBE from " + cid), 0);
  for (const char* local : {"evt/notify", "evt/notifyext", "evt/exchange"})
    EXPECT_EQ(LogCount(log, cid + " 1 " + local), 0) << local;

  ASSERT_EQ(s2.Close(), nullptr);
  ASSERT_TRUE(r3.Wait("evt/notify:6|" + filter + " unsub succ")) << r3.Dump();
  EXPECT_TRUE(logged("Received UNSUBSCRIBE from " + cid));
  EXPECT_TRUE(logged("\t" + filter));
}

TEST_F(MqttV5Test, PublishOptionsAsAnotherClientSeesThem) {
  struct Case {
    const char* name;
    const char* pubconf;  // extra publisher configuration
    ostrel::Args extra;   // values after the payload
    const char* qos;
    int expiry_min, expiry_max;  // -1: no expiry property
  };
  const Case cases[] = {
      {"msgexp", "&msgexp=60", {}, "0", 55, 60},
      {"settings", "", {Value("qos=0&exp=30")}, "0", 25, 30},
      {"defaults", "", {}, "1", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string topic = Unique(c.name);
    testutil::TempFolder dir("mqttsub");
    const std::string out = dir.Path("out");
    testutil::Process sub({"mosquitto_sub", "-V", "mqttv5", "-h", host_, "-p", port_, "-q", "1",
                           "-t", topic, "-C", "1", "-W", "60", "-F", "%q|%E|%p"},
                          out);
    Recorder r;
    sputils::SpBasePub pub("p");
    ASSERT_EQ(pub.ReloadConfString(Conf(Unique("pubopts")) + c.pubconf, r.Fn()), nullptr);
    int sent = 0;
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    // The other client may not have subscribed yet: publish until it has a message.
    ASSERT_TRUE(testutil::Eventually([&] {
      if (!testutil::ReadWholeFile(out).empty()) return true;
      if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(100)) {
        last = std::chrono::steady_clock::now();
        ostrel::Args values{Value(c.name)};
        values.insert(values.end(), c.extra.begin(), c.extra.end());
        if (pub.Pub(topic, 0, values) == 1) ++sent;
      }
      return false;
    }));
    ASSERT_TRUE(sub.Wait(20));
    const std::string seen = testutil::ReadWholeFile(out);
    const std::vector<std::string> parts = SplitBars(ostrel::TrimRightBytes(seen, "\n"));
    ASSERT_EQ(parts.size(), 3u) << seen;
    EXPECT_EQ(parts[0], c.qos);
    if (c.expiry_min < 0) {
      EXPECT_EQ(parts[1], "");
    } else {
      const int expiry = std::stoi(parts[1]);
      EXPECT_GE(expiry, c.expiry_min);
      EXPECT_LE(expiry, c.expiry_max);
    }
    EXPECT_EQ(parts[2], c.name);
    // Each queued publication is answered by the broker, and raises [9] once it is.
    const std::string sent_line =
        "evt/notifyext:9|" + std::to_string(std::strlen(c.name)) + "|" + c.name + "|" + topic;
    EXPECT_TRUE(r.Wait(sent_line, sent)) << r.Dump();
    EXPECT_EQ(r.Count(sent_line), sent);
  }
}

TEST_F(MqttV5Test, ASubscriberThatThrowsCostsOnlyItsMessage) {
  const std::string topic = Unique("throw");
  Recorder r;  // outlives the connection, which may deliver while it goes
  MqttV5Client conn(MqttKey(addr_, Unique("throwcid")));
  conn.Sub("a", topic, r.Fn([](const std::string& line) {
    if (line.find("|boom|") != std::string::npos) throw std::runtime_error("subscriber failed");
  }));
  conn.Sub("a", "evt/notify", r.Fn());
  ASSERT_EQ(conn.CheckStart(), nullptr);
  ASSERT_TRUE(r.Wait("evt/notify:6|" + topic + " sub succ"));
  EXPECT_EQ(conn.Pub(topic, 0, {Value("boom")}), 1);
  EXPECT_EQ(conn.Pub(topic, 0, {Value("after")}), 1);
  EXPECT_TRUE(r.Wait(topic + ":0|after|" + topic));
  EXPECT_EQ(r.Count(topic + ":0|boom|" + topic), 0);
  EXPECT_EQ(conn.ConnectN(), 1);
}

TEST(MqttV5Worker, CloseEndsTheWorkerWhoseQueueIsFull) {
  // Nothing listens: every broker request waits out its deadline, so commands pile up.
  MqttV5Client conn(MqttKey("127.0.0.1:" + std::to_string(testutil::FreePort()), Unique("fullq")));
  ASSERT_EQ(conn.CheckStart(), nullptr);
  Recorder r;
  for (int i = 0; i < 20; ++i)
    conn.Sub("s", "q/" + std::to_string(i), r.Fn());
  EXPECT_EQ(conn.TopicL(), 20);
  ASSERT_EQ(conn.Close(), nullptr);
  auto done = std::async(std::launch::async, [&] { conn.WaitDone(); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace sp::mqttv5
