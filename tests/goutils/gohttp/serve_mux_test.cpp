// The prefix serve mux and the standard multiplexer: first registration wins, longest
// prefix, exact paths, removal, the entry hook, mounting under a prefix, redirects and the
// 500 reply with a dump for a failing handler.
#include "goutils/gohttp/serve_mux.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "goutils/gohttp/recorder.h"
#include "goutils/utils/app_hooks.h"
#include "ostrel/panic.h"

namespace goutils::gohttp {
namespace {

namespace fs = std::filesystem;
using testing::NewRequest;
using testing::ResponseRecorder;

HandlerRef Named(std::string name) {
  return MakeHandler(
      [name](ResponseWriter& w, Request& r) { (void)w.Write(name + " " + r.url.Path); });
}

std::string Serve(Handler& h, std::string_view target, int* code = nullptr) {
  ResponseRecorder w;
  Request r = NewRequest("GET", target);
  h.ServeHTTP(w, r);
  if (code) *code = w.code;
  return w.body;
}

TEST(GoHttpServeMux, MatchesExactThenLongestPrefix) {
  GoHttpServeMux mux("/");
  ASSERT_TRUE(mux.RegisterHandler("/a/", Named("a/")));
  ASSERT_TRUE(mux.RegisterHandler("/a/b/", Named("a/b/")));
  ASSERT_TRUE(mux.RegisterHandler("/plug/status", Named("status")));
  EXPECT_FALSE(mux.RegisterHandler("/a/", Named("second")));
  EXPECT_FALSE(mux.RegisterHandler("", Named("empty")));
  struct Case {
    const char* target;
    int code;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"/a/b/c", 200, "a/b/ /a/b/c"},
           {"/a/c", 200, "a/ /a/c"},
           {"/a/", 200, "a/ /a/"},
           {"/a/b", 200, "a/ /a/b"},
           {"/a", 404, "404 page not found\n"},
           {"/plug/status", 200, "status /plug/status"},
           {"/plug/statusx", 404, "404 page not found\n"},
       }) {
    int code = 0;
    EXPECT_EQ(Serve(mux, c.target, &code), c.body) << c.target;
    EXPECT_EQ(code, c.code) << c.target;
  }
  mux.UnRegisterHandleFunc("/a/b/");
  EXPECT_EQ(Serve(mux, "/a/b/c"), "a/ /a/b/c");
  mux.UnRegisterHandleFunc("/a/");
  mux.UnRegisterHandleFunc("/never");
  int code = 0;
  EXPECT_EQ(Serve(mux, "/a/c", &code), "404 page not found\n");
  EXPECT_EQ(code, 404);
  // A removed pattern may be registered anew.
  EXPECT_TRUE(mux.RegisterHandler("/a/", Named("again")));
  EXPECT_EQ(Serve(mux, "/a/x"), "again /a/x");
}

TEST(GoHttpServeMux, NotFoundReplyIsPlainTextThatMustNotBeSniffed) {
  GoHttpServeMux mux("/");
  ResponseRecorder w;
  Request r = NewRequest("GET", "/none");
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
}

TEST(GoHttpServeMux, EntryHookThatRefusesStopsEverything) {
  GoHttpServeMux mux("/");
  ASSERT_TRUE(mux.RegisterHandler("/x", Named("x")));
  int hooked = 0;
  mux.SetOnHttpRequestEntry([&](ResponseWriter&, Request&) {
    ++hooked;
    return false;
  });
  ResponseRecorder w;
  Request r = NewRequest("GET", "/x");
  mux.ServeHTTP(w, r);
  EXPECT_EQ(hooked, 1);
  EXPECT_FALSE(w.Written());
  EXPECT_EQ(w.body, "");
  mux.SetOnHttpRequestEntry([](ResponseWriter&, Request&) { return true; });
  EXPECT_EQ(Serve(mux, "/x"), "x /x");
}

TEST(GoHttpServeMux, PrefixMuxSeesStrippedPathsWithOrWithoutTrailingSlash) {
  for (const char* prefix : {"/api/", "/api"}) {
    StdServeMux std_mux;
    auto mux = NewGoHttpServeMux(prefix, std_mux);
    EXPECT_EQ(mux->PrefixPattern(), "/api");
    ASSERT_TRUE(mux->RegisterHandler("/x", Named("x")));
    EXPECT_EQ(Serve(std_mux, "/api/x"), "x /x") << prefix;
    // The bare prefix is redirected to the subtree.
    ResponseRecorder w;
    Request r = NewRequest("GET", "/api?q=1");
    std_mux.ServeHTTP(w, r);
    EXPECT_EQ(w.code, 301);
    EXPECT_EQ(w.sent.Get("Location"), "/api/?q=1");
  }
}

