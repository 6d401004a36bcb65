// The application variables plug-in: value formats, the variable list, reconfiguration,
// refetch on the timer, release and the status page's masking.
#include "plg/plgutils/app_vars_plg.h"

#include <gtest/gtest.h>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/recorder.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/wheel_test_clock.h"
#include "ostrel/base64.h"
#include "ostrel/numconv.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/register.h"
#include "plg/plgutils/register.h"
#include "test_doc.h"
#include "url_fixture.h"

namespace plg::plgutils {
namespace {

using testing::UrlFixture;

std::optional<std::string> Var(const std::string& name) {
  auto [found, v] = goutils::utils::InvokeFactoryVarFunc(ostrel::Value(name));
  if (!found) return std::nullopt;
  return ostrel::GetStrValue(v, "");
}

// Base64 with the URL-safe alphabet and no padding.
std::string B64Url(std::string_view text) {
  std::string s = ostrel::Base64Encode(text);
  while (!s.empty() && s.back() == '=')
    s.pop_back();
  for (char& c : s)
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

using testing::Doc;

std::shared_ptr<PlgUtilAppVars> NewVars(goutils::utils::TimeWheel* wheel = nullptr) {
  auto made = CreatePlgUtilAppVarsFunc({ostrel::Value("app-vars")});
  auto plug = made.value.As<PlgUtilAppVars>();
  if (plug && wheel) plug->ConfigTimeWheel(wheel);
  return plug;
}

bool HasMsg(goutils::utils::SyncCycleList& list, std::string_view part) {
  bool found = false;
  list.Range([&](const ostrel::Args& e) {
    found = found || ostrel::GetStrValue(e.at(0), "").find(part) != std::string::npos;
    return !found;
  });
  return found;
}

TEST(AppVarsFormatTest, UrlBodies) {
  struct Case {
    std::string body;
    std::string value;
    std::string err;
  };
  const Case cases[] = {
      {"", "", ""},
      {"err", "", "response err from server"},
      {"err: no such key", "", "err: no such key"},
      {"er", "er", ""},
      {"plain text", "plain text", ""},
      {R"({"code":0,"val":"v1"})", "v1", ""},
      {R"({"val":"no code"})", "no code", ""},
      {R"({"code":3,"msg":"denied"})", "", "denied"},
      {R"([1,2])", "", ""},
  };
  for (const Case& c : cases) {
    auto [value, err] = ParseUrlVarBody(c.body);
    EXPECT_EQ(value, c.value) << c.body;
    EXPECT_EQ(ostrel::ErrText(err), c.err) << c.body;
  }
}

TEST(AppVarsFormatTest, VarlstValuesAreUnpaddedUrlSafeBase64) {
  const std::string odd =
      "a?>~ü";  // encodes with '-' or '_' and needs padding in the standard form
  EXPECT_EQ(DecodeVarlstValue(B64Url(odd)).value, odd);
  EXPECT_EQ(DecodeVarlstValue("YWJj\r\nZGU").value, "abcde");
  EXPECT_EQ(DecodeVarlstValue("").value, "");
  for (std::string bad : {"YWI=", "YQ==", "YW+i", "Y"}) {
    EXPECT_TRUE(DecodeVarlstValue(bad).err) << bad;
  }
}

TEST(AppVarsFormatTest, InsecureUrls) {
  EXPECT_FALSE(CheckFetchUrl("https://example.test/v", false));
  EXPECT_TRUE(CheckFetchUrl("http://example.test/v", false));
  EXPECT_FALSE(CheckFetchUrl("http://example.test/v", true));
  EXPECT_FALSE(CheckFetchUrl("HTTPS://example.test/v", false));
}

TEST(AppVarsTest, ConfiguredUrlAndListVariables) {
  UrlFixture web;
  web.Set("/host", R"({"code":0,"val":"caster.local"})");
  web.Set("/bad", "err");
  web.Set("/lst", "x:" + B64Url("one") + "\r\ny:" + B64Url("two\"q") +
                      "\r\n\r\n:" + B64Url("nameless") + "\r\n");
  goutils::utils::RegisterFactoryVar(ostrel::Value("other.origin"), ostrel::Value("7"));
  auto plug = NewVars();
  ASSERT_TRUE(plug);
  const std::string conf = ostrel::Sprintf(
      R"({"allow-insecure-url":1,"vars":{"av.a":7,"av.b":"text","av.c":{"k":1}},
          "varsfromurl":{"av.host":%q,"av.bad":%q},"varlst-url":%q,"varlst-prefix":"av.l.",
          "varsfromurl-reload-interval-secs":0})",
      web.Url("/host"), web.Url("/bad"), web.Url("/lst"));
  ASSERT_FALSE(plug->ReloadConf(Doc(conf)));
  EXPECT_EQ(Var("av.a"), "7");
  EXPECT_EQ(Var("av.b"), "text");
  EXPECT_EQ(Var("av.c"), "{\r\n  \"k\":1\r\n}");
  EXPECT_EQ(Var("av.host"), "caster.local");
  EXPECT_EQ(Var("av.bad"), std::nullopt);
  EXPECT_TRUE(HasMsg(*plug->MsgList(), "[av.bad]url:"));
  EXPECT_TRUE(HasMsg(*plug->MsgList(), "load err:response err from server"));
  EXPECT_EQ(Var("av.l.x"), "one");
  EXPECT_EQ(Var("av.l.y"), "two\"q") << "CR LF line ends give the same values";
  EXPECT_EQ(plug->RegisteredNames(),
            (std::vector<std::string>{"av.a", "av.b", "av.c", "av.host", "av.l.x", "av.l.y"}));

