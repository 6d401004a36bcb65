// The HTTP client plug-ins against handlers of the project's own server: packages of the
// cache client, command lists of the command client and the notify client's calls.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "console_fixture.h"
#include "goutils/gohttp/serve_mux.h"
#include "ostrel/factory/factory.h"
#include "plg/plgbase/contract.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/registry.h"
#include "plg/plgnet/http_cache_clt.h"
#include "plg/plgnet/http_poll_clt.h"
#include "testutil/threads.h"

namespace plg::plgnet {
namespace {

namespace gh = goutils::gohttp;
using myproj::wrapper::SuperValue;

// A peer path whose replies the test scripts; it keeps every body it received.
class Peer {
 public:
  using Reply = std::function<void(gh::ResponseWriter&, int call)>;
  Peer(std::string path, Reply reply) : path_(std::move(path)) {
    gh::HandleFunc(path_, [this, reply = std::move(reply)](gh::ResponseWriter& w, gh::Request& r) {
      auto [body, err] = r.ReadAll();
      int call = 0;
      {
        std::lock_guard lock(mu_);
        call = static_cast<int>(bodies_.size());
        bodies_.push_back(body);
      }
      reply(w, call);
    });
  }
  ~Peer() { gh::UnHandle(path_); }
  std::vector<std::string> Bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::size_t Calls() const { return Bodies().size(); }

 private:
  std::string path_;
  mutable std::mutex mu_;
  std::vector<std::string> bodies_;
};

// A plug-in that keeps the packages handed to it.
class SinkPlug final : public plgbase::PlgBase, public plgbase::IDispatchData {
 public:
  using PlgBase::PlgBase;
  ostrel::Error DispatchData(std::string_view, const ostrel::Value&, const ostrel::Value& data,
                             const ostrel::Value&) override {
    if (auto doc = data.As<SuperValue>()) {
      std::lock_guard lock(mu_);
      packages_.push_back(doc->AsJSONStringEx(false, false));
    }
    return nullptr;
  }
  std::vector<std::string> Packages() const {
    std::lock_guard lock(mu_);
    return packages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> packages_;
};

SuperValue Doc(std::string_view json) {
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(json);
  EXPECT_FALSE(err) << json;
  return *doc;
}

class HttpClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ctrl_ = testing::StartConsole("clients", R"("ratelimit":"0/0","ratelimit-per":"0/0")");
  }
  static void TearDownTestSuite() {
    (void)ctrl_->Close();
    ctrl_.reset();
  }
  static std::string Url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(ctrl_->ListenPort()) + std::string(path);
  }
  static inline std::shared_ptr<NetHttpPlgCtrl> ctrl_;
};