TEST(StdServeMux, RedirectsUncleanPathsAndRefusesSecondMount) {
  StdServeMux std_mux;
  auto root = NewGoHttpServeMux("/", std_mux);
  ASSERT_TRUE(root->RegisterHandler("/b/", Named("b")));
  struct Case {
    const char* target;
    const char* location;
  };
  for (const Case& c : std::vector<Case>{
           {"/a/../b/", "/b/"},
           {"//b//c", "/b/c"},
           {"/b/./c?x=1", "/b/c?x=1"},
           {"/%2e%2e/b/c", "/b/c"},
       }) {
    ResponseRecorder w;
    Request r = NewRequest("GET", c.target);
    std_mux.ServeHTTP(w, r);
    EXPECT_EQ(w.code, 301) << c.target;
    EXPECT_EQ(w.sent.Get("Location"), c.location) << c.target;
  }
  EXPECT_FALSE(std_mux.Handle("/", Named("second")));
  EXPECT_EQ(Serve(std_mux, "/b/c"), "b /b/c");
}

TEST(StripPrefix, CutsThePrefixOrAnswers404) {
  HandlerRef h = StripPrefix("/plug/logs/", Named("files"));
  EXPECT_EQ(Serve(*h, "/plug/logs/"), "files ");
  EXPECT_EQ(Serve(*h, "/plug/logs/a.txt"), "files a.txt");
  int code = 0;
  EXPECT_EQ(Serve(*h, "/other", &code), "404 page not found\n");
  EXPECT_EQ(code, 404);
}

class MuxPanicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("mux_dump_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    saved_ = utils::LogDir();
    utils::SetLogDir(dir_.string() + "/");
  }
  void TearDown() override {
    utils::SetLogDir(saved_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string saved_;
};

TEST_F(MuxPanicTest, FailingHandlerGives500AndADumpNamingThePath) {
  GoHttpServeMux mux("/");
  ASSERT_TRUE(mux.RegisterHandleFunc(
      "/boom", [](ResponseWriter&, Request&) { throw ostrel::Panic("handler failed"); }));
  ASSERT_TRUE(mux.RegisterHandleFunc("/half", [](ResponseWriter& w, Request&) {
    (void)w.Write("partial");
    throw ostrel::Panic("late failure");
  }));
  ResponseRecorder w;
  Request r = NewRequest("GET", "/boom");
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "Internal Server Error\n");
  // What a handler already wrote stays the reply.
  int code = 0;
  EXPECT_EQ(Serve(mux, "/half", &code), "partial");
  EXPECT_EQ(code, 200);
  std::vector<std::string> dumps;
  for (const auto& e : fs::directory_iterator(dir_)) {
    std::ifstream in(e.path());
    dumps.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(dumps.size(), 2u);
  std::sort(dumps.begin(), dumps.end());
  bool boom = false;
  for (const auto& d : dumps) {
    if (d.find("handler failed") != std::string::npos) {
      boom = true;
      EXPECT_NE(d.find("/boom"), std::string::npos);
    }
  }
  EXPECT_TRUE(boom);
}

TEST(DefaultHttpServeMux, RegistersOnlyOnceItExists) {
  if (!DefaultHttpServeMux()) {
    Handle("/early", Named("early"));
    CheckDefaultHttpServeMux();
    int code = 0;
    Serve(DefaultServeMux(), "/early", &code);
    EXPECT_EQ(code, 404);
  }
  CheckDefaultHttpServeMux();
  auto mux = DefaultHttpServeMux();
  ASSERT_NE(mux, nullptr);
  HandleFunc("/dm/x", [](ResponseWriter& w, Request&) { (void)w.Write("dm"); });
  EXPECT_EQ(Serve(DefaultServeMux(), "/dm/x"), "dm");
  UnHandle("/dm/x");
  int code = 0;
  Serve(DefaultServeMux(), "/dm/x", &code);
  EXPECT_EQ(code, 404);
}

}  // namespace
}  // namespace goutils::gohttp
