// The request record: parameter precedence between query and body, body decoding, the
// reply-once flag with its hooks, JSON replies and the request helpers.
#include "MyProj/PrjHttpUtils/httprec.h"

#include <gtest/gtest.h>

#include <thread>

#include "MyProj/PrjHttpUtils/replies.h"
#include "goutils/gohttp/recorder.h"

namespace myproj::prjhttputils {
namespace {

using goutils::gohttp::testing::NewRequest;
using goutils::gohttp::testing::ResponseRecorder;
using myproj::wrapper::NewSVFromBuf;

struct Fixture {
  explicit Fixture(std::string_view target, std::string body = "",
                   std::string type = "application/json")
      : r(NewRequest("POST", target)) {
    r.body = std::make_shared<ostrel::StringReader>(body);
    r.content_length = static_cast<std::int64_t>(body.size());
    r.header.Set("Content-Type", type);
  }
  Request r;
  ResponseRecorder w;
};

TEST(HttpRec, NumbersTakeTheQueryFirstTextsTheBodyFirst) {
  Fixture f("/x?n=abc&name=q&f=no&d=2024-10-24%2016:43:45&e=&h=0x1F",
            R"({"n":5,"name":"","m":7,"e":"body","g":"是"})");
  HttpRec rec(&f.w, &f.r);
  ASSERT_FALSE(rec.CheckDecodeBody());
  EXPECT_EQ(rec.QryAsInt("n", 100), 100);  // the query wins and fails to the default
  EXPECT_EQ(rec.QryAsInt("m", 100), 7);
  EXPECT_EQ(rec.QryAsInt64("h", 0), 31);
  EXPECT_EQ(rec.QryAsString("name", "x"), "");  // the body wins even when empty
  EXPECT_EQ(rec.QryAsString("e", "x"), "body");
  EXPECT_EQ(rec.QryAsString("missing", "x"), "x");
  EXPECT_FALSE(rec.QryAsBool("f", true));
  EXPECT_TRUE(rec.QryAsBool("none", true));
  EXPECT_TRUE(rec.QryAsBool("g", false));
  EXPECT_DOUBLE_EQ(rec.QryAsFloat64("m", 1.5), 7.0);
  EXPECT_DOUBLE_EQ(rec.QryAsFloat64("name", 1.5), 1.5);
  ostrel::Time t = rec.QryAsDateTime("d", ostrel::Time());
  EXPECT_EQ(t.Format("2006-01-02 15:04:05"), "2024-10-24 16:43:45");
  // Removal takes the pair out of the body.
  EXPECT_EQ(rec.QryAsStringEx("e", "", true), "body");
  EXPECT_EQ(rec.QryAsString("e", "x"), "x");
}

TEST(HttpRec, DateFromTheQueryWithoutABody) {
  Fixture f("/x?d=2024-01-02");
  HttpRec rec(&f.w, &f.r);
  EXPECT_EQ(rec.QryAsDateTime("d", ostrel::Time()).Format("2006-01-02"), "2024-01-02");
}

TEST(HttpRec, FormBodiesAreNotRead) {
  Fixture f("/x", "a=1&b=2", "application/x-www-form-urlencoded");
  HttpRec rec(&f.w, &f.r);
  ASSERT_FALSE(rec.CheckDecodeBody());
  ASSERT_TRUE(rec.Req.has_value());
  EXPECT_EQ(rec.Req->Count(), 0);
  EXPECT_EQ(f.r.ReadAll().value, "a=1&b=2");
}

TEST(HttpRec, BrokenJsonBodyIsAnEmptyObject) {
  Fixture f("/x", "{not json", "text/plain");
  HttpRec rec(&f.w, &f.r);
  ASSERT_FALSE(rec.CheckDecodeBody());
  EXPECT_EQ(rec.BodyBuf, "{not json");
  EXPECT_EQ(rec.Req->AsJSONString(true), "{}");
}

// A body that ends in a read error: a complete declaration, then the error.
class FailingBody final : public ostrel::Reader {
 public:
  ostrel::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (sent_) return {0, goutils::gohttp::ErrBodyTooLarge()};
    sent_ = true;
    const std::string_view text = R"({"id":"x"})";
    std::copy(text.begin(), text.end(), buf.begin());
    return {text.size(), nullptr};
  }

