// The rules of the WebSocket topic services taken alone: which Origins may connect, the
// warnings held back to one a second, the topics a client may take and the text written for
// a client's message.
#include <gtest/gtest.h>

#include <optional>

#include "MyProj/PrjHttpWs/ws_origin.h"
#include "MyProj/PrjHttpWs/ws_topic_limits.h"
#include "MyProj/PrjHttpWs/ws_warn_limit.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/http.h"

namespace myproj::prjhttpws {
namespace {

TEST(WsOriginRule, AnyOriginUntilOriginsAreListedAndTheTopicServiceNeedsAnAbsoluteOne) {
  struct Case {
    std::optional<std::string> origin;  // none: no header
    std::vector<std::string> listed;
    bool required;
    bool allowed;
  };
  const std::vector<std::string> good = {"http://good.example"};
  const Case cases[] = {
      // Nothing listed: any Origin, also none or one that is no URL.
      {std::nullopt, {}, false, true},
      {"", {}, false, true},
      {"http://host.example:8081", {}, false, true},
      {"http://evil.example", {}, false, true},
      {"null", {}, false, true},
      // Required: an absolute URL or path, whoever's.
      {std::nullopt, {}, true, false},
      {"", {}, true, false},
      {"null", {}, true, false},
      {"HTTPS://Host.Example:8081/", {}, true, true},
      {"http://evil.example", {}, true, true},
      {"/page", {}, true, true},
      {"mailto:a@b.example", {}, true, true},
      {"http://a b.example", {}, true, false},
      {"1http://evil.example", {}, true, false},
      // Listed: those and the service's own; no Origin is no browser.
      {std::nullopt, good, false, true},
      {std::nullopt, good, true, false},
      {"http://host.example:8081", good, false, true},
      {"http://host.example:8081", good, true, true},
      {"http://evil.example", good, false, false},
      {"http://evil.example", good, true, false},
      {"http://good.example/", good, false, true},
      {"null", good, false, false},
      {"/page", good, true, false},
      // "*": any again.
      {"http://evil.example", {"*"}, false, true},
      {"null", {"*"}, false, true},
      {"null", {"*"}, true, false},
      {std::nullopt, {"*"}, true, false},
      {"/page", {"*"}, true, true},
      {"http://evil.example", {"*"}, true, true},
  };
  for (const Case& c : cases) {
    goutils::gohttp::Request r;
    r.host = "host.example:8081";
    if (c.origin) r.header.Set("Origin", *c.origin);
    EXPECT_EQ(WsOriginAllowed(r, c.listed, c.required), c.allowed)
        << c.origin.value_or("(none)") << " " << c.listed.size() << " " << c.required;
  }
}

TEST(WsOriginRule, ARefusalNamesTheOriginAndThePeer) {
  goutils::gohttp::Request r;
  r.remote_addr = "10.0.0.1:5";
  r.header.Set("Origin", "http://evil.example");
  EXPECT_EQ(WsOriginRefusalText(r),
            "拒绝WebSocket连接, Origin:\"http://evil.example\", from:10.0.0.1:5");
  r.header.Set("Origin", std::string(300, 'o'));
  EXPECT_EQ(WsOriginRefusalText(r),
            "拒绝WebSocket连接, Origin:\"" + std::string(128, 'o') + "...\", from:10.0.0.1:5");
}

TEST(WsWarnLimit, OneLineASecondCountingThoseHeldBack) {
  ostrel::ManualClock clock;
  WsWarnLimit limit(clock);
  EXPECT_EQ(limit.Admit("a"), "a");
  EXPECT_EQ(limit.Admit("b"), "");
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(limit.Admit("c"), "");
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(limit.Admit("d"), "d (2 more not reported)");
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(limit.Admit("e"), "e");
}

TEST(WsTopicAdmission, BoundsTopicsPerClientAndTopicLength) {
  WsTopicAdmission fresh(0);
  EXPECT_TRUE(fresh.Take(std::string(kWsMaxTopicBytes, 't')));
  EXPECT_FALSE(fresh.Take(std::string(kWsMaxTopicBytes + 1, 't')));
  EXPECT_EQ(fresh.Reason(), "topic longer than 256 bytes");
  EXPECT_TRUE(fresh.Take("next"));  // a refusal takes no place
  EXPECT_EQ(fresh.Refused(), 1);

  WsTopicAdmission nearly_full(kWsMaxClientTopics - 1);
  EXPECT_TRUE(nearly_full.Take("last"));
  EXPECT_FALSE(nearly_full.Take("one more"));
  EXPECT_FALSE(nearly_full.Take(std::string(kWsMaxTopicBytes + 1, 't')));
  EXPECT_EQ(nearly_full.Reason(), "at most 1024 topics per connection");
  EXPECT_EQ(nearly_full.Refused(), 2);
}

// Indented while that stays within the bound, compact when only that does, nothing when
// neither does: the text is never more than the bound.
TEST(WsDocText, IndentedCompactOrNothingWithinTheBound) {
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(R"({"__topic":"t","a":[[1,2],[3]]})");
  ASSERT_FALSE(err);
  const std::string indented = doc->AsJSONBytes(false).str();
  const std::string compact = doc->AsJSONStringEx(false, false);
  struct Case {
    std::size_t bound;
    std::string text;
  };
  const Case cases[] = {{indented.size(), indented},
                        {indented.size() - 1, compact},
                        {compact.size(), compact},
                        {compact.size() - 1, ""}};
  for (const Case& c : cases)
    EXPECT_EQ(WsDocText(*doc, c.bound).str(), c.text) << c.bound;
  doc->Clear();

  // A message nesting 100 levels: its indented text would be about 100 times the message.
  std::string deep = std::string(100, '[') + "0";
  for (int i = 0; i < 20000; i++)
    deep += ",0";
  deep += std::string(100, ']');
  auto [nested, nerr] = myproj::wrapper::NewSVFromBuf(deep);
  ASSERT_FALSE(nerr);
  const std::string text = WsDocText(*nested, WsTextBound(deep.size())).str();
  EXPECT_EQ(text, deep);
  nested->Clear();
}

}  // namespace
}  // namespace myproj::prjhttpws