TEST_F(HttpClientsTest, CachePacksTenToAPackageAndRetriesUntilDelivered) {
  testutil::Gate gate;
  Peer peer("/cache28", [&](gh::ResponseWriter& w, int call) {
    if (call == 0) gate.Wait();  // holds the worker while the test queues records
    if (call == 1) {
      w.WriteHeader(503);
      return;
    }
    (void)w.Write(ostrel::ByteView(std::string_view(call == 2 ? R"({"code":-1})" : "{}")));
  });
  auto plug = std::make_shared<PlgCacheHttpClt>("cache-28");
  EXPECT_EQ(ostrel::ErrText(plug->SendKVs("t", {})), "插件尚未进行初始化");
  // A push does not wake the idle worker: a short idle sleep lets it find the first record
  // even when it went to sleep before the push.
  ASSERT_FALSE(plug->ReloadConf(
      Doc(R"({"url":")" + Url("/cache28") + R"(","idle_sleep_interval_secs":1,"maxcache":25})")));
  ASSERT_FALSE(plug->SendKVs("first", {ostrel::Value("k"), ostrel::Value(std::int64_t{0})}));
  ASSERT_TRUE(testutil::Eventually([&] { return peer.Calls() == 1; }));
  for (std::int64_t i = 0; i < 25; ++i) {
    ASSERT_FALSE(plug->SendKVs("rec", {ostrel::Value("i"), ostrel::Value(i)}));
  }
  EXPECT_EQ(ostrel::ErrText(plug->SendKVs("odd", {ostrel::Value("k")})), "kv Pairs 长度必须是双数");
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(plug->SendKVs("over", {ostrel::Value(std::make_shared<SuperValue>(Doc("{}")))}));
  }
  EXPECT_EQ(plug->PushFail(), 2u) << "maxcache 25";
  gate.Open();
  // 10 (refused with 503, so sent again), 10 (answered {"code":-1}: delivered), 10, 5.
  ASSERT_TRUE(testutil::Eventually([&] {
    return peer.Calls() == 5 && plug->WaitingPackages() == 0;
  })) << plug->StatusText();
  const auto bodies = peer.Bodies();
  const std::vector<std::int64_t> sizes = {1, 10, 10, 10, 5};
  const std::vector<std::int64_t> firsts = {-1, 0, 0, 10, 20};
  std::vector<std::string> lists;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SuperValue pkg = Doc(bodies[i]);
    EXPECT_EQ(pkg.KeyNameByIndex(0), "list");
    EXPECT_EQ(pkg.KeyNameByIndex(1), "t");
    EXPECT_GT(pkg.AsInt64("t", 0), 1700000000);
    auto list = pkg.ValueByName("list");
    ASSERT_TRUE(list);
    lists.push_back(list->AsJSONString(false));
    ASSERT_EQ(list->Count(), sizes[i]) << i;
    if (i == 0) continue;
    for (std::int64_t j = 0; j < list->Count(); ++j) {
      EXPECT_EQ(list->ValueByIndex(j).AsInt64("i", -1), firsts[i] + j) << "in order";
      EXPECT_EQ(list->ValueByIndex(j).StringByName("topic", ""), "rec");
    }
  }
  EXPECT_EQ(lists[1], lists[2]) << "the refused package is the one sent again";
  const std::string status = plug->StatusText();
  EXPECT_NE(status.find("cache(raw in):0, pushfail:2\r\n"), std::string::npos) << status;
  EXPECT_NE(status.find("cache(pacakge):0, max:5\r\n"), std::string::npos) << status;
  (void)plug->OnObjectNotify(ostrel::Value(), 1, ostrel::Value());
  EXPECT_FALSE(plug->SendKVs("after", {ostrel::Value(std::make_shared<SuperValue>(Doc("{}")))}));
}

TEST_F(HttpClientsTest, CacheWithoutPeerOrUrlDropsPackages) {
  auto plug = std::make_shared<PlgCacheHttpClt>("cache-28b");
  ASSERT_FALSE(plug->ReloadConf(Doc(R"({"idle_sleep_interval_secs":0})")));
  ASSERT_FALSE(plug->SendKVs("t", {ostrel::Value("a"), ostrel::Value("b")}));
  EXPECT_TRUE(testutil::Eventually([&] {
    const std::string status = plug->StatusText();
    return status.find(R"("topic")") != std::string::npos &&
           status.find(R"("a")") != std::string::npos && plug->WaitingPackages() == 0;
  })) << plug->StatusText();
  (void)plug->Close();
}

TEST_F(HttpClientsTest, CacheWithAValidOutputPeerNeverPosts) {
  Peer peer("/cache28c", [](gh::ResponseWriter& w, int) {
    (void)w.Write(ostrel::ByteView(std::string_view("{}")));
  });
  (void)ostrel::factory::RegisterCreateFunc("test.net28.sink", [](const ostrel::Args& args) {
    return ostrel::Result<ostrel::Value>{
        ostrel::Value(std::make_shared<SinkPlug>(plgbase::PlugIdFromArgs(args))), nullptr};
  });
  auto loaded =
      plgbase::PlgCheckReloadFromJSONStr(R"({"id":"sink-28","type":"test.net28.sink","conf":{}})");
  ASSERT_FALSE(loaded.err);
  auto sink = ostrel::As<SinkPlug>(plgbase::FindPluginByID("sink-28"));
  ASSERT_TRUE(sink);
  auto plug = std::make_shared<PlgCacheHttpClt>("cache-28c");
  ASSERT_FALSE(plug->ReloadConf(Doc(R"({"url":")" + Url("/cache28c") +
                                    R"(","output":"sink-28","idle_sleep_interval_secs":0})")));
  ASSERT_FALSE(plug->SendKVs("p", {ostrel::Value("k"), ostrel::Value("v")}));
  ASSERT_TRUE(testutil::Eventually([&] { return sink->Packages().size() == 1; }));
  EXPECT_NE(sink->Packages()[0].find(R"("list":[{"topic":"p","k":"v"}],"t":)"), std::string::npos)
      << sink->Packages()[0];
  EXPECT_EQ(peer.Calls(), 0u);
  (void)plug->Close();
  plgbase::PlgLoadCloseConfEx("sink-28", 0);
}

