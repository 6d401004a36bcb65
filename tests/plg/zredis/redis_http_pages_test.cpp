// The console pages of the Redis plug-ins through their HTTP hooks: which answers are JSON,
// which are HTML tables, message lists or texts, and the do page of the exchange.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "goutils/gohttp/recorder.h"
#include "goutils/utils/sync_cycle_list.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgnet/console_fixture.h"
#include "plg/zredis/plg_ex_redis.h"
#include "plg/zredis/redis_pub_plg.h"
#include "plg/zredis/redis_sub_plg.h"
#include "plg/zredis/redis_test_util.h"
#include "plg/zredis/register.h"

namespace plg::zredis {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Reply {
  std::string type;
  std::string body;
};

Reply Call(const std::function<plgnet::HookResult(plgnet::PlgHttpRec&)>& hook,
           const std::string& target) {
  goutils::gohttp::testing::ResponseRecorder w;
  goutils::gohttp::Request r = goutils::gohttp::testing::NewRequest("GET", target);
  plgnet::PlgHttpRec rec(&w, &r);
  const plgnet::HookResult res = hook(rec);
  EXPECT_EQ(res.err, nullptr) << target;
  EXPECT_EQ(res.code, 0) << target;
  return {w.Header().Get("Content-Type"), w.body};
}

struct Case {
  const char* target;
  const char* content_type;  // prefix
  const char* body_has;
  const char* body_lacks;
};

void Check(const std::function<plgnet::HookResult(plgnet::PlgHttpRec&)>& hook,
           std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    const Reply got = Call(hook, c.target);
    EXPECT_THAT(got.type, StartsWith(c.content_type)) << c.target;
    EXPECT_THAT(got.body, HasSubstr(c.body_has)) << c.target;
    if (*c.body_lacks) {
      EXPECT_THAT(got.body, Not(HasSubstr(c.body_lacks))) << c.target;
    }
  }
}

TEST(RedisHttpPages, ExchangeStatusAndDo) {
  auto ex = std::make_shared<PlgExRedis>(testing::Unique("ex-pages"));
  const auto status = [&](plgnet::PlgHttpRec& rec) { return ex->OnHttpStatus(rec); };
  Check(status, {
                    // Type 99 stays a table even when JSON is asked for.
                    {"/s?type=99&json=1", "text/html", "var conf_json", ""},
                    {"/s?type=99", "text/html", "redis-ver", ""},
                    {"/s?type=97&json=1", "application/json", "\"last_request_t\"", ""},
                    {"/s?type=97", "text/plain", "0,-62135596800,", "<"},
                    {"/s?type=6", "text/plain", "none", ""},
                    {"/s?type=4", "text/plain", "ok", ""},
                    {"/s", "text/html", "status?type=7", ""},
                });
  const auto act = [&](plgnet::PlgHttpRec& rec) { return ex->OnHttpDo(rec); };
  Check(act, {
                 {"/d", "text/html", "请求断线", ""},
                 {"/d?action=2", "text/html", "action-1", ""},
                 // JSON replies of records escape non-ASCII text.
                 {"/d?action=1", "application/json", R"("code":0)", "请求断线成功"},
             });
  (void)ex->Close();
}

TEST(RedisHttpPages, WarningListIsNewestFirstAndFiltered) {
  auto ex = std::make_shared<PlgExRedis>(testing::Unique("ex-warn"));
  ASSERT_EQ(ex->ReloadConf(testing::Doc(R"({"addr":""})")), nullptr);
  auto warn = ex->WarnList();
  ASSERT_NE(warn, nullptr);
  for (const char* line : {"one a", "two b", "three a"})
    warn->Push(std::string(line));
  const auto status = [&](plgnet::PlgHttpRec& rec) { return ex->OnHttpStatus(rec); };
  EXPECT_EQ(Call(status, "/s?type=3&searchval=a").body, "three a\none a\n");
  EXPECT_EQ(Call(status, "/s?type=3&n=1").body, "three a\n");
  (void)ex->Close();
}

TEST(RedisHttpPages, PublishAndSubscribeStatus) {
  auto pub = std::make_shared<RedisPubPlg>(testing::Unique("pub-pages"));
  ASSERT_EQ(pub->ReloadConf(testing::Doc("{}")), nullptr);
  Check([&](plgnet::PlgHttpRec& rec) { return pub->OnHttpStatus(rec); },
        {
            {"/s?type=99&json=1", "application/json", "\"pub-sync\"", "conf_json"},
            {"/s?type=99", "text/html", "var conf_json", ""},
            {"/s?type=2&json=1", "application/json", "[]", ""},
            {"/s", "text/html", "status?type=98&n=100", ""},
        });
  auto sub = std::make_shared<RedisSubPlg>(testing::Unique("sub-pages"));
  ASSERT_EQ(sub->ReloadConf(testing::Doc("{}")), nullptr);
  sub->LogInfoMessage("%s", "sub note");
  Check([&](plgnet::PlgHttpRec& rec) { return sub->OnHttpStatus(rec); },
        {
            {"/s?type=98&n=10", "text/", "sub note", ""},
            {"/s?type=99&json=1", "application/json", "\"output-topic-trim-prefix\"", ""},
            {"/s?type=2", "text/html", "var conf_rows", ""},
            {"/s?type=1", "text/plain", "none", ""},
        });
  (void)pub->Close();
  (void)sub->Close();
}

// The console finds the hooks of a loaded plug-in by its id.
TEST(RedisHttpPages, ThroughTheConsole) {
  auto ctrl = plgnet::testing::StartConsole(testing::Unique("ctrl-redis"), R"("x":0)");
  RegisterPlgRedis();
  const std::string id = testing::Unique("ex-console");
  auto r = plgbase::PlgCheckReloadFromJSONStr(
      ostrel::Sprintf(R"({"id":"%s","type":"zredis.ex","changedlst":0,"conf":{}})", id));
  ASSERT_EQ(r.err, nullptr);
  const auto get = [&](const std::string& path) {
    return plgnet::testing::Curl(plgnet::testing::Creds() +
                                 plgnet::testing::ConsoleUrl(*ctrl, "/plug/" + id + path));
  };
  const plgnet::testing::CurlReply status = get("/status?type=97&json=1");
  EXPECT_EQ(status.status, 200);
  EXPECT_THAT(status.head, HasSubstr("application/json"));
  EXPECT_THAT(status.body, HasSubstr("\"last_response_t\":-62135596800"));
  const plgnet::testing::CurlReply act = get("/do?action=1");
  EXPECT_EQ(act.status, 200);
  EXPECT_THAT(act.body, HasSubstr(R"("code":0)"));
  plgbase::PlgLoadCloseConfEx(id, 0);
  (void)ctrl->Close();
}

}  // namespace
}  // namespace plg::zredis