 private:
  bool sent_ = false;
};

TEST(HttpRec, ABodyThatCouldNotBeReadIsAnError) {
  struct Case {
    const char* type;
    bool read;
  } cases[] = {
      {"application/json", true}, {"text/plain; charset=utf-8", true}, {"text/csv", false}};
  for (const Case& c : cases) {
    Fixture f("/x", "", c.type);
    f.r.body = std::make_shared<FailingBody>();
    HttpRec rec(&f.w, &f.r);
    EXPECT_EQ(rec.CheckDecodeBody(), c.read ? goutils::gohttp::ErrBodyTooLarge() : nullptr)
        << c.type;
    ASSERT_TRUE(rec.Req.has_value()) << c.type;
    EXPECT_EQ(rec.Req->Count(), 0) << c.type << ": nothing of a broken body is taken";
  }
}

TEST(HttpRec, PackRequestLetsTheBodyOverrideTheQuery) {
  Fixture f("/x?a=1&b=2", R"({"b":"body","c":[1,2]})");
  HttpRec rec(&f.w, &f.r);
  ASSERT_FALSE(rec.CheckDecodeBody());
  SuperValue doc = myproj::wrapper::NewSVObject();
  rec.PackRequest2JSON(doc);
  EXPECT_EQ(doc.StringByName("a", ""), "1");
  EXPECT_EQ(doc.StringByName("b", ""), "body");
  EXPECT_EQ(doc.ValueByName("c")->Count(), 2);
}

TEST(HttpRec, GuardedRepliesAreWrittenOnce) {
  struct Case {
    const char* name;
    std::function<void(HttpRec&)> run;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"json twice",
            [](HttpRec& r) {
              r.SetValues("a", 1);
              r.ResponseAsJSON();
              r.SetValues("b", 2);
              r.ResponseAsJSON();
            },
            R"({"a":1})"},
           {"texts then reply",
            [](HttpRec& r) {
              r.WriteText("1");
              r.WriteText("2");
              r.WriteText("3");
              r.ResponseText("4");
              r.WriteText("5");
            },
            "1234"},
           {"reply then text",
            [](HttpRec& r) {
              r.ResponseText("first");
              r.WriteText("late");
              r.ResponseCodeAndMsg(0, "late");
            },
            "first"},
           {"refused by the before hook",
            [](HttpRec& r) {
              r.OnBeforeResponseFunc = [](HttpRec&) { return false; };
              r.ResponseText("no");
              r.OnBeforeResponseFunc = nullptr;
              r.ResponseAsJSON();
            },
            ""},
       }) {
    Fixture f("/x");
    HttpRec rec(&f.w, &f.r);
    c.run(rec);
    EXPECT_EQ(f.w.body, c.body) << c.name;
    EXPECT_EQ(rec.RespFlag.load(), 1) << c.name;
  }
}

TEST(HttpRec, HooksSeeEveryGuardedReplyInOrder) {
  Fixture f("/x");
  HttpRec rec(&f.w, &f.r);
  std::vector<std::string> seen;
  rec.BeforeRespLs->AddListener(
      ostrel::Value("l"), [&](const ostrel::Value&, const ostrel::Args& a) {
        seen.push_back("before:" + std::string(a.at(0).kind() == ostrel::Kind::Bytes
                                                   ? a[0].AsBytes().view()
                                                   : "doc"));
      });
  rec.AfterResponse = [&] { seen.push_back("after"); };
  rec.OnResponseFunc = [&](const Header&, std::string_view body) {
    seen.push_back("on:" + std::string(body));
  };
  rec.AddAfterResponseListener([&](const Header& h, std::string_view) {
    seen.push_back("listener:" + h.Get("Content-Type"));
  });
  rec.ResponseCodeAndMsg(0, "ok");
  EXPECT_EQ(seen, (std::vector<std::string>{"before:doc", "after", R"(on:{"code":0,"msg":"ok"})",
                                            "listener:application/json"}));
  seen.clear();
  Fixture g("/x");
  HttpRec single(&g.w, &g.r);
  single.OnBeforeResponseFunc = [&](HttpRec&) {
    seen.push_back("hook");
    return true;
  };
  single.ResponseJSONValues(NewSVFromBuf(R"({"k":"v"})").value.value());
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(g.w.body, R"({"k":"v"})");
  EXPECT_EQ(g.w.sent.Get("Content-Type"), "application/json");
}