  // The same list again changes nothing and logs nothing.
  const int msgs = plug->MsgList()->Count();
  plug->Refetch();
  EXPECT_EQ(plug->MsgList()->Count(), msgs);

  // A later list drops y and holds a padded (so undecodable) x: x keeps its old value.
  web.Set("/lst", "x:" + B64Url("one") + "==\n");
  plug->Refetch();
  EXPECT_EQ(Var("av.l.x"), "one");
  EXPECT_EQ(Var("av.l.y"), std::nullopt);
  EXPECT_TRUE(HasMsg(*plug->MsgList(), "varlst decode err, key:av.l.x, err:"));

  // Reconfigured without b: b goes, a stays, a variable of another origin is untouched.
  ASSERT_FALSE(plug->ReloadConf(Doc(R"({"vars":{"av.a":"7"}})")));
  EXPECT_EQ(Var("av.b"), std::nullopt);
  EXPECT_EQ(Var("av.host"), std::nullopt);
  EXPECT_EQ(Var("av.a"), "7");
  EXPECT_EQ(Var("other.origin"), "7");
  EXPECT_EQ(Var("av.l.x"), "one") << "list variables survive reconfiguration";

  // Release removes the configured variables; list variables stay registered.
  EXPECT_FALSE(plug->OnObjectNotify({}, 1, {}).err);
  EXPECT_EQ(Var("av.a"), std::nullopt);
  EXPECT_EQ(Var("av.l.x"), "one");
  goutils::utils::UnRegisterFactoryVar(ostrel::Value("av.l.x"));
  goutils::utils::UnRegisterFactoryVar(ostrel::Value("other.origin"));
}

TEST(AppVarsTest, PlainUrlsNeedTheOptIn) {
  UrlFixture web;
  web.Set("/v", "value");
  web.Set("/lst", "z:" + B64Url("zz"));
  auto plug = NewVars();
  ASSERT_FALSE(plug->ReloadConf(Doc(ostrel::Sprintf(
      R"({"varsfromurl":{"av.plain":%q},"varlst-url":%q,"varsfromurl-reload-interval-secs":0})",
      web.Url("/v"), web.Url("/lst")))));
  EXPECT_EQ(Var("av.plain"), std::nullopt);
  EXPECT_EQ(Var("z"), std::nullopt);
  EXPECT_EQ(web.Hits("/v") + web.Hits("/lst"), 0) << "nothing is fetched over plain http";
  EXPECT_TRUE(HasMsg(*plug->MsgList(), "varlst reload err"));
  EXPECT_FALSE(plug->OnObjectNotify({}, 1, {}).err);
}

TEST(AppVarsTest, RefetchRunsOnTheTimerAndStopsAtRelease) {
  goutils::utils::testing_rig::WheelRig rig(std::chrono::milliseconds(100));
  rig.tw->ConfigExecTaskFunc([](const goutils::utils::TWTaskRecRef& rec) { rec->DoTask(); });
  rig.Start();
  UrlFixture web;
  web.Set("/v", "first");
  auto plug = NewVars(rig.tw.get());
  ASSERT_FALSE(plug->ReloadConf(Doc(ostrel::Sprintf(
      R"({"allow-insecure-url":1,"varsfromurl":{"av.timed":%q},
          "varsfromurl-reload-interval-secs":2})",
      web.Url("/v")))));
  EXPECT_EQ(Var("av.timed"), "first");
  web.Set("/v", "second");
  rig.Step(10);
  EXPECT_EQ(Var("av.timed"), "first") << "one second is not yet the interval";
  rig.Step(12);
  EXPECT_EQ(Var("av.timed"), "second");
  EXPECT_TRUE(HasMsg(*plug->MsgList(), "value update:****->****"));
  EXPECT_FALSE(HasMsg(*plug->MsgList(), "second")) << "fetched values stay off the list";

  EXPECT_FALSE(plug->OnObjectNotify({}, 1, {}).err);
  const int hits = web.Hits("/v");
  rig.Step(50);
  EXPECT_EQ(web.Hits("/v"), hits) << "no fetch after release";
  EXPECT_EQ(Var("av.timed"), std::nullopt);
}

