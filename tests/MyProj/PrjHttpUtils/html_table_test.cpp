// Table and record pages (data slots as escaped script strings, typed link cells, column
// rules), index link lines and message lists newest first.
#include "MyProj/PrjHttpUtils/html_table.h"

#include <gtest/gtest.h>

#include "MyProj/PrjHttpUtils/html_escape.h"
#include "MyProj/PrjHttpUtils/httprec.h"
#include "goutils/gohttp/http.h"
#include "goutils/gohttp/recorder.h"
#include "goutils/utils/sync_cycle_list.h"
#include "testutil/page_slots.h"

namespace myproj::prjhttputils {
namespace {

using goutils::gohttp::testing::NewRequest;
using goutils::gohttp::testing::ResponseRecorder;

using testutil::SlotText;

TEST(HtmlTable, DataSlotsCannotLeaveTheirScriptString) {
  const std::string rows =
      "[{\"a\":\"</script><img src=x onerror=alert(1)>\",\"b\":\"x'\\\"&\\u2028\\n\"}]";
  const std::string title = "{\"a\":\"<b>A</b>\"}";
  ResponseRecorder w;
  JSON2Table(&w, title, rows);
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(SlotText(w.body, "conf_rows"), rows);
  EXPECT_EQ(SlotText(w.body, "conf_title"), title);
  EXPECT_EQ(w.body.find("<img"), std::string::npos);
  EXPECT_EQ(w.body.find("<b>"), std::string::npos);
  // Exactly the page's own script elements end.
  std::size_t ends = 0;
  for (std::size_t at = w.body.find("</script>"); at != std::string::npos;
       at = w.body.find("</script>", at + 1)) {
    ++ends;
  }
  EXPECT_EQ(ends, 1u);
}

TEST(HtmlTable, ScriptEscapeCoversEveryDangerousCharacter) {
  EXPECT_EQ(JSStringEscape("\\'\"<>&\n\r\t\x01\x7F\u2028\u2029ok中"),
            "\\\\\\'\\\"\\u003C\\u003E\\u0026\\n\\r\\t\\u0001\\u007F\\u2028\\u2029ok中");
  EXPECT_EQ(goutils::gohttp::HtmlEscape("<a href='x'>&\"</a>"),
            "&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt;");
}

TEST(HtmlTable, TitleOfTenBytesOrFewerIsDroppedAndColumnsGetRules) {
  auto cols = myproj::wrapper::NewSVFromBuf(R"([{"id":"name","width":"150px"},{"id":"n</style>"}])")
                  .value.value();
  ResponseRecorder ten;
  JSON2TableEx(&ten, "{\"a\":\"12\"}", "[]", &cols);
  EXPECT_EQ(SlotText(ten.body, "conf_title"), "");
  EXPECT_NE(ten.body.find("td.title-name{max-width:150px;min-width:150px;}\ntd.title-nstyle{}\n"),
            std::string::npos);
  ResponseRecorder eleven;
  JSON2TableEx(&eleven, "{\"a\":\"123\"}", "[]", nullptr);
  EXPECT_EQ(SlotText(eleven.body, "conf_title"), "{\"a\":\"123\"}");
}

TEST(HtmlTable, RecordPageAndLinkCells) {
  SuperValue row = myproj::wrapper::NewSVObject();
  row.SetKeyValue("id", "p1");
  SetLinkCell(row, "status", "/plug/p1?type=99", "状态");
  std::string json = row.AsJSONString(true);
  EXPECT_EQ(json, R"({"id":"p1","status":{"$href":"/plug/p1?type=99","$text":"\u72B6\u6001"}})");
  EXPECT_EQ(NewLinkCell("a", "b").AsJSONString(true), R"({"$href":"a","$text":"b"})");
  ResponseRecorder w;
  JSON2TableRec(&w, "", json);
  EXPECT_EQ(SlotText(w.body, "conf_json"), json);
  EXPECT_NE(w.body.find("function pexHref"), std::string::npos);
}

TEST(HtmlTable, LinkListCellsMixTextsAndLinks) {
  SuperValue row = myproj::wrapper::NewSVObject();
  SetLinkListCell(row, "opera", {{"", "["}, {"status?type=2&id=a", "detail"}, {"", "]"}});
  EXPECT_EQ(row.AsJSONString(true),
            R"({"opera":["[",{"$href":"status?type=2&id=a","$text":"detail"},"]"]})");
  ResponseRecorder w;
  JSON2Table(&w, "", "[" + row.AsJSONString(true) + "]");
  EXPECT_NE(w.body.find("v.some(pexIsLink)"), std::string::npos);
}

// A menu's link goes out byte for byte as the menu writes it.
TEST(HtmlTable, IndexLinesHoldTargetAndCaptionAsGiven) {
  ostrel::BytesBuilder b;
  AppendIndexBody(b, "status?type=1&n=100&searchval=", "lst");
  EXPECT_EQ(b.String(), "<div><a href=\"status?type=1&n=100&searchval=\">lst</a></div>");
  ResponseRecorder w;
  ASSERT_FALSE(ResponseBodyHtml(&w, b.String()).err);
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/html; charset=utf-8");
}

class MessageListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ten entries, the odd ones holding "match"; the newest last.
    for (int i = 0; i < 10; ++i)
      ring_.Push(ostrel::Sprintf("[t]%d %s", i, i % 2 ? "match" : "x"));
    ring_.Push(ostrel::Value(""));
    ring_.PushArgs({});
  }
  goutils::utils::SyncCycleList ring_;
};

