// The object pool's status page: the object, session and get lists with their filters and
// JSON or HTML forms, the user reset, the last list, the message list, the status record and
// the menu.
#include <gtest/gtest.h>

#include "goutils/gohttp/recorder.h"
#include "obj_pool_fixture.h"
#include "ostrel/timeutil.h"

namespace plg::plgutils {
namespace {

using myproj::wrapper::SuperValue;
using testing::PoolFixture;

struct Page {
  std::string type;  // Content-Type
  std::string body;
};

class ObjPoolStatusTest : public PoolFixture {
 protected:
  void SetUp() override {
    Start(R"([{"id":"a","data":{"user":"u1","password":"pw1"},"matchpartial":"m"},
              {"id":"b","data":{"user":"u2"},"num":3}])");
    PastWindow();
    ASSERT_EQ(Get("s1", R"(,"id":"b","requestdata":"rd1","requestuser":"ux")"), "b");
  }
  Page Status(const std::string& query) {
    goutils::gohttp::testing::ResponseRecorder w;
    auto r = goutils::gohttp::testing::NewRequest("GET", "/plug/pool-test/status?" + query);
    plgnet::PlgHttpRec rec(&w, &r);
    (void)pool_->OnHttpStatus(rec);  // writes its reply itself
    return {w.sent.Get("Content-Type"), w.body};
  }
  SuperValue Json(const std::string& query) {
    const Page p = Status(query);
    auto [doc, err] = myproj::wrapper::NewSVFromBuf(p.body);
    EXPECT_EQ(err, nullptr) << p.body;
    return doc ? *doc : myproj::wrapper::NewSVObject();
  }
  // The ids of a list, in order.
  std::string Ids(const std::string& query, const char* key = "id") {
    std::string ids;
    Json(query).Range([&](std::string_view, SuperValue& entry) {
      ids += (ids.empty() ? "" : ",") + entry.StringByName(key, "");
      return true;
    });
    return ids;
  }
};

TEST_F(ObjPoolStatusTest, ObjectList) {
  SuperValue list = Json("type=1&json=1");
  ASSERT_EQ(list.Count(), 2);
  SuperValue b = *list.ValueByPath("0");  // the most used first
  EXPECT_EQ(b.AsInt64("sn", 0), 1);
  EXPECT_EQ(b.StringByName("id", ""), "b");
  EXPECT_EQ(b.StringByName("usage", ""), "1/3/1");
  EXPECT_EQ(b.AsInt64("state", 0), 1);
  EXPECT_EQ(b.StringByName("block-t", "x"), "");
  EXPECT_NE(b.StringByName("requestuser", "").find("ux"), std::string::npos);
  SuperValue a = *list.ValueByPath("1");
  EXPECT_EQ(a.StringByName("usage", ""), "0/1/0");
  EXPECT_EQ(a.StringByName("match-partial", ""), "m");
  const std::string data = a.StringByName("data", "");
  EXPECT_NE(data.find("u1"), std::string::npos) << data;
  EXPECT_EQ(data.find("pw1"), std::string::npos) << "account passwords are masked: " << data;

  EXPECT_EQ(Ids("type=1&json=1&searchval=u1"), "a") << "ids and data are searched";
  EXPECT_EQ(Ids("type=1&json=1&n=1"), "b");
  EXPECT_EQ(Ids("type=1&json=1&n=0"), "b") << "the first entry always fits";
  const Page html = Status("type=1");
  EXPECT_EQ(html.type, "text/html; charset=utf-8");
  EXPECT_NE(html.body.find("u2"), std::string::npos);

  EXPECT_EQ(Status("type=3").body, "OK");
  EXPECT_EQ(Json("type=1&json=1").ValueByPath("0")->StringByName("requestuser", "").find("ux"),
            std::string::npos)
      << "type 3 empties the users' rings";
}

TEST_F(ObjPoolStatusTest, SessionAndGetLists) {
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(Get("s0", R"(,"id":"b","requestdata":"rd0")"), "b");
  EXPECT_EQ(Ids("type=2&json=1", "sessionid"), "s1,s0") << "by object, then start time";
  EXPECT_EQ(Ids("type=2&json=1&searchval=rd0", "sessionid"), "s0");
  SuperValue s1 = *Json("type=2&json=1").ValueByPath("0");
  EXPECT_EQ(s1.StringByName("objectid", ""), "b");
  EXPECT_EQ(s1.StringByName("requestdata", ""), "rd1");
  EXPECT_EQ(s1.StringByName("starttime", ""),
            ostrel::DateTimeString2(clock_.Now().Local().Add(-std::chrono::seconds(1))));
  EXPECT_EQ(s1.StringByName("pojo-match-partial", "x"), "");

  auto step = pool_->checkGetDebugStepSession("g1", true);
  step->SetRequestStr("req-g1");
  step->SetStep("ObjectGet2");
  (void)pool_->checkGetDebugStepSession("g0", true);
  EXPECT_EQ(Ids("type=4&json=1", "sessionid"), "g0,g1") << "sorted by id";
  SuperValue g1 = *Json("type=4&json=1&searchval=req-g1").ValueByPath("0");
  EXPECT_EQ(g1.StringByName("sessionid", ""), "g1");
  EXPECT_EQ(g1.StringByName("requestdata", ""), "req-g1");
  EXPECT_EQ(g1.StringByName("debugstep", ""), "ObjectGet2");
}

TEST_F(ObjPoolStatusTest, LastListMessagesRecordAndMenu) {
  const std::string last = Status("type=97").body;
  EXPECT_NE(last.find("u2"), std::string::npos) << last;
  EXPECT_EQ(last.find("pw1"), std::string::npos) << last;

  pool_->LogWarnMessage("note %s", "n1");
  EXPECT_NE(Status("type=98").body.find("note n1"), std::string::npos);
  EXPECT_EQ(Status("type=98&searchval=other").body.find("note n1"), std::string::npos);

  SuperValue s = Json("type=99&json=1");
  EXPECT_EQ(s.AsInt64("sess_obj_cnt", -1), 1);
  EXPECT_EQ(s.AsInt64("online", -1), 1);
  EXPECT_EQ(s.AsInt64("sesslst", -1), 1);
  EXPECT_EQ(s.AsInt64("taskcnt", -1), 0);
  EXPECT_EQ(s.AsInt64("account-cnt", -1), 2);
  EXPECT_EQ(s.StringByName("redis-ops", ""), "未配置");
  for (const char* key : {"peek-online", "url", "reload-msg", "last-warn", "now"}) {
    EXPECT_TRUE(s.Exists(key)) << key;
  }
  const Page record = Status("type=99");
  EXPECT_EQ(record.type, "text/html; charset=utf-8");
  EXPECT_NE(record.body.find("account-cnt"), std::string::npos);

  const Page menu = Status("");
  EXPECT_EQ(menu.type, "text/html; charset=utf-8");
  EXPECT_EQ(menu.body,
            "<div><a href=\"status?type=99\">status</a></div>\n"
            "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>\n"
            "<div><a href=\"status?type=97\">lastdata</a></div>\n"
            "<div><a href=\"status?type=1&n=100&selflag=-1&searchval=\">lst</a></div>\n"
            "<div><a href=\"status?type=2&n=100&selflag=-1&searchval=\">sesslst</a></div>\n"
            "<div><a href=\"status?type=3\">resetRequestUsers</a></div>\n"
            "<div><a href=\"status?type=4&n=100&selflag=-1&searchval=\">tasklst</a></div>\n");
}

}  // namespace
}  // namespace plg::plgutils
