// InnerHttp: interfaces under a plug-in's prefix on the shared mux, preflight answers and
// request traces, through a real server and curl.
#include "plg/plgnet/inner_http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "MyProj/PrjHttpUtils/httprec.h"
#include "console_fixture.h"
#include "goutils/gohttp/recorder.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/test_server.h"
#include "goutils/utils/sync_cycle_list.h"

namespace plg::plgnet {
namespace {

using testing::Curl;
using testing::CurlReply;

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
  // The first entry of the trace list.
  std::string FirstTrace() {
    std::string entry;
    http_->Tracelst()->Range([&](const ostrel::Args& v) {
      entry = v.front().AsString();
      return false;
    });
    return entry;
  }

  std::shared_ptr<InnerHttp> http_ = NewInnerHttp({});
  std::atomic<int> calls_{0};  // the handler threads count, the test reads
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
  EXPECT_EQ(calls_.load(), 0);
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
  ASSERT_EQ(http_->Tracelst()->Count(), 1);
  const std::string entry = FirstTrace();
  EXPECT_NE(entry.find("请求参数\nurl:/tr/get\nMethod:POST\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Authorization:[****]"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("c2VjcmV0"), std::string::npos) << entry;
  EXPECT_EQ(entry.find("pw-1"), std::string::npos) << entry;
  EXPECT_NE(entry.find("响应("), std::string::npos) << entry;
  EXPECT_NE(entry.find(R"({"code":0,"name":"n1"})"), std::string::npos) << entry;
  Reload(R"({"trace-debug":0})");
  (void)Curl(Url("/tr/get"));
  EXPECT_EQ(http_->Tracelst()->Count(), 1);
}

// Runs curl with the body in a file of its own (a body of megabytes does not fit a command).
CurlReply PostFile(const std::string& body, const std::string& url) {
  const std::string file = ::testing::TempDir() + "/inner_body_" + std::to_string(::getpid());
  {
    std::ofstream out(file, std::ios::binary);
    out << body;
  }
  // No "Expect: 100-continue": the reply parsed is the first.
  auto reply =
      Curl("-H 'Expect:' -H 'Content-Type: application/json' --data-binary @" + file + " " + url);
  std::remove(file.c_str());
  return reply;
}

// A JSON document of exactly n bytes.
std::string JsonOfSize(std::size_t n) {
  std::string doc = R"({"name":"big","pad":")";
  doc += std::string(n - doc.size() - 2, 'p');
  return doc + "\"}";
}

TEST_F(InnerHttpTest, AJSONInterfaceTakesBodiesUpToItsCap) {
  Reload(R"({"api-prefix":"/cap"})");
  RegisterGet();
  JSONApiOptions small;
  small.max_body_bytes = 100;
  http_->CheckRegisterJSONApi(
      "small", [](myproj::prjhttputils::HttpRec& rec) { rec.ResponseJSONValues("code", 0); },
      small);
  struct Case {
    const char* api;
    std::size_t size;
    int status;
  } cases[] = {
      {"/cap/get", kJSONApiMaxBody, 200},
      {"/cap/get", kJSONApiMaxBody + 1, 413},
      {"/cap/small", 100, 200},
      {"/cap/small", 101, 413},
  };
  for (const auto& c : cases) {
    auto reply = PostFile(JsonOfSize(c.size), Url(c.api));
    EXPECT_EQ(reply.status, c.status) << c.api << " " << c.size;
  }
  EXPECT_EQ(calls_.load(), 1) << "a body beyond the cap never reaches the interface";
}

TEST_F(InnerHttpTest, AdmissionRunsOnTheHeadBeforeAnyBodyIsRead) {
  Reload(R"({"api-prefix":"/adm"})");
  std::atomic<int> admitted{0};
  JSONApiOptions options;
  options.admit = [&](myproj::prjhttputils::HttpRec& rec) {
    if (rec.ReqR->header.Get("X-Key") == "k") {
      ++admitted;
      return true;
    }
    rec.RespW->WriteHeader(401);
    rec.ResponseJSONValues("code", -1, "msg", "unauthorized");
    return false;
  };
  http_->CheckRegisterJSONApi(
      "get",
      [this](myproj::prjhttputils::HttpRec& rec) {
        ++calls_;
        rec.ResponseJSONValues("code", 0, "name", rec.Req->StringByName("name", "none"));
      },
      options);
  // 30 MB announced and one byte sent: the refusal comes at once, nothing is waited for.
  auto refused = Curl("-H 'Content-Length: 30000000' --data x --max-time 20 " + Url("/adm/get"));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"code":-1,"msg":"unauthorized"})");
  EXPECT_EQ(calls_.load(), 0);
  auto ok = Curl("-H 'X-Key: k' --data '{\"name\":\"a\"}' " + Url("/adm/get"));
  EXPECT_EQ(ok.body, R"({"code":0,"name":"a"})");
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(Curl("-X OPTIONS " + Url("/adm/get")).body, "succ") << "preflights need no key";
}

TEST_F(InnerHttpTest, TracesKeepTheStartOfLongBodies) {
  Reload(R"({"api-prefix":"/tl","trace-debug":1})");
  RegisterGet();
  const std::string body =
      R"({"name":"n1","password":"pw-1","pad":")" + std::string(100000, 'p') + "\"}";
  EXPECT_EQ(PostFile(body, Url("/tl/get")).body, R"({"code":0,"name":"n1"})");
  ASSERT_EQ(http_->Tracelst()->Count(), 1);
  const std::string entry = FirstTrace();
  EXPECT_LT(entry.size(), 2 * kTraceBodyBytes) << "the body is cut, the heads are short";
  EXPECT_NE(entry.find(R"({"name":"n1")"), std::string::npos);
  EXPECT_EQ(entry.find("pw-1"), std::string::npos) << entry;
  EXPECT_NE(entry.find(R"({"code":0,"name":"n1"})"), std::string::npos);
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