TEST(HttpRec, CodeAndMessageRoundTripThroughJson) {
  const std::string msg = "say \"hi\"\\ \n next line 中文";
  for (bool escape : {true, false}) {
    Fixture f("/x");
    HttpRec rec(&f.w, &f.r);
    rec.EncodeJSONEscape = escape;
    rec.ResponseCodeAndMsg(-1, msg);
    auto [doc, err] = NewSVFromBuf(f.w.body);
    ASSERT_FALSE(err) << f.w.body;
    EXPECT_EQ(doc->AsInt64("code", 0), -1);
    EXPECT_EQ(doc->StringByName("msg", ""), msg);
    EXPECT_EQ(f.w.body.find("\r\n") != std::string::npos, !escape);
  }
}

TEST(HttpRec, RacingRepliesWriteExactlyOne) {
  for (int round = 0; round < 50; ++round) {
    Fixture f("/x");
    HttpRec rec(&f.w, &f.r);
    std::atomic<int> after{0};
    rec.AfterResponse = [&] { after++; };
    std::thread a([&] { rec.ResponseText("a"); });
    std::thread b([&] { rec.ResponseCodeAndMsg(0, "b"); });
    a.join();
    b.join();
    EXPECT_EQ(after.load(), 1);
    EXPECT_TRUE(f.w.body == "a" || f.w.body == R"({"code":0,"msg":"b"})") << f.w.body;
  }
}

TEST(HttpRec, NothingWithoutAWriter) {
  Fixture f("/x");
  HttpRec rec(nullptr, &f.r);
  rec.ResponseCodeAndMsg(0, "x");
  EXPECT_EQ(rec.RespFlag.load(), 0);
  rec.ResponseText("x");
  EXPECT_EQ(rec.RespFlag.load(), 1);
}

TEST(HttpReplies, ClientAddressAndHeaderText) {
  Request r = NewRequest("GET", "/");
  EXPECT_EQ(GetHttpClientAddr(r), "192.0.2.1:1234");
  r.header.Set("X-Real-Ip", " 10.0.0.9 ");
  EXPECT_EQ(GetHttpClientAddr(r), "10.0.0.9");
  r.header.Set("X-Forwarded-For", "  203.0.113.7 , 198.51.100.1");
  EXPECT_EQ(GetHttpClientAddr(r), "203.0.113.7");
  Header h;
  h.Add("accept", "*/*");
  h.Add("X-Two", "a");
  h.Add("X-Two", "b");
  EXPECT_EQ(GetRequestHeaderAsString(h), "Accept:[*/*]\r\nX-Two:[a b]\r\n");
  EXPECT_EQ(GetRequestHeader(h, "\n"), "Accept:[*/*]\nX-Two:[a b]\n");
}

TEST(HttpReplies, PackageRepliesSetJsonAndCrossOriginHeaders) {
  ResponseRecorder w;
  AllowCrossAccessSet(&w);
  ResponseJSONValues(&w, "code", 0, "msg", "a\"b");
  EXPECT_EQ(w.body, R"({"code":0,"msg":"a\"b"})");
  EXPECT_EQ(w.sent.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.sent.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.sent.Get("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, DELETE");
  ResponseJSONValues(nullptr, "a", 1);
}

}  // namespace
}  // namespace myproj::prjhttputils
