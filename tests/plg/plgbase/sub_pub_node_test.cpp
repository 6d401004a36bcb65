// Tests of the relay node: its halves against a "subnode." connection type registered here,
// the code tables of the callbacks, the relay, messages, status answers and close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/speed_monitor.h"
#include "goutils/utils/sync_cycle_list.h"
#include "host_test_util.h"
#include "ostrel/closer.h"
#include "ostrel/connect_object_ref.h"
#include "ostrel/factory/factory.h"
#include "ostrel/strmap.h"
#include "ostrel/subpub/subchannel.h"
#include "plg/plgbase/sub_pub_node.h"
#include "testutil/threads.h"

namespace plg::plgbase::testing {
namespace node_test {

using myproj::wrapper::SuperValue;
using ostrel::Value;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct Sent {
  std::string topic;
  std::string data;
};

// "subnode.t": subscribing through its own router, publishing into a record, CheckStart
// failing when its key holds "startfail"; "subnode.t.nostart" offers no CheckStart.
class NodeConn : public ostrel::Object,
                 public ostrel::subpub::ISubA,
                 public ostrel::subpub::IPub,
                 public ostrel::Closer {
 public:
  explicit NodeConn(std::string k) : key(std::move(k)) {}
  void Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn) override {
    router.Sub(id, topic, std::move(fn));
  }
  bool Unsub(std::string_view id, std::string_view topic) override {
    return router.Unsub(id, topic);
  }
  int Pub(std::string_view topic, int, const ostrel::Args& values) override {
    std::string data =
        values.empty() || values[0].kind() != ostrel::Kind::Bytes ? "?" : values[0].AsBytes().str();
    std::lock_guard lock(mu);
    sent.push_back(Sent{std::string(topic), std::move(data)});
    return 1;
  }
  ostrel::Error Close() override {
    closes.fetch_add(1);
    return nullptr;
  }
  std::vector<Sent> TakeSent() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }
  // Publishes to the halves' callbacks as the connection would.
  int Emit(std::string_view topic, ostrel::Args values) { return router.Pub(topic, 0, values); }

  const std::string key;
  ostrel::subpub::Subchannel router;
  std::atomic<int> closes{0};
  std::mutex mu;
  std::vector<Sent> sent;
};

class StartingConn final : public NodeConn, public ostrel::CheckEngineStarter {
 public:
  using NodeConn::NodeConn;
  ostrel::Error CheckStart() override {
    return key.find("startfail") != std::string::npos ? ostrel::NewError("no start") : nullptr;
  }
};

std::mutex live_mu;
std::map<std::string, std::shared_ptr<NodeConn>>& Live() {
  static auto* live = new std::map<std::string, std::shared_ptr<NodeConn>>;
  return *live;
}

template <class T>
ostrel::factory::CreateFunc NodeConnCreate() {
  static auto* storage = new ostrel::ConnectObjectRefStorage([](const std::string& key) {
    auto obj = std::make_shared<T>(key);
    std::lock_guard lock(live_mu);
    Live()[key] = obj;
    return obj;
  });
  return [](const ostrel::Args& args) -> ostrel::Result<Value> {
    auto map = args.size() == 1 ? args[0].As<ostrel::StrMap>() : nullptr;
    if (!map) return {Value(), ostrel::NewError("无效的参数")};
    return {Value(storage->CheckGetRef(map->URLFormEncodeKeylst({"addr", "startfail"}))), nullptr};
  };
}

// The most recent object made for the key.
std::shared_ptr<NodeConn> Conn(const std::string& key) {
  std::lock_guard lock(live_mu);
  auto it = Live().find(key);
  return it == Live().end() ? nullptr : it->second;
}

class SubPubNodeTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    static const bool once = [] {
      (void)ostrel::factory::RegisterCreateFunc("subnode.t", NodeConnCreate<StartingConn>());
      (void)ostrel::factory::RegisterCreateFunc("subnode.t.nostart", NodeConnCreate<NodeConn>());
      return true;
    }();
    (void)once;
    RegisterSubPubNode();
  }

  std::shared_ptr<PlgSubPubNode> Make(std::string_view id) {
    auto [obj, err] = ostrel::factory::CreateInstance("plgs.subpubnode", {Value(std::string(id))});
    EXPECT_EQ(err, nullptr);
    auto node = obj.As<PlgSubPubNode>();
    EXPECT_NE(node, nullptr);
    return node;
  }

  // Status 99 as a document.
  static std::shared_ptr<SuperValue> Status99(PlgSubPubNode& node) {
    auto req = std::make_shared<SuperValue>(Doc(R"({"type":"99"})"));
    return node.DoStatusRequestRequest({Value(req)}).As<SuperValue>();
  }

  std::vector<std::string> LogLines(std::string_view contains) {
    std::vector<std::string> out;
    for (const std::string& line : log_->Lines())
      if (line.find(contains) != std::string::npos) out.push_back(line);
    return out;
  }
};

constexpr const char* kStamp = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}\])";

TEST_F(SubPubNodeTest, WithoutHalvesBothStayClosed) {
  auto node = Make("n0");
  ASSERT_EQ(node->ReloadConf(Doc(R"({"msgshowlvl":3})")), nullptr);
  auto st = Status99(*node);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->StringByName("subnode", "?"), ", step:");
  EXPECT_EQ(st->StringByName("pubnode", "?"), ", step:");
  EXPECT_EQ(st->StringByName("lastmsg", "?"), "");
  EXPECT_EQ(st->AsInt64("msgShowLvl", 0), 3);
  EXPECT_EQ(st->StringByName("submonitor", ""), node->RecvMonitor().Info());
  EXPECT_EQ(node->PubNode().GetSubSessionID(), "");
  EXPECT_EQ(node->Close(), nullptr);
}

TEST_F(SubPubNodeTest, OpenStepsAndFactoryFailure) {
  auto node = Make("n1");
  ASSERT_EQ(node->ReloadConf(Doc(R"({
      "subconf":{"conntype":"nope"},
      "pubconf":"conntype=t.nostart&addr=p1"})")),
            nullptr);
  EXPECT_THAT(node->SubNode().GetStepMsg(),
              MatchesRegex(std::string(kStamp) +
                           R"(checkSub->AddSession:-1, err:\[subnode\.nope\]未注册创建方法)"));
  auto st = Status99(*node);
  EXPECT_THAT(st->StringByName("subnode", ""),
              EndsWith("checkSub->AddSession:-1, err:[subnode.nope]未注册创建方法"));
  EXPECT_THAT(st->StringByName("subnode", ""), HasSubstr(R"("conntype":"nope")"));
  EXPECT_THAT(
      node->PubNode().GetStepMsg(),
      MatchesRegex(std::string(kStamp) + "checkPubNode->checkGetObj:2, checkstart unsupoort!"));
  EXPECT_EQ(node->PubNode().ConfString(), "conntype=t.nostart&addr=p1");
  EXPECT_THAT(node->PubNode().GetSubSessionID(), MatchesRegex("n1-pub-[0-9]+"));
  // A failed open keeps its session id and text: the same text is not tried again.
  const std::string sub_id = node->SubNode().GetSubSessionID();
  EXPECT_THAT(sub_id, MatchesRegex("n1-sub-[0-9]+"));
  ASSERT_EQ(node->ReloadConf(Doc(R"({"subconf":{"conntype":"nope"}})")), nullptr);
  EXPECT_EQ(node->SubNode().GetSubSessionID(), sub_id);
  // An absent pubconf closes the publisher half.
  EXPECT_THAT(node->PubNode().GetStepMsg(), EndsWith("closePub->ReleaseRef:1"));
  EXPECT_EQ(node->PubNode().GetSubSessionID(), "");
  EXPECT_TRUE(testutil::Eventually([] { return Conn("addr=p1")->closes.load() == 1; }));
  EXPECT_EQ(node->Close(), nullptr);
}

