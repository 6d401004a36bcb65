// InnerHttp: interfaces under a plug-in's prefix on the shared mux, preflight answers and
// request traces, through a real server and curl.
#include "plg/plgnet/inner_http.h"

#include <gtest/gtest.h>

#include "MyProj/PrjHttpUtils/httprec.h"
#include "console_fixture.h"
#include "goutils/gohttp/recorder.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/test_server.h"
#include "goutils/utils/sync_cycle_list.h"

namespace plg::plgnet {
namespace {

using testing::Curl;

class InnerHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    goutils::gohttp::CheckDefaultHttpServeMux();
    server_ = new goutils::gohttp::testing::TestServer(nullptr);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void TearDown() override { http_->Release(); }

  void Reload(std::string_view json) {
    auto [doc, err] = myproj::wrapper::NewSVFromBuf(json);
    ASSERT_FALSE(err);
    ASSERT_FALSE(http_->ReloadConf(&*doc));
  }
  void RegisterGet() {
    http_->CheckRegisterJSONApi("get", [this](myproj::prjhttputils::HttpRec& rec) {
      ++calls_;
      rec.ResponseJSONValues("code", 0, "name", rec.Req->StringByName("name", "none"));
    });
  }
  static std::string Url(std::string_view path) { return "'" + server_->Url(path) + "'"; }

  static inline goutils::gohttp::testing::TestServer* server_ = nullptr;
  std::shared_ptr<InnerHttp> http_ = NewInnerHttp({});
  int calls_ = 0;
};

TEST_F(InnerHttpTest, InterfacesFollowThePrefix) {
  Reload(R"({"api-prefix":"/pool/"})");
  EXPECT_EQ(http_->GetApiPrefix(), "/pool");
  RegisterGet();
  auto reply =
      Curl("-H 'Content-Type: application/json' --data '{\"name\":\"x\"}' " + Url("/pool/get"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"code":0,"name":"x"})");
  EXPECT_EQ(Curl("--data 'not json' " + Url("/pool/get")).body, R"({"code":0,"name":"none"})");

  Reload(R"({"api-prefix":"/b"})");
  RegisterGet();
  EXPECT_EQ(Curl(Url("/pool/get")).status, 404);
  EXPECT_EQ(Curl(Url("/b/get")).status, 200);
  Reload(R"({"api-prefix":""})");
  RegisterGet();
  EXPECT_EQ(Curl(Url("/get")).status, 200);
  EXPECT_EQ(Curl(Url("/b/get")).status, 404);

  auto status = myproj::wrapper::NewSVObject();
  http_->FillHttpStatus(status);
  EXPECT_EQ(status.AsJSONStringEx(false, false),
            R"({"api-prefix":"","trace-debug":0,"allow-cross":false,"handle-cnt":1})");
  http_->UnRegisterApi("get");
  EXPECT_EQ(Curl(Url("/get")).status, 404);
}

TEST_F(InnerHttpTest, PreflightAnswersSuccWithCrossAccessHeaders) {
  Reload(R"({"api-prefix":"/opt","http-allow-cross-access":"是"})");
  RegisterGet();
  auto reply = Curl("-X OPTIONS " + Url("/opt/get"));
  EXPECT_EQ(reply.body, "succ");
  EXPECT_NE(reply.head.find("Access-Control-Allow-Origin: *"), std::string::npos) << reply.head;
  EXPECT_EQ(calls_, 0);
  Reload(R"({"http-allow-cross-access":"on"})");
  EXPECT_FALSE(http_->AllowCrossAccess());
  Reload(R"({"trace-debug":0})");
  EXPECT_FALSE(http_->AllowCrossAccess()) << "a missing key keeps the setting";
}

TEST_F(InnerHttpTest, TraceKeepsRequestAndReplyWithCredentialsMasked) {
  Reload(R"({"api-prefix":"/tr","trace-debug":1})");
  RegisterGet();
  (void)Curl(
      "-H 'Authorization: Basic c2VjcmV0' --data '{\"name\":\"n1\",\"password\":\"pw-1\"}' " +
      Url("/tr/get"));
  auto list = http_->Tracelst();
  ASSERT_EQ(list->Count(), 1);
  std::string entry;
  list->Range([&](const ostrel::Args& v) {
    entry = v.front().AsString();
    return true;
  });
  EXPECT_NE(entry.find("请求参数\nurl:/tr/get\nMethod:POST\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Authorization:[****]"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("c2VjcmV0"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("pw-1"), std::string::npos) << entry;
  EXPECT_NE(entry.find("响应("), std::string::npos) << entry;
  EXPECT_NE(entry.find(R"({"code":0,"name":"n1"})"), std::string::npos) << entry;
  Reload(R"({"trace-debug":0})");
  (void)Curl(Url("/tr/get"));
  EXPECT_EQ(list->Count(), 1);
}

// Traces are a bounded list: the 1025th entry drops the oldest.
TEST_F(InnerHttpTest, TheTraceListKeepsTheNewest1024Entries) {
  Reload(R"({"api-prefix":"/tb","trace-debug":1})");
  for (int i = 0; i <= 1024; ++i) {
    goutils::gohttp::testing::ResponseRecorder w;
    auto r = goutils::gohttp::testing::NewRequest("GET", "/tb/get?n=" + std::to_string(i));
    myproj::prjhttputils::HttpRec rec(&w, &r);
    http_->CheckInitial(rec);
    rec.ResponseJSONValues("code", 0, "n", i);
  }
  auto list = http_->Tracelst();
  EXPECT_EQ(list->Count(), 1024);
  auto oldest = list->PeekFirst();
  ASSERT_TRUE(oldest);
  EXPECT_NE(oldest->front().AsString().find("url:/tb/get?n=1\n"), std::string::npos)
      << oldest->front().AsString();
}

}  // namespace
}  // namespace plg::plgnet
