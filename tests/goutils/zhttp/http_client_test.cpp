// The HTTP client against a server of the test: status texts with reason phrases, gzip,
// redirect limits, time-outs, connection reuse and certificate verification, and the
// failure rules of HttpGet, GetUrl, GetUrlAsJSON and PostJsonEx2.
#include "goutils/zhttp/http_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "MyProj/PrjHttpClt/http_clt.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/test_server.h"
#include "ostrel/format.h"
#include "testutil/threads.h"

namespace goutils::zhttp {
namespace {

namespace fs = std::filesystem;
using gohttp::Request;
using gohttp::ResponseWriter;
using gohttp::testing::RunCommand;
using gohttp::testing::TestServer;

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : mux_(std::make_shared<gohttp::GoHttpServeMux>("/")) {
    Reply("/empty404", 404, "");
    Reply("/body404", 404, "nope");
    Reply("/created", 201, "made");
    Reply("/fail500", 500, R"({"code":-1,"msg":"broken"})");
    Reply("/down", 503, "");
    Reply("/ok", 200, "fine");
    Reply("/json-fail", 200, "{\"code\":-1,\"msg\":\"said \\\"no\\\"\"}");
    Reply("/json-accent", 200, "{\"name\":\"caf\xC3\xA9!\",\"han\":\"中文\"}");
    Reply("/empty", 200, "");
    Reply("/blank", 200, " \r\n\t");
    Reply("/no-text", 200, "\x01\xC3\xA9");
    mux_->RegisterHandleFunc("/r/", [](ResponseWriter& w, Request& r) {
      int n = std::stoi(r.url.Path.substr(3));
      if (n == 0) return (void)w.Write("arrived");
      gohttp::Redirect(w, r, "/r/" + std::to_string(n - 1), 302);
    });
    mux_->RegisterHandleFunc("/to-file", [](ResponseWriter& w, Request& r) {
      gohttp::Redirect(w, r, "file:///etc/passwd", 302);
    });
    mux_->RegisterHandleFunc("/gzip", [](ResponseWriter& w, Request& r) {
      if (r.header.Get("Accept-Encoding").find("gzip") == std::string::npos)
        return (void)w.Write("plain");
      w.Header().Set("Content-Encoding", "gzip");
      (void)w.Write(RunCommand("printf 'zipped text' | gzip -c"));
    });
    mux_->RegisterHandleFunc("/post", [](ResponseWriter& w, Request& r) {
      auto [body, err] = r.ReadAll();
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(
          ostrel::Sprintf(R"({"code":-1,"type":%q,"got":%q})", r.header.Get("Content-Type"), body));
    });
    mux_->RegisterHandleFunc("/peer", [this](ResponseWriter& w, Request& r) {
      std::lock_guard lock(mu_);
      peers_.insert(r.remote_addr);
      (void)w.Write("x");
    });
  }
  void Reply(const std::string& path, int code, std::string body) {
    mux_->RegisterHandleFunc(path, [code, body](ResponseWriter& w, Request&) {
      w.WriteHeader(code);
      if (!body.empty()) (void)w.Write(body);
    });
  }

  std::shared_ptr<gohttp::GoHttpServeMux> mux_;
  std::mutex mu_;
  std::set<std::string> peers_;
};

TEST_F(ClientTest, HttpGetTreatsAnythingButSuccessAsAnError) {
  TestServer s(mux_);
  struct Case {
    const char* path;
    std::string body;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"/ok", "fine", ""},
           {"/empty404", "", "404 Not Found"},
           {"/body404", "", "404 nope"},
           {"/created", "", "201 made"},
       }) {
    auto [body, err] = HttpGet(s.Url(c.path));
    EXPECT_EQ(body, c.body) << c.path;
    EXPECT_EQ(ostrel::ErrText(err), c.err) << c.path;
  }
}

TEST_F(ClientTest, GetUrlFailsOnlyWhenTheServiceIsAbsent) {
  TestServer s(mux_);
  using myproj::prjhttpclt::GetUrl;
  EXPECT_EQ(GetUrl(s.Url("/fail500")).value, R"({"code":-1,"msg":"broken"})");
  EXPECT_FALSE(GetUrl(s.Url("/fail500")).err);
  EXPECT_EQ(ostrel::ErrText(GetUrl(s.Url("/body404")).err), "404 Not Found");
  EXPECT_EQ(ostrel::ErrText(GetUrl(s.Url("/down")).err), "503 Service Unavailable");
  auto refused = GetUrl("http://127.0.0.1:1/x");
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(refused.err->Error().starts_with("Get \"http://127.0.0.1:1/x\": "))
      << refused.err->Error();
}