TEST(AppVarsTest, StatusPagesMaskSecretLikeNames) {
  auto plug = NewVars();
  ASSERT_FALSE(plug->ReloadConf(Doc(R"({"vars":{"av.s.db_password":"hunter2","av.s.host":"h1"},
              "varsfromurl-reload-interval-secs":0})")));
  auto status = [&](const std::string& query) {
    goutils::gohttp::testing::ResponseRecorder w;
    auto r = goutils::gohttp::testing::NewRequest("GET", "/plug/app-vars/status?" + query);
    plgnet::PlgHttpRec rec(&w, &r);
    (void)plug->OnHttpStatus(rec);
    return w.body;
  };
  EXPECT_EQ(status("type=1&json=1&searchval=av.s."),
            R"([{"key":"av.s.db_password","value":"****"},{"key":"av.s.host","value":"h1"}])");
  EXPECT_EQ(status("type=1&json=1&searchval=hunter"), "[]") << "masked values are not searched";
  EXPECT_EQ(status("type=2&json=1&searchval=host"),
            R"([{"key":"av.s.host","register-val":"h1","reloadTime":"","final-val":"h1"}])");
  const std::string all = status("type=2&json=1");
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
  EXPECT_NE(status("").find(R"(">vars-list</a></div>)"), std::string::npos);
  EXPECT_FALSE(plug->OnObjectNotify({}, 1, {}).err);
}

// Values fetched from URLs and variable lists may be secrets whatever their names: neither
// the message list nor the pages show them, and the list's own text stays off the messages.
TEST(AppVarsTest, FetchedValuesNeverReachPagesOrMessages) {
  UrlFixture web;
  web.Set("/v", "s3cr3t-from-url");
  web.Set("/lst", "host:" + B64Url("s3cr3t-from-list"));
  auto plug = NewVars();
  ASSERT_FALSE(plug->ReloadConf(Doc(ostrel::Sprintf(
      R"({"allow-insecure-url":1,"varsfromurl":{"av.f.plain":%q},"varlst-url":%q,
          "varlst-prefix":"av.f.","varsfromurl-reload-interval-secs":0})",
      web.Url("/v?token=t0k"), web.Url("/lst")))));
  ASSERT_EQ(Var("av.f.plain"), "s3cr3t-from-url");
  ASSERT_EQ(Var("av.f.host"), "s3cr3t-from-list");
  web.Set("/v", "s3cr3t-changed");
  plug->Refetch();
  ASSERT_EQ(Var("av.f.plain"), "s3cr3t-changed");
  auto status = [&](const std::string& query) {
    goutils::gohttp::testing::ResponseRecorder w;
    auto r = goutils::gohttp::testing::NewRequest("GET", "/plug/app-vars/status?" + query);
    plgnet::PlgHttpRec rec(&w, &r);
    (void)plug->OnHttpStatus(rec);
    return w.body;
  };
  for (const std::string query : {"type=98", "type=1&json=1&searchval=av.f.", "type=2&json=1",
                                  "type=1&json=1&searchval=s3cr3t"}) {
    const std::string page = status(query);
    EXPECT_EQ(page.find("s3cr3t"), std::string::npos) << query << ": " << page;
    EXPECT_EQ(page.find(B64Url("s3cr3t-from-list")), std::string::npos) << query << ": " << page;
    EXPECT_EQ(page.find("t0k"), std::string::npos) << query << ": " << page;
  }
  EXPECT_NE(status("type=1&json=1&searchval=av.f.").find(R"("key":"av.f.plain","value":"****")"),
            std::string::npos);
  EXPECT_FALSE(plug->OnObjectNotify({}, 1, {}).err);
  goutils::utils::UnRegisterFactoryVar(ostrel::Value("av.f.host"));
}

TEST(AppVarsTest, LoadedThroughTheHost) {
  plgbase::RegisterPlgBase();
  RegisterPlgUtils();
  auto loaded = plgbase::PlgCheckReloadFromJSONStr(
      R"({"id":"vars-1","type":"utils.app.vars","conf":{"vars":{"av.h":"1"}}})");
  ASSERT_FALSE(loaded.err);
  EXPECT_EQ(Var("av.h"), "1");
  auto plug = std::dynamic_pointer_cast<PlgUtilAppVars>(loaded.obj);
  ASSERT_TRUE(plug);
  EXPECT_EQ(ostrel::ErrText(plug->OnObjectNotify({}, 2, ostrel::Value("x")).err), "非法的JSON配置");
  plgbase::PlgLoadCloseConfEx("vars-1", 0);
  EXPECT_EQ(Var("av.h"), std::nullopt);
}

}  // namespace
}  // namespace plg::plgutils
