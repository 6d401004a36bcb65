// The object pool's HTTP API through curl and through the remote adapter over loopback: the
// replies and their error codes, the bearer token, replacements in leased data and the
// adapter's queue limit.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/test_server.h"
#include "obj_pool_fixture.h"
#include "plg/plgutils/obj_pool_remote.h"

namespace plg::plgutils {
namespace {

using namespace std::chrono_literals;
using goutils::gohttp::testing::Curl;
using myproj::wrapper::SuperValue;
using testing::Doc;
using testing::PoolFixture;

class ObjPoolHttpTest : public PoolFixture {
 protected:
  static void SetUpTestSuite() {
    goutils::gohttp::CheckDefaultHttpServeMux();
    server_ = new goutils::gohttp::testing::TestServer(nullptr);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  ~ObjPoolHttpTest() override {
    for (auto& a : adapters_)
      (void)a->Close();  // always succeeds
  }

  std::string Api(const std::string& op) const { return server_->Url(prefix_ + "/" + op); }
  // The reply's JSON document.
  SuperValue Post(const std::string& op, const std::string& body,
                  std::vector<std::string> args = {}) {
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data", body, Api(op)});
    last_ = Curl(args);
    return Doc(last_.body);
  }
  std::shared_ptr<ObjStorageAdapter> Adapter(const std::string& extra = "",
                                             const std::string& url = "") {
    auto a = std::make_shared<ObjStorageAdapter>("adapter");
    EXPECT_FALSE(a->ReloadConf(Doc(ostrel::Sprintf(
        R"({"url":"%s"%s})", url.empty() ? server_->Url(prefix_ + "/") : url, extra))));
    adapters_.push_back(a);
    return a;
  }
  // The adapter's lease: the document, or "!" and the error text in `err`.
  std::shared_ptr<SuperValue> Lease(ObjStorageAdapter& a, const std::string& json,
                                    std::string* err) {
    auto doc = std::make_shared<SuperValue>(Doc(json));
    const ostrel::Value v = a.GetValue(1, {ostrel::Value(doc)});
    *err = v.kind() == ostrel::Kind::Error ? ostrel::ErrText(v.AsError()) : "";
    return doc;
  }

  static inline goutils::gohttp::testing::TestServer* server_ = nullptr;
  goutils::gohttp::testing::CurlReply last_;
  // The adapters' queue limit runs on it; they are closed before it goes.
  goutils::utils::testing_rig::WheelTestClock queue_clock_;
  std::vector<std::shared_ptr<ObjStorageAdapter>> adapters_;
};

TEST_F(ObjPoolHttpTest, CurlGetPingRelease) {
  Start(R"([{"id":"acc1","data":{"user":"u1","pass":"p1"}}])");
  EXPECT_EQ(Post("get", R"({"id":"acc1"})").AsInt64("errcode", 0), 101);
  EXPECT_EQ(Post("get", R"({"sessionid":"s1"})").StringByName("msg", ""),
            "首次启动60秒内无法获取对象, 请稍等");
  PastWindow();
  SuperValue got = Post("get", R"({"requestdata":"rd","sessionid":"s1","x":1})");
  EXPECT_EQ(
      got.AsJSONStringEx(false, false),
      R"({"requestdata":"rd","sessionid":"s1","x":1,"id":"acc1","match":"","data":{"user":"u1","pass":"p1"},"code":0})");
  SuperValue refused = Post("get", R"({"sessionid":"s2"})");
  EXPECT_EQ(refused.AsInt64("errcode", 0), 102);
  EXPECT_EQ(refused.StringByName("msg", ""), "没有可用账号");
  EXPECT_TRUE(Logged("获取失败:没有可用账号, req:"));

  EXPECT_EQ(Post("ping", R"({"sessionid":"s1"})").StringByName("msg", ""), "缺少对象id");
  EXPECT_EQ(Post("ping", R"({"sessionid":"s1","id":"acc1","data":"alive"})").AsInt64("code", 9), 0);
  SuperValue bad = Post("ping", R"({"sessionid":"zz","id":"acc1"})");
  EXPECT_EQ(bad.AsInt64("errcode", 0), 102);
  EXPECT_EQ(bad.StringByName("msg", ""), "SESSION已经下线, acc1:zz");
  // Parameters from the query string when the body lacks them.
  last_ = Curl({"-X", "POST", Api("release") + "?sessionid=s1&id=acc1&reason=done"});
  EXPECT_EQ(Doc(last_.body).AsInt64("code", 9), 0);
  EXPECT_EQ(pool_->OnlineCnt(), 0);
  EXPECT_TRUE(Logged("[s1][acc1]释放对象, reason:done"));
  SuperValue no_id = Post("release", R"({"sessionid":"s1"})");
  EXPECT_EQ(no_id.AsInt64("errcode", 0), 101);
}

TEST_F(ObjPoolHttpTest, TokenGuardsTheApi) {
  Start(R"([{"id":"acc1"}])", R"(,"api-token":"t0ken")");
  PastWindow();
  Post("get", R"({"sessionid":"s1"})");
  EXPECT_EQ(last_.code, 401);
  Post("get", R"({"sessionid":"s1"})", {"-H", "Authorization: Bearer wrong"});
  EXPECT_EQ(last_.code, 401);
  // Checked on the head: 30 MB announced and one byte sent are refused at once.
  last_ = Curl({"--max-time", "20", "-H", "Content-Length: 30000000", "--data", "x", Api("get")});
  EXPECT_EQ(last_.code, 401);
  EXPECT_EQ(pool_->OnlineCnt(), 0);
  EXPECT_EQ(Post("get", R"({"sessionid":"s1"})", {"-H", "Authorization: Bearer t0ken"})
                .StringByName("id", ""),
            "acc1");

  std::string err;
  auto without = Adapter();
  Lease(*without, R"({"sessionid":"s2"})", &err);
  EXPECT_EQ(err, "401:unauthorized");
  auto with = Adapter(R"(,"api-token":"t0ken")");
  auto doc = Lease(*with, R"({"sessionid":"s2","id":"acc1","requestuser":"u"})", &err);
  EXPECT_EQ(err, "102:获取失败:对象");
  doc = Lease(*with, R"({"sessionid":"s1","id":"acc1"})", &err);
  EXPECT_EQ(err, "102:[s1]已经获取了一个对象，SESSIONID是否重复?");
}

TEST_F(ObjPoolHttpTest, AdapterLeasesPingsAndReleasesOverLoopback) {
  Start(R"([{"id":"acc1","data":{"Host":"h1","url":"http://HOST:1/x","pass":"pa$s1"}}])");
  PastWindow();
  std::string err;
  auto plain = Adapter();
  auto doc = Lease(*plain, R"({"sessionid":"s1"})", &err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(doc->StringByName("id", ""), "acc1");
  EXPECT_EQ(doc->StringByPath("data.url", ""), "http://HOST:1/x");
  Lease(*plain, R"({"sessionid":"s2"})", &err);
  EXPECT_EQ(err, "102:没有可用账号");

  auto ping = std::make_shared<SuperValue>(Doc(R"({"sessionid":"s1","id":"acc1","data":"d"})"));
  EXPECT_FALSE(plain->OperaAction(1, {ostrel::Value(ping)}));
  EXPECT_EQ(ping->AsInt64("code", 9), 0);
  auto lost = std::make_shared<SuperValue>(Doc(R"({"sessionid":"nobody","id":"acc1"})"));
  EXPECT_FALSE(plain->OperaAction(1, {ostrel::Value(lost)})) << "the pool's refusal is copied";
  EXPECT_EQ(lost->AsInt64("errcode", 0), 102);
  auto rel = std::make_shared<SuperValue>(Doc(R"({"sessionid":"s1","id":"acc1"})"));
  EXPECT_FALSE(plain->OperaAction(2, {ostrel::Value(rel)}));
  EXPECT_EQ(pool_->OnlineCnt(), 0);
  auto missing = std::make_shared<SuperValue>(Doc(R"({"sessionid":"s1"})"));
  EXPECT_EQ(ostrel::ErrText(plain->OperaAction(2, {ostrel::Value(missing)})), "对象ID为空");
  EXPECT_EQ(ostrel::ErrText(plain->OperaAction(1, {})), "非法的传入参数");

  // Replacements: any letter case of the key, the value taken literally.
  auto repl = Adapter(R"(,"data-repl":"host=alpha\n pa$s1 =x$0y\n=dropped")");
  doc = Lease(*repl, R"({"sessionid":"s3"})", &err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(doc->StringByPath("data.alpha", ""), "h1");
  EXPECT_EQ(doc->StringByPath("data.url", ""), "http://alpha:1/x");
  EXPECT_EQ(doc->StringByPath("data.pass", ""), "x$0y");
  Release("s3", "acc1");
  // A replacement that breaks the JSON keeps the data as sent.
  auto breaking = Adapter(R"(,"data-repl":"\"url\"=url")");
  doc = Lease(*breaking, R"({"sessionid":"s4"})", &err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(doc->StringByPath("data.pass", ""), "pa$s1");
}

TEST_F(ObjPoolHttpTest, ReleaseWithAnUnreachablePoolReportsNothing) {
  Start("[]");
  auto gone = Adapter("", "http://127.0.0.1:1/pool");
  auto rel = std::make_shared<SuperValue>(Doc(R"({"sessionid":"s1","id":"a"})"));
  EXPECT_FALSE(gone->OperaAction(2, {ostrel::Value(rel)}));
  std::string err;
  Lease(*gone, R"({"sessionid":"s1"})", &err);
  EXPECT_NE(err, "");
}

TEST_F(ObjPoolHttpTest, LeaseWaitingTooLongInTheQueueIsNeverSent) {
  // A pool stand-in whose first answer waits until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int calls = 0;
  auto mux = std::make_shared<goutils::gohttp::GoHttpServeMux>("/");
  mux->RegisterHandleFunc("/slow/get",
                          [&](goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request&) {
                            std::unique_lock lock(mu);
                            ++calls;
                            cv.wait(lock, [&] { return open; });
                            (void)w.Write(R"({"code":0,"id":"a","data":{}})");
                          });
  goutils::gohttp::testing::TestServer slow(mux);
  auto& clock = queue_clock_;
  auto a = std::make_shared<ObjStorageAdapter>("adapter-q");
  a->ConfigClock(clock);
  adapters_.push_back(a);
  ASSERT_FALSE(a->ReloadConf(Doc(ostrel::Sprintf(R"({"url":"%s"})", slow.Url("/slow")))));
  std::string err1, err2;
  auto first = std::async(std::launch::async, [&] { Lease(*a, R"({"sessionid":"q"})", &err1); });
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard lock(mu);
    return calls == 1;
  }));
  auto second = std::async(std::launch::async, [&] { Lease(*a, R"({"sessionid":"q"})", &err2); });
  while (second.wait_for(20ms) != std::future_status::ready)
    clock.Advance(11s);
  EXPECT_EQ(err2, "排队执行超时");
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  first.get();
  EXPECT_EQ(err1, "");
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace plg::plgutils
