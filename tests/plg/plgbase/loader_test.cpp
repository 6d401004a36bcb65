// Tests of the declaration loader: change detection, batches and close sweeps, placeholder
// expansion and the texts it reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "goutils/utils/factory_vars.h"
#include "host_test_util.h"
#include "plg/plgbase/loader.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/registry.h"

namespace plg::plgbase::testing {
namespace {

using ostrel::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class LoaderTest : public HostTest {
 protected:
  // The ids whose objects were released, in order.
  static std::vector<std::string> Released() {
    std::vector<std::string> out;
    for (const std::string& line : TheJournal().Take()) {
      if (line.starts_with("plug/release "))
        out.push_back(line.substr(13, line.find(' ', 13) - 13));
    }
    return out;
  }
  static std::vector<std::string> Created() {
    std::vector<std::string> out;
    for (const std::string& line : TheJournal().Take()) {
      if (line.starts_with("setid#")) out.push_back(line.substr(line.find(' ') + 1));
    }
    return out;
  }
  std::vector<std::string> errors_;
  LoaderOnError on_error_ = [this](const ostrel::Error& err) { errors_.push_back(err->Error()); };
};

TEST_F(LoaderTest, LoadsOnlyWhatChangedOrIsMissing) {
  PlgBaseLoader loader;
  const char* text = R"([{"id":"a","type":"test.a","conf":{"v":1}},{"id":"b","type":"test.a"}])";
  auto first = loader.ReloadJSONStr(text, on_error_);
  EXPECT_EQ(first.seen, 2);
  EXPECT_EQ(first.loaded, 2);
  EXPECT_THAT(Created(), ElementsAre("a", "b"));

  auto again = loader.ReloadJSONStr(text, on_error_);
  EXPECT_EQ(again.seen, 2);
  EXPECT_EQ(again.loaded, 0);

  PlgLoadCloseConfEx("b", 1);  // closed by other means
  (void)TheJournal().Take();
  auto third = loader.ReloadJSONStr(text, on_error_);
  EXPECT_EQ(third.loaded, 1);
  EXPECT_THAT(Created(), ElementsAre("b"));

  auto changed = loader.ReloadJSONStr(
      R"([{"id":"a","type":"test.a","conf":{"v":2}},{"id":"b","type":"test.a"}])", on_error_);
  EXPECT_EQ(changed.loaded, 1);
  EXPECT_THAT(TheJournal().Take(), ElementsAre(R"(conf#1 {"v":2})", "plug/changed a #1"));

  // A failed creation is retried while the plug-in is missing; a failed configuration is
  // not retried until the text changes.
  const char* failing =
      R"([{"id":"c","type":"test.fail"},{"id":"d","type":"test.a","conf":{"fail":1}}])";
  EXPECT_EQ(loader.ReloadJSONStr(failing, on_error_).loaded, 2);
  EXPECT_EQ(loader.ReloadJSONStr(failing, on_error_).loaded, 1);
  EXPECT_EQ(errors_.size(), 3u);
  EXPECT_TRUE(errors_.empty() || errors_[0].starts_with("加载插件异常:no can do\r\n{"));
}

TEST_F(LoaderTest, CloseClosesNewestFirst) {
  PlgBaseLoader loader;
  EXPECT_EQ(loader.DumpPlugsConfig(), "[]");
  (void)loader.ReloadJSONStr(R"({"id":"a","type":"test.a"})", on_error_);
  (void)loader.ReloadJSONStr(R"({"list":[{"id":"b","type":"test.a"},{"id":"c","type":"test.a"}]})",
                             on_error_);
  EXPECT_EQ(loader.DumpPlugsConfig(),
            "[{\r\n  \"id\":\"a\",\r\n  \"type\":\"test.a\"\r\n},\n"
            "{\r\n  \"id\":\"b\",\r\n  \"type\":\"test.a\"\r\n},\n"
            "{\r\n  \"id\":\"c\",\r\n  \"type\":\"test.a\"\r\n}]");
  (void)TheJournal().Take();
  EXPECT_EQ(loader.Close(), nullptr);
  EXPECT_THAT(Released(), ElementsAre("c", "b", "a"));
  EXPECT_EQ(loader.DumpPlugsConfig(), "[]");
  EXPECT_FALSE(loader.LoadPlugCloseConf("a"));

  (void)loader.ReloadJSONStr(R"({"id":"a","type":"test.a"})", on_error_);
  (void)TheJournal().Take();
  EXPECT_TRUE(loader.LoadPlugCloseConf("a"));
  EXPECT_THAT(Released(), ElementsAre("a"));
  EXPECT_EQ(FindPluginByID("a"), nullptr);
}

TEST_F(LoaderTest, BatchesCloseWhatTheyNoLongerDeclare) {
  PlgBaseLoader loader;
  auto all = loader.ReloadAll(
      Doc(R"([{"id":"a","type":"test.a"},{"id":"b","type":"test.a"},{"id":"c","type":"test.a"}])"),
      on_error_);
  EXPECT_EQ(all.closed, 0);
  (void)TheJournal().Take();
  auto next = loader.ReloadAll(Doc(R"([{"id":"a","type":"test.a"},
      {"id":"c","type":"test.a","__plug_disable":1},{"id":"d","type":"test.a"}])"),
                               on_error_);
  EXPECT_EQ(next.seen, 2);
  EXPECT_EQ(next.loaded, 1);
  EXPECT_EQ(next.closed, 2);
  EXPECT_THAT(Released(), ElementsAre("c", "b"));
  EXPECT_NE(FindPluginByID("a"), nullptr);
  EXPECT_NE(FindPluginByID("d"), nullptr);