TEST_F(SubPubNodeTest, ReloadsOnlyOnChangedTextAndReleasesOnce) {
  auto node = Make("n2");
  const char* conf = R"({"subconf":{"conntype":"t","addr":"s2"},
                         "pubconf":{"conntype":"t","addr":"p2","topic":"out"}})";
  ASSERT_EQ(node->ReloadConf(Doc(conf)), nullptr);
  auto sub1 = Conn("addr=s2");
  ASSERT_NE(sub1, nullptr);
  EXPECT_THAT(node->SubNode().GetStepMsg(), EndsWith("checkSub->AddSession:2"));
  const std::string id1 = node->SubNode().GetSubSessionID();
  EXPECT_EQ(sub1->router.GetChannelSessionCount("evt-sub"), 1);
  EXPECT_EQ(sub1->router.GetChannelSessionCount("evt"), 1);
  EXPECT_EQ(sub1->router.GetChannelSessionCount("sub"), 1);

  ASSERT_EQ(node->ReloadConf(Doc(conf)), nullptr);
  EXPECT_EQ(node->SubNode().GetSubSessionID(), id1);
  EXPECT_EQ(Conn("addr=s2"), sub1);

  ASSERT_EQ(node->ReloadConf(Doc(R"({"subconf":{"conntype":"t","addr":"s2","topic":"d"}})")),
            nullptr);
  const std::string id2 = node->SubNode().GetSubSessionID();
  EXPECT_NE(id2, id1);
  auto sub2 = Conn("addr=s2");
  EXPECT_NE(sub2, sub1);
  EXPECT_EQ(sub2->router.GetChannelSessionCount("d"), 1);
  EXPECT_TRUE(testutil::Eventually([&] { return sub1->closes.load() == 1; }));
  EXPECT_EQ(sub1->router.GetChannelCount(), 0);

  EXPECT_EQ(node->Close(), nullptr);
  EXPECT_EQ(node->Close(), nullptr);
  EXPECT_THAT(node->SubNode().GetStepMsg(), EndsWith("closeSub->DelSession:1"));
  EXPECT_TRUE(testutil::Eventually([&] { return sub2->closes.load() == 1; }));
  auto pub = Conn("addr=p2");
  EXPECT_TRUE(testutil::Eventually([&] { return pub->closes.load() == 1; }));
  EXPECT_EQ(pub->router.GetChannelCount(), 0);
  BaseSubNode closed("c");
  EXPECT_EQ(closed.Close(), ostrel::ErrClosedPipe());
}

TEST_F(SubPubNodeTest, RelaysDataCodes) {
  auto node = Make("n3");
  ASSERT_EQ(node->ReloadConf(Doc(R"({"subconf":"conntype=t&addr=s3",
                                     "pubconf":"conntype=t&addr=p3&topic=out"})")),
            nullptr);
  auto sub = Conn("addr=s3");
  auto pub = Conn("addr=p3");
  struct Case {
    ostrel::Args values;
    bool accepted;
    std::string relayed;
  };
  const std::vector<Case> cases = {
      {{3, ostrel::Bytes::Copy("abc")}, true, "abc"},
      {{3, "text"}, true, "text"},
      {{3, 42}, false, ""},
      {{3}, false, ""},
      {{11, "x", ostrel::Bytes::Copy("eleven")}, true, "eleven"},
      {{33, 0, "thirty"}, true, "thirty"},
      {{33, 0, 1.5}, false, ""},
      {{Value("3"), ostrel::Bytes::Copy("no")}, true, ""},  // not an integer: code 0
      {{7}, true, ""},
  };
  std::int64_t bytes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(ostrel::Sprintf("%v", Value(c.values)));
    EXPECT_EQ(sub->Emit("sub", c.values), c.accepted ? 1 : 0);
    auto sent = pub->TakeSent();
    if (c.relayed.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].topic, "out");
      EXPECT_EQ(sent[0].data, c.relayed);
      bytes += static_cast<std::int64_t>(c.relayed.size());
    }
  }
  EXPECT_EQ(sub->Emit("sub", {}), 0);
  EXPECT_EQ(node->RecvMonitor().CurrSize.load(), bytes);
  EXPECT_EQ(node->RecvMonitor().CurrN.load(), 4);
  EXPECT_EQ(node->Close(), nullptr);
}