TEST_F(MessageListTest, NewestMatchingFirstWithALimit) {
  struct Case {
    std::string search;
    int n;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{
           {"match", 3, "[t]9 match\n[t]7 match\n[t]5 match\n"},
           {"match", 0, "[t]9 match\n[t]7 match\n[t]5 match\n[t]3 match\n[t]1 match\n"},
           {"", -1, "[t]9 match\n"},
           {"MATCH", 0, ""},
       }) {
    ResponseRecorder w;
    ResponseCycleList(&w, ring_, c.search, c.n);
    EXPECT_EQ(w.body, c.body) << c.search << c.n;
    EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
  }
  ResponseRecorder all;
  ResponseWarningList(&all, ring_, "");
  EXPECT_EQ(std::count(all.body.begin(), all.body.end(), '\n'), 10);
}

TEST_F(MessageListTest, MarkupInEntriesStaysPlainText) {
  ring_.Push(ostrel::Value("<script>alert(1)</script>"));
  ResponseRecorder w;
  ResponseCycleList(&w, ring_, "script", 0);
  EXPECT_EQ(w.body, "<script>alert(1)</script>\n");
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(MessageListTest, RequestParametersCleanResizeSearchAndLimit) {
  {
    ResponseRecorder w;
    auto r = NewRequest("GET", "/s?configmax=3");
    HttpRec rec(&w, &r);
    rec.ResponseSyncListNEx(ring_);
    EXPECT_EQ(ring_.MaxSize(), 3);
    EXPECT_EQ(std::count(w.body.begin(), w.body.end(), '\n'), 10);
  }
  {
    ResponseRecorder w;
    auto r = NewRequest("GET", "/s?searchval=match&n=2");
    HttpRec rec(&w, &r);
    rec.ResponseSyncListNEx(ring_);
    EXPECT_EQ(w.body, "[t]9 match\n[t]7 match\n");
  }
  // 4294967295 once became -1 in 32 bits: no bound at all.
  for (const char* max : {"4294967295", "9223372036854775807", "70000"}) {
    ResponseRecorder w;
    auto r = NewRequest("GET", std::string("/s?configmax=") + max);
    HttpRec rec(&w, &r);
    rec.ResponseSyncListNEx(ring_);
    EXPECT_EQ(ring_.MaxSize(), kMaxSyncListSize) << max;
  }
  {
    ResponseRecorder w;
    auto r = NewRequest("GET", "/s?clean=1");
    HttpRec rec(&w, &r);
    rec.ResponseSyncListNEx(ring_);
    EXPECT_EQ(w.body, "");
    EXPECT_EQ(ring_.Count(), 0);
  }
}

}  // namespace
}  // namespace myproj::prjhttputils