  // Ids seen in a nested batch are not marked, so the outermost end closes them.
  loader.BeginUpdate();
  EXPECT_EQ(loader.ReloadAll(Doc(R"([{"id":"a","type":"test.a"}])"), on_error_).closed, 0);
  EXPECT_EQ(loader.EndUpdate(), 2);
  EXPECT_THAT(Released(), ElementsAre("d", "a"));
}

TEST_F(LoaderTest, DeclarationForms) {
  PlgBaseLoader loader;
  struct Case {
    const char* text;
    std::int64_t seen;
  } cases[] = {
      {R"({"id":"a","type":"test.a","__plug_disable":1})", 0},
      {R"({"id":"a","conf":{"type":"test.a"}})", 0},  // the loader reads no conf.type
      {R"({"id":"","type":"test.a"})", 0},
      {R"({"list":{"x":{"id":"a","type":"test.a"},"y":{"id":"b","type":"test.a"}},"__plug_disable":1})",
       2},
      {R"("just text")", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loader.ReloadJSONStr(c.text, on_error_).seen, c.seen) << c.text;
  }
  EXPECT_TRUE(errors_.empty());
}

TEST_F(LoaderTest, PlaceholderExpansion) {
  goutils::utils::RegisterFactoryVar("ldr.q", R"(say "hi")");
  goutils::utils::RegisterFactoryVar("ldr.obj", R"({"k":1})");
  goutils::utils::RegisterFactoryVar("ldr.x", "x");
  goutils::utils::RegisterFactoryVar("ldr.same", "$$ldr.same$$");
  goutils::utils::RegisterFactoryVar("ldr.nest", "<$$ldr.x$$>");
  goutils::utils::RegisterFactoryVarFunc(
      "ldr.fn", [](const Value&, const ostrel::Args&) { return Value(42); });
  goutils::utils::RegisterFactoryVar("ldr.loop", "a$$ldr.loop$$");
  goutils::utils::RegisterFactoryVar("ldr.sqlobj", R"({"sql":"id=$$ldr.x$$"})");
  struct Case {
    const char* text;
    const char* want;  // null: the expansion is refused
  } cases[] = {
      {R"({"name":"$$ldr.q$$"})", R"({"name":"say \"hi\""})"},
      {R"({"conf":"$$ldr.obj.object$$"})", R"({"conf":{"k":1}})"},
      {R"({"n":"$$ldr.fn.object$$","s":"$$ldr.fn$$"})", R"({"n":42,"s":"42"})"},
      {"$$ldr.none$$ $$ldr.x$$", "$$ldr.none$$ x"},
      {"$$ldr.obj.object$$ $$ldr.x$$", "$$ldr.obj.object$$ x"},
      {"$$$$ $$ldr.x$$", "$$$$ $$ldr.x$$"},
      {"$$ldr.same$$ $$ldr.x$$", "$$ldr.same$$ x"},
      {"$$ldr.nest$$", "<x>"},
      {"$$ldr.loop$$", nullptr},
      // SQL fields keep their placeholders for the plug-in's SQL variable rule
      {R"({"sql":"id=$$ldr.x$$","n":"$$ldr.x$$"})", R"({"sql":"id=$$ldr.x$$","n":"x"})"},
      {R"({"s\u0071l":"$$ldr.x$$"})", R"({"s\u0071l":"$$ldr.x$$"})"},
      {R"({"sql":"$$ldr.obj.object$$","a":{"sql":"'$$ldr.q$$'"}})",
       R"({"sql":"$$ldr.obj.object$$","a":{"sql":"'$$ldr.q$$'"}})"},
      {R"({"sql":["$$ldr.x$$",{"k":"$$ldr.x$$"}],"b":"$$ldr.x$$"})",
       R"({"sql":["$$ldr.x$$",{"k":"$$ldr.x$$"}],"b":"x"})"},
      {R"({"sql":"$$$$","a":"$$ldr.x$$"})", R"({"sql":"$$$$","a":"x"})"},
      {R"({"c":"$$ldr.sqlobj.object$$"})", R"({"c":{"sql":"id=$$ldr.x$$"}})"},
      // in a template held as text, a value stays one string of the template
      {R"({"t":"{\"a\":\"$$ldr.q$$\"}","b":"$$ldr.q$$"})",
       R"({"t":"{\"a\":\"say \\\"hi\\\"\"}","b":"say \"hi\""})"},
      // SQL fields also in templates held as text, however deep
      {R"({"conf_templ":"{\"sql\":\"id=$$ldr.x$$\",\"a\":\"$$ldr.x$$\"}"})",
       R"({"conf_templ":"{\"sql\":\"id=$$ldr.x$$\",\"a\":\"x\"}"})"},
      {R"({"t":"{\"t\":\"{\\\"sql\\\":\\\"$$ldr.x$$\\\"}\",\"a\":\"$$ldr.x$$\"}"})",
       R"({"t":"{\"t\":\"{\\\"sql\\\":\\\"$$ldr.x$$\\\"}\",\"a\":\"x\"}"})"},
  };
  for (const Case& c : cases) {
    auto [got, err] = ExpandLoaderPlaceholders(c.text);
    if (c.want == nullptr) {
      EXPECT_NE(err, nullptr) << c.text;
    } else {
      EXPECT_EQ(err, nullptr) << c.text;
      EXPECT_EQ(got, c.want) << c.text;
    }
  }

  PlgBaseLoader loader;
  auto counts =
      loader.ReloadJSONStr(R"({"id":"a","type":"test.a","conf":{"v":"$$ldr.loop$$"}})", on_error_);
  EXPECT_EQ(counts.seen, 0);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_THAT(errors_[0], ::testing::StartsWith("解析插件异常:占位符[ldr.loop]展开超出限制"));
  for (const char* name :
       {"ldr.q", "ldr.obj", "ldr.x", "ldr.same", "ldr.nest", "ldr.fn", "ldr.loop", "ldr.sqlobj"}) {
    goutils::utils::UnRegisterFactoryVar(name);
  }
}