TEST_F(ClientTest, JsonCallsTurnFailureRepliesIntoErrorsOnlyForGet) {
  TestServer s(mux_);
  auto [doc, err] = myproj::prjhttpclt::GetUrlAsJSON(s.Url("/json-fail"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(ostrel::ErrText(err), "said \"no\"");
  EXPECT_EQ(doc->AsInt64("code", 0), -1);
  auto accent = myproj::prjhttpclt::GetUrlAsJSON(s.Url("/json-accent"));
  ASSERT_FALSE(accent.err);
  EXPECT_EQ(accent.value->StringByName("name", ""), "caf !");
  EXPECT_EQ(accent.value->StringByName("han", ""), "中文");
  auto posted = myproj::prjhttpclt::PostJsonEx2(s.Url("/post"), R"({"a":"é"})");
  ASSERT_FALSE(posted.err);
  EXPECT_EQ(posted.value->AsInt64("code", 0), -1);
  EXPECT_EQ(posted.value->StringByName("type", ""), "application/json");
  EXPECT_EQ(posted.value->StringByName("got", ""), R"({"a":"é"})");
  posted.value->Clear();
  EXPECT_EQ(ostrel::ErrText(myproj::prjhttpclt::PostJsonEx2(s.Url("/down"), "{}").err),
            "503 Service Unavailable");
}

// A reply that holds no value is an error naming the body, never a missing document
// without an error.
TEST_F(ClientTest, JsonCallsRefuseABodyThatHoldsNoValue) {
  TestServer s(mux_);
  using myproj::prjhttpclt::GetUrlAsJSON;
  using myproj::prjhttpclt::PostJsonEx2;
  for (const std::string path : {"/empty", "/blank"}) {
    const std::string body = path == "/empty" ? "" : " \r\n\t";
    auto got = GetUrlAsJSON(s.Url(path));
    EXPECT_FALSE(got.value.has_value()) << path;
    EXPECT_EQ(ostrel::ErrText(got.err), "非法的响应数据:" + body) << path;
    auto posted = PostJsonEx2(s.Url(path), "{}");
    EXPECT_FALSE(posted.value.has_value()) << path;
    EXPECT_EQ(ostrel::ErrText(posted.err), "非法的响应数据:" + body) << path;
  }
  // Nothing is left of it once the characters outside the kept set are gone.
  EXPECT_EQ(ostrel::ErrText(GetUrlAsJSON(s.Url("/no-text")).err), "非法的响应数据:\x01\xC3\xA9");
}

TEST_F(ClientTest, GzipRedirectsAndSchemes) {
  TestServer s(mux_);
  auto [gz, err] = DefaultHttpGet(s.Url("/gzip"));
  ASSERT_FALSE(err);
  EXPECT_EQ(gz.Body, "zipped text");
  auto ten = DefaultHttpGet(s.Url("/r/10"));
  ASSERT_FALSE(ten.err);
  EXPECT_EQ(ten.value.Body, "arrived");
  auto eleven = DefaultHttpGet(s.Url("/r/11"));
  EXPECT_EQ(ostrel::ErrText(eleven.err),
            "Get \"" + s.Url("/r/11") + "\": stopped after 10 redirects");
  EXPECT_TRUE(DefaultHttpGet(s.Url("/to-file")).err);
  EXPECT_TRUE(DefaultHttpGet("file:///etc/passwd").err);
}

TEST_F(ClientTest, ConnectionsAreReusedAcrossCalls) {
  TestServer s(mux_);
  for (int i = 0; i < 5; ++i)
    ASSERT_FALSE(HttpGet(s.Url("/peer")).err);
  std::lock_guard lock(mu_);
  EXPECT_EQ(peers_.size(), 1u);
}

TEST_F(ClientTest, ServerThatDoesNotAnswerTimesOut) {
  testutil::Gate gate;
  mux_->RegisterHandleFunc("/slow", [&](ResponseWriter& w, Request&) {
    gate.Wait();
    (void)w.Write("late");
  });
  TestServer s(mux_);
  HttpClientOptions o;
  o.timeout = std::chrono::milliseconds(300);
  HttpClient client(o);
  auto [reply, err] = client.Get(s.Url("/slow"));
  ASSERT_TRUE(err);
  EXPECT_NE(err->Error().find("imed out"), std::string::npos) << err->Error();
  gate.Open();
}

TEST(HttpClientTls, CertificatesAreVerified) {
  fs::path dir = fs::path(::testing::TempDir()) / ("tls_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string d = dir.string();
  RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/k.pem -out " + d +
             "/c.pem -days 1 -subj /CN=localhost 2>/dev/null");
  std::string script =
      "import http.server,ssl,sys\n"
      "s=http.server.HTTPServer(('127.0.0.1',0),http.server.SimpleHTTPRequestHandler)\n"
      "c=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); "
      "c.load_cert_chain(sys.argv[1]+'/c.pem',sys.argv[1]+'/k.pem')\n"
      "s.socket=c.wrap_socket(s.socket,server_side=True)\n"
      "print(s.server_address[1],flush=True)\n"
      "s.handle_request()\n";
  FILE* p = ::popen(("/usr/bin/python3 -c " + gohttp::testing::ShellQuote(script) + " " + d +
                     " 2>/dev/null & echo $!")
                        .c_str(),
                    "r");
  ASSERT_NE(p, nullptr);
  int pid = 0, port = 0;
  ASSERT_EQ(std::fscanf(p, "%d %d", &pid, &port), 2);
  auto [reply, err] = DefaultHttpGet("https://127.0.0.1:" + std::to_string(port) + "/");
  ::kill(pid, SIGTERM);
  ::pclose(p);
  fs::remove_all(dir);
  ASSERT_TRUE(err);
  EXPECT_NE(err->Error().find("certificate"), std::string::npos) << err->Error();
}

}  // namespace
}  // namespace goutils::zhttp