TEST_F(HttpClientsTest, CommandListsLoadOnceAndOnlyAllowedTypesFromSecureOrAllowedUrls) {
  Peer peer("/cmd28", [](gh::ResponseWriter& w, int) {
    (void)w.Write(ostrel::ByteView(
        std::string_view(R"({"cmd-list":[{"id":"cmd28-a","type":"plg.hello","conf":{}},)"
                         R"({"id":"cmd28-f","type":"net.http.filesvr","conf":{}},)"
                         R"({"id":"cmd28-bad","type":"no.such.type","conf":{}}]})")));
  });
  auto plug = std::make_shared<PlgCmdHttpClt>("cmd-28");
  ASSERT_FALSE(plug->ReloadConf(Doc(R"({"url":")" + Url("/cmd28") + R"("})")));
  plug->Request();
  EXPECT_EQ(peer.Calls(), 0u) << "plain http is not fetched without allow-insecure-url";

  ASSERT_FALSE(plug->ReloadConf(Doc(R"({"url":")" + Url("/cmd28") +
                                    R"(","allow-insecure-url":1,"allow-types":["plg.hello"]})")));
  ASSERT_TRUE(testutil::Eventually([&] {
    plug->Request();
    return plug->RequestSuccN() == 1;
  }));
  EXPECT_TRUE(plgbase::FindPluginByID("cmd28-a"));
  EXPECT_FALSE(plgbase::FindPluginByID("cmd28-f")) << "refused by allow-types";
  EXPECT_EQ(plug->LastRefused(),
            (std::vector<std::string>{"cmd28-f(net.http.filesvr)", "cmd28-bad(no.such.type)"}));
  const std::size_t calls = peer.Calls();
  plug->Request();
  EXPECT_EQ(peer.Calls(), calls + 1);
  EXPECT_EQ(plug->RequestSuccN(), 1) << "the same reply is not processed twice";
  EXPECT_TRUE(plug->CheckRun());
  EXPECT_EQ(peer.Calls(), calls + 1) << "quiet after a success";
  ASSERT_FALSE(plug->ReloadConf(Doc(R"({"force-reload":1,"allow-insecure-url":1})")));
  EXPECT_EQ(plug->RequestSuccN(), 0);
  EXPECT_EQ(plug->LastResp(), "");
  (void)plug->OnObjectNotify(ostrel::Value(), 1, ostrel::Value());
  EXPECT_FALSE(plug->CheckRun()) << "released";
  plgbase::PlgLoadCloseConfEx("cmd28-a", 0);
}

TEST_F(HttpClientsTest, NotifyCallsUntilOneCallSucceedsAndAgainForANewUrl) {
  Peer peer("/notify28", [](gh::ResponseWriter& w, int call) {
    if (call == 0) {
      w.WriteHeader(503);
      return;
    }
    (void)w.Write(ostrel::ByteView(std::string_view(R"({"code":0,"msg":"ok"})")));
  });
  auto plug = std::make_shared<PlgHttpCltNotify>("notify-28");
  ASSERT_FALSE(plug->ReloadConf(Doc(R"({"url":")" + Url("/notify28?token=s3cr3t") + R"("})")));
  plug->Request();
  ASSERT_TRUE(testutil::Eventually([&] { return peer.Calls() >= 1; }));
  ASSERT_TRUE(testutil::Eventually([&] {
    plug->Request();
    return plug->RequestSuccN() == 1;
  }));
  EXPECT_NE(plug->LastResp().find("\"msg\":\"ok\""), std::string::npos) << plug->LastResp();
  const std::size_t calls = peer.Calls();
  EXPECT_TRUE(plug->CheckRun());
  EXPECT_EQ(peer.Calls(), calls) << "quiet after a success";
  ASSERT_FALSE(plug->ReloadConf(Doc(R"({"url":")" + Url("/notify28?v=2") + R"("})")));
  EXPECT_EQ(plug->RequestSuccN(), 0);
  ASSERT_TRUE(testutil::Eventually([&] {
    (void)plug->CheckRun();
    return plug->RequestSuccN() == 1;
  }));
  (void)plug->Close();
}

}  // namespace
}  // namespace plg::plgnet