TEST_F(SubPubNodeTest, EventMessages) {
  auto node = Make("n4");
  ASSERT_EQ(node->ReloadConf(Doc(R"({"subconf":"conntype=t&addr=s4",
                                     "pubconf":"conntype=t&addr=p4"})")),
            nullptr);
  auto sub = Conn("addr=s4");
  auto pub = Conn("addr=p4");
  struct Case {
    bool on_sub;
    ostrel::Args values;
    std::string log;      // the line logged, "" for none
    std::string lastmsg;  // after the time stamp; "" when unchanged
  };
  const ostrel::Error boom = ostrel::NewError("boom");
  const std::vector<Case> cases = {
      {true, {10, boom}, "n4|sub连接出现异常:boom", "sub连接出现异常:boom"},
      {true, {20, "a", 2}, "n4|[sub][a 2]", "sub消息:[a 2]"},
      {true, {21, boom}, "n4|sub出现异常:boom", "sub异常:boom"},
      {true, {21, boom, "x", 3}, "n4|sub出现异常:boom, [x 3]", "sub异常:boom"},
      {true, {21, "plain", 1}, "n4|sub出现异常:[plain 1]", ""},
      {false, {2, "id"}, "n4|pub连接成功", ""},
      {false, {5, "gone"}, "n4|pub连接断开:gone", ""},
      {false, {10, boom}, "n4|pub连接出现异常:boom", "pub连接出现异常:boom"},
      {false, {20, "m"}, "n4|[pub][m]", "消息:[m]"},
      {false, {21, boom}, "n4|pub出现异常:boom", "pub异常:boom"},
      {false, {21, "plain"}, "", ""},
  };
  std::string last;
  for (const Case& c : cases) {
    SCOPED_TRACE(ostrel::Sprintf("%v", Value(c.values)));
    const std::size_t before = LogLines("n4|").size();
    EXPECT_EQ((c.on_sub ? sub : pub)->Emit("evt", c.values), 1);
    auto lines = LogLines("n4|");
    if (c.log.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), c.log);
    }
    if (!c.lastmsg.empty()) last = c.lastmsg;
    if (!last.empty()) {
      EXPECT_THAT(node->LastMsg(), MatchesRegex(kStamp + std::string(".*")));
    }
    EXPECT_THAT(node->LastMsg(), EndsWith(last));
  }
  // Each logged message is also on the list, time-stamped.
  auto list = node->DoStatusRequestRequest({Value("type=98")}).As<goutils::utils::SyncCycleList>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Count(), 10);

  // Code 4 counts sent bytes; a level of 3 silences the callbacks' messages.
  EXPECT_EQ(pub->Emit("evt-pub", {4, ostrel::Bytes::Copy("12345")}), 1);
  EXPECT_EQ(node->SendMonitor().CurrSize.load(), 5);
  EXPECT_EQ(node->SendMonitor().CurrN.load(), 1);
  EXPECT_EQ(node->DoStatusRequestRequest({Value("type=97&lvl=-1")}),
            Value(R"({"code":0,"lvl":2})"));
  EXPECT_EQ(node->DoStatusRequestRequest({Value("type=97&lvl=5")}), Value(R"({"code":0,"lvl":5})"));
  const std::size_t before = LogLines("n4|").size();
  EXPECT_EQ(pub->Emit("evt", {5, "gone"}), 1);
  EXPECT_EQ(sub->Emit("evt", {10, boom}), 1);
  EXPECT_EQ(LogLines("n4|").size(), before);
  EXPECT_EQ(node->DoStatusRequestRequest({Value("type=97")}), Value(R"({"code":0,"lvl":5})"));
  EXPECT_EQ(node->Close(), nullptr);
}