TEST_F(LoaderTest, ReportedTextsAreMasked) {
  goutils::utils::RegisterFactoryVar("ldr.bad", "{oops");
  PlgBaseLoader loader;
  (void)loader.ReloadJSONStr(R"({"id":"a","pass":"pw1")", on_error_);
  (void)loader.ReloadJSONStr(
      R"({"id":"a","type":"test.a","conf":"$$ldr.bad.object$$","pass":"pw2"})", on_error_);
  (void)loader.ReloadJSONStr(R"({"id":"a","type":"test.fail","conf":{"pass":"pw3"}})", on_error_);
  goutils::utils::UnRegisterFactoryVar("ldr.bad");
  ASSERT_EQ(errors_.size(), 3u);
  EXPECT_THAT(errors_[0], ::testing::StartsWith(R"(非法的插件配置格式 {"id":"a","pass":"****", )"
                                                "\n"));
  EXPECT_THAT(errors_[1], ::testing::StartsWith("解析插件异常:"));
  EXPECT_THAT(errors_[1], HasSubstr("\r\n{\r\n  \"id\":\"a\""));
  EXPECT_THAT(errors_[2], ::testing::StartsWith("加载插件异常:no can do\r\n{"));
  for (const std::string& e : errors_) {
    EXPECT_THAT(e, ::testing::Not(HasSubstr("pw"))) << e;
  }
}

TEST_F(LoaderTest, CheckLoadPlugin) {
  PlgBaseLoader loader;
  auto [obj, err] =
      loader.CheckLoadPlugin("x\"y", "test.a", {Value("k"), Value("v"), Value("n"), Value(2)});
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(obj, FindPluginByID("x\"y"));
  EXPECT_THAT(TheJournal().Take(), ::testing::Contains(R"(conf#1 {"k":"v","n":2})"));

  auto [none, failed] = loader.CheckLoadPluginConfig("z", "test.fail", "");
  EXPECT_EQ(none, nullptr);
  EXPECT_THAT(ostrel::ErrText(failed), ::testing::StartsWith("加载插件异常:no can do\r\n"));

  auto [same, again] = loader.CheckLoadPluginConfig("x\"y", "test.a", R"({"k":"v","n":2})");
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(same, obj);

  EXPECT_TRUE(loader.LoadPlugCloseConf("x\"y"));
  EXPECT_EQ(FindPluginByID("x\"y"), nullptr);
  EXPECT_FALSE(PlugsGroup().Contain(Value("x\"y")));
}

}  // namespace
}  // namespace plg::plgbase::testing