TEST_F(SubPubNodeTest, StatusAnswers) {
  auto node = Make("n5");
  ASSERT_EQ(node->ReloadConf(Doc(R"({"pubconf":{"conntype":"t","addr":"p5","password":"pw"}})")),
            nullptr);
  auto arr = node->DoStatusRequestRequest({Value("type=1")}).As<SuperValue>();
  ASSERT_NE(arr, nullptr);
  EXPECT_TRUE(arr->IsArray());
  EXPECT_EQ(arr->Count(), 0);
  auto st = Status99(*node);
  EXPECT_THAT(st->StringByName("pubnode", ""), HasSubstr(R"("password":"****")"));
  EXPECT_THAT(st->StringByName("pubnode", ""), EndsWith("checkPubNode->checkGetObj:2"));
  EXPECT_THAT(node->PubNode().ConfString(), HasSubstr(R"("password":"pw")"));
  EXPECT_THAT(st->StringByName("now", ""), MatchesRegex("[0-9]{4}-.*"));
  const std::string page =
      "<div><a href=\"status?type=99\">status</a></div>\n"
      "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>\n"
      "<div><a href=\"status?type=97&lvl=\">msgshowlvl</a></div>\n"
      "<div><a href=\"status?type=1&n=100&searchval=\">lst</a></div>\n";
  for (const ostrel::Args& req : {ostrel::Args{}, ostrel::Args{Value("type=5")}}) {
    Value v = node->DoStatusRequestRequest(req);
    ASSERT_EQ(v.kind(), ostrel::Kind::Bytes);
    EXPECT_EQ(v.AsBytes().str(), page);
  }
  EXPECT_EQ(node->Close(), nullptr);
}

TEST_F(SubPubNodeTest, TemplateAndPublisherTopic) {
  BasePubNode half("h");
  EXPECT_EQ(half.Pub("x", 0, {Value(ostrel::Bytes::Copy("a"))}), -1);
  EXPECT_EQ(half.CreateTemplateJSON(false).AsJSONStringEx(false, false), "{}");
  ASSERT_EQ(half.ReloadConnConfString(R"(conntype=t&addr=h6&topic=def&templ={"k":1})", nullptr),
            nullptr);
  EXPECT_EQ(half.CreateTemplateJSON(false).AsJSONStringEx(false, false), R"({"k":1})");
  auto conn = Conn("addr=h6");
  EXPECT_EQ(conn->router.GetChannelCount(), 0);  // no callback: no events subscribed
  EXPECT_EQ(half.Pub("", 0, {Value(ostrel::Bytes::Copy("a"))}), 1);
  EXPECT_EQ(half.Pub("own", 0, {Value(ostrel::Bytes::Copy("b"))}), 1);
  auto sent = conn->TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].topic, "def");
  EXPECT_EQ(sent[1].topic, "own");
  EXPECT_EQ(ostrel::ErrText(half.ReloadConnConfString("conntype=t&addr=h6&startfail=1", nullptr)),
            "no start");
  EXPECT_THAT(half.StatusText(), EndsWith("checkPubNode->checkGetObj:2"));
  EXPECT_EQ(half.Close(), nullptr);
  EXPECT_EQ(half.Close(), ostrel::ErrClosedPipe());
}

// Relays keep running while another thread reconfigures and closes the publisher half: no
// relay crashes, and every relay after the last reconfiguration reaches the last connection.
TEST_F(SubPubNodeTest, RelayRacesReconfiguration) {
  auto node = Make("n7");
  ASSERT_EQ(node->ReloadConf(Doc(R"({"subconf":"conntype=t&addr=s7",
                                     "pubconf":"conntype=t&addr=p7a"})")),
            nullptr);
  auto sub = Conn("addr=s7");
  std::atomic<bool> stop{false};
  std::thread relay([&] {
    const ostrel::Args block{3, ostrel::Bytes::Copy("r")};
    while (!stop.load())
      (void)sub->Emit("sub", block);
  });
  for (int i = 0; i < 200; ++i) {
    const char* pub = i % 3 == 0 ? ""
                                 : (i % 3 == 1 ? R"(,"pubconf":"conntype=t&addr=p7a")"
                                               : R"(,"pubconf":"conntype=t&addr=p7b")");
    ASSERT_EQ(node->ReloadConf(Doc(ostrel::Sprintf(R"({"subconf":"conntype=t&addr=s7"%s})", pub))),
              nullptr);
  }
  ASSERT_EQ(node->ReloadConf(Doc(R"({"subconf":"conntype=t&addr=s7",
                                     "pubconf":"conntype=t&addr=p7c"})")),
            nullptr);
  auto last = Conn("addr=p7c");
  (void)last->TakeSent();
  EXPECT_TRUE(testutil::Eventually([&] { return !last->TakeSent().empty(); }));
  stop = true;
  relay.join();
  EXPECT_EQ(node->Close(), nullptr);
}

}  // namespace node_test
}  // namespace plg::plgbase::testing
