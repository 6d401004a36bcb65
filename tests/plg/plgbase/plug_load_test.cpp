// Tests of the declaration load: the create, configure and release sequences it drives, the
// records it keeps, and its list and file forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "goutils/utils/sync_cycle_list.h"
#include "goutils/utils/sync_map.h"
#include "host_test_util.h"
#include "plg/plgbase/change_log.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/registry.h"

namespace plg::plgbase::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> Texts(const goutils::utils::SyncCycleList& list) {
  std::vector<std::string> out;
  list.Range([&](const ostrel::Args& entry) {
    out.push_back(entry.front().kind() == ostrel::Kind::String ? entry.front().AsString() : "");
    return true;
  });
  return out;
}

std::vector<std::shared_ptr<PlugConfRec>> Records() {
  std::vector<std::shared_ptr<PlugConfRec>> out;
  PlgChangedList().Range([&](const ostrel::Args& entry) {
    out.push_back(entry.front().As<PlugConfRec>());
    return true;
  });
  return out;
}

// Counts the entries pushed onto a message list after the mark was taken (entries are
// shared and never move, so the last one's address marks the place).
class ListMark {
 public:
  explicit ListMark(const goutils::utils::SyncCycleList& list) : list_(list) {
    list_.Range([&](const ostrel::Args& entry) {
      last_ = &entry;
      return true;
    });
  }
  int Added() const {
    int n = 0;
    bool after = last_ == nullptr;
    list_.Range([&](const ostrel::Args& entry) {
      if (after) n++;
      if (&entry == last_) after = true;
      return true;
    });
    return n;
  }

 private:
  const goutils::utils::SyncCycleList& list_;
  const ostrel::Args* last_ = nullptr;
};

class PlugLoadTest : public HostTest {};

TEST_F(PlugLoadTest, DeclarationSequences) {
  struct Step {
    const char* decl;
    int code;
    const char* err;  // substring; "" for success
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> journal;
    int live_serial;  // the object under "p" afterwards, 0 for none
    bool holder;      // "p" still has a registry holder
    int warnings;     // warning-list entries added
    int records;      // change-log records added
  };
  const Case cases[] = {
      {"same type twice is configured again, not re-created",
       {{R"({"id":"p","type":"test.a","conf":{"v":1}})", 0, ""},
        {R"({"id":"p","type":"test.a","conf":{"v":2}})", 0, ""}},
       {"new test.a#1", "setid#1 p", "oncreate#1", R"(conf#1 {"v":1})", "plug/changed p #1",
        R"(conf#1 {"v":2})", "plug/changed p #1"},
       1,
       true,
       0,
       2},
      {"a type differing only in letter case is another type",
       {{R"({"id":"p","type":"test.a"})", 0, ""}, {R"({"id":"p","type":"Test.A"})", 0, ""}},
       {"new test.a#1", "setid#1 p", "oncreate#1", "conf#1 ", "plug/changed p #1",
        "plug/beforeRelease p #1", "close#1", "plug/release p #1", "new Test.A#2", "setid#2 p",
        "oncreate#2", "conf#2 ", "plug/changed p #2"},
       2,
       true,
       0,
       2},
      {"a type change releases the old object before the new one is made",
       {{R"({"id":"p","type":"test.a"})", 0, ""},
        {R"({"id":"p","conf":{"type":"test.b","v":3}})", 0, ""}},
       {"new test.a#1", "setid#1 p", "oncreate#1", "conf#1 ", "plug/changed p #1",
        "plug/beforeRelease p #1", "close#1", "plug/release p #1", "new test.b#2", "setid#2 p",
        "oncreate#2", R"(conf#2 {"type":"test.b","v":3})", "plug/changed p #2"},
       2,
       true,
       0,
       2},
      {"a factory error leaves an objectless holder and is retried",
       {{R"({"id":"p","type":"test.a"})", 0, ""},
        {R"({"id":"p","type":"test.fail"})", 0, "no can do"},
        {R"({"id":"p","type":"test.fail"})", 0, "no can do"}},
       {"new test.a#1", "setid#1 p", "oncreate#1", "conf#1 ", "plug/changed p #1",
        "plug/beforeRelease p #1", "close#1", "plug/release p #1", "refuse p", "refuse p"},
       0,
       true,
       2,
       3},
      {"a configure error gives 503 and the object stays for the next declaration",
       {{R"({"id":"p","type":"test.a","conf":{"fail":1}})", 503, "conf failed"},
        {R"({"id":"p","type":"test.a","conf":{"v":2}})", 0, ""}},
       {"new test.a#1", "setid#1 p", "oncreate#1", R"(conf#1 {"fail":1})", R"(conf#1 {"v":2})",
        "plug/changed p #1"},
       1,
       true,
       1,
       2},
      {"NONE closes the plug-in and drops its holder",
       {{R"({"id":"p","type":"test.a"})", 0, ""}, {R"({"id":"p","type":"NONE"})", 0, ""}},
       {"new test.a#1", "setid#1 p", "oncreate#1", "conf#1 ", "plug/changed p #1",
        "plug/beforeRelease p #1", "close#1", "plug/release p #1"},
       0,
       false,
       0,
       2},
      {"NONE for an unknown id changes nothing and is still recorded",
       {{R"({"id":"p","type":"NONE"})", 0, ""}},
       {},
       0,
       false,
       0,
       1},
      {"a declaration without id is ignored",
       {{R"({"type":"test.a"})", 0, ""}, {R"({"id":"","type":"test.a"})", 0, ""}},
       {},
       0,
       false,
       0,
       0},
      {"changedlst 0 loads without a record, and a failure still warns",
       {{R"({"id":"p","type":"test.a","changedlst":0})", 0, ""},
        {R"({"id":"p","type":"test.fail","changedlst":0})", 0, "no can do"}},
       {"new test.a#1", "setid#1 p", "oncreate#1", "conf#1 ", "plug/changed p #1",
        "plug/beforeRelease p #1", "close#1", "plug/release p #1", "refuse p"},
       0,
       true,
       1,
       0},
      {"an object with IObjectNotify is configured and released by notices alone",
       {{R"({"id":"p","type":"test.notify","conf":{"v":1}})", 0, ""},
        {R"({"id":"p","type":""})", 0, ""}},
       {"new test.notify#1", R"(notify#1 2 holder=- conf={"v":1})", "plug/changed p #1",
        "plug/beforeRelease p #1", "notify#1 1 holder=p conf=-", "plug/release p #1"},
       0,
       false,
       0,
       2},
      {"SetConfig answering UnChangedErr is a success",
       {{R"({"id":"p","type":"test.setconfig","conf":[1,2]})", 0, ""}},
       {"setconfig#1 [1,2]", "plug/changed p #1"},
       1,
       true,
       0,
       1},
      {"an exception in the create function is a failed load",
       {{R"({"id":"p","type":"test.panic"})", 503, "boom"}},
       {},
       0,
       true,
       1,
       1},
      {"an exception while configuring is a failed load and the object stays",
       {{R"({"id":"p","type":"test.a","conf":{"panic":1}})", 503, "boom"}},
       {"new test.a#1", "setid#1 p", "oncreate#1"},
       1,
       true,
       1,
       1},
      {"a configuration loading its own id again is refused, not deadlocked",
       {{R"({"id":"p","type":"test.a","conf":{"load":{"id":"p","type":"test.b"}}})", 0, ""}},
       {"new test.a#1", "setid#1 p", "oncreate#1", R"(conf#1 {"load":{"id":"p","type":"test.b"}})",
        "inner load 503 [p]插件正在本线程加载中, 不能重入加载", "plug/changed p #1"},
       1,
       true,
       1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeferPlugs();
    ResetSerials();
    (void)TheJournal().Take();
    const ListMark warnings(PlgWarningList());
    const ListMark records(PlgChangedList());
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.decl);
      Loaded res = Load(step.decl);
      EXPECT_EQ(res.code, step.code);
      if (*step.err == 0) {
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(res.obj, FindPluginByID("p"));
      } else {
        EXPECT_THAT(res.err, HasSubstr(step.err));
        EXPECT_EQ(res.obj, nullptr);
      }
    }
    EXPECT_EQ(TheJournal().Take(), c.journal);
    EXPECT_EQ(SerialOf(FindPluginByID("p")), c.live_serial);
    EXPECT_EQ(PlugsGroup().Contain(ostrel::Value("p")), c.holder);
    EXPECT_EQ(warnings.Added(), c.warnings);
    EXPECT_EQ(records.Added(), c.records);
  }
}

TEST_F(PlugLoadTest, RecordsHoldTheLoadAndMaskSecrets) {
  const ListMark mark(PlgChangedList());
  Loaded ok = Load(R"({"id":"p","type":"test.a","conf":{"user":"u","pass":"s3cret"}})");
  ASSERT_EQ(ok.err, "");
  Loaded bad = Load(R"({"id":"q","type":"test.fail","conf":{"pass":"s3cret"}})");
  ASSERT_EQ(bad.err, "no can do");
  Loaded scalar = Load(R"({"id":"r","type":"NONE","conf":"plain text"})");
  ASSERT_EQ(scalar.err, "");

  ASSERT_EQ(mark.Added(), 3);
  auto recs = Records();
  const std::size_t before = recs.size() - 3;
  const PlugConfRec& first = *recs[before];
  EXPECT_EQ(first.id, "p");
  EXPECT_EQ(first.plugtype, "test.a");
  EXPECT_EQ(first.confstr, "{\r\n  \"user\":\"u\",\r\n  \"pass\":\"s3cret\"\r\n}");
  EXPECT_EQ(first.err, nullptr);
  EXPECT_EQ(recs[before + 1]->err->Error(), "no can do");
  EXPECT_EQ(recs[before + 2]->confstr, "plain text");

  // The warning entry holds the time and the whole declaration, masked, without the error.
  std::vector<std::string> warnings = Texts(PlgWarningList());
  ASSERT_FALSE(warnings.empty());
  EXPECT_THAT(warnings.back(),
              ::testing::MatchesRegex(R"(\[[-0-9]+ [:0-9]+\]加载插件出现异常:\{.*)"));
  EXPECT_THAT(warnings.back(), HasSubstr(R"("pass":"****")"));
  EXPECT_THAT(warnings.back(), ::testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(warnings.back(), ::testing::Not(HasSubstr("no can do")));
}

TEST_F(PlugLoadTest, ChangedDataListing) {
  for (int i = 0; i < 1024; i++)
    (void)Load(R"({"id":"filler","type":"NONE"})");
  ASSERT_EQ(Load(R"({"id":"p1","type":"test.a","conf":{"host":"h","pass":"s3cret"}})").err, "");
  ASSERT_EQ(Load(R"({"id":"p2","type":"test.fail","conf":{"host":"other"}})").err, "no can do");
  ASSERT_EQ(Load(R"({"id":"p3","type":"NONE"})").err, "");

  struct Case {
    bool display;
    const char* filter;
    const char* want;
  } cases[] = {
      {false, "", "p1,****,;p2,****,no can do;p3,****,;"},
      {false, "other", "p2,****,no can do;"},  // matches inside the configuration only
      {false, "p3", "p3,****,;"},
      {false, "s3cret", ""},  // a hidden secret cannot be probed
      {true, "host",
       "p1,{\r\n  \"host\":\"h\",\r\n  \"pass\":\"****\"\r\n},;"
       "p2,{\r\n  \"host\":\"other\"\r\n},no can do;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    SetPlgConfDisplay(c.display);
    auto array = myproj::wrapper::NewSVArray();
    const std::int64_t n = GetPlgChangedData(array, c.filter);
    std::string got;
    std::int64_t sn = 0;
    array.Range([&](std::string_view, myproj::wrapper::SuperValue& item) {
      if (item.StringByName("id", "") == "filler") return true;
      got += item.StringByName("id", "") + "," + item.StringByName("conf", "") + "," +
             item.StringByName("err", "") + ";";
      EXPECT_EQ(item.KeyNameByIndex(0), "sn");
      EXPECT_EQ(item.KeyNameByIndex(3), "t");
      EXPECT_THAT(
          item.StringByName("t", ""),
          ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})"));
      EXPECT_EQ(item.Exists("err"), item.StringByName("id", "") == "p2");
      return true;
    });
    array.Range([&](std::string_view, myproj::wrapper::SuperValue& item) {
      EXPECT_EQ(item.AsInt64("sn", 0), ++sn);
      return true;
    });
    EXPECT_EQ(n, array.Count());
    EXPECT_EQ(got, c.want);
  }
  SetPlgConfDisplay(false);
}

TEST_F(PlugLoadTest, TheRecordsKeepTheNewest1024) {
  for (int i = 0; i < 1025; i++) {
    (void)Load(ostrel::Sprintf(R"({"id":"p%d","type":"test.fail"})", i));
  }
  EXPECT_EQ(PlgWarningList().Count(), 1024);
  std::vector<std::string> warnings = Texts(PlgWarningList());
  EXPECT_THAT(warnings.front(), HasSubstr(R"("id":"p1",)"));
  EXPECT_THAT(warnings.back(), HasSubstr(R"("id":"p1024",)"));
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1024u);
  EXPECT_EQ(recs.front()->id, "p1");
  EXPECT_EQ(recs.back()->id, "p1024");
}

TEST_F(PlugLoadTest, NoIdIsLoggedMasked) {
  ASSERT_EQ(Load(R"({"type":"test.a","conf":{"password":"pw"}})").err, "");
  auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("STATE|配置[{"));
  EXPECT_THAT(lines[0], HasSubstr(R"("password":"****")"));
  EXPECT_THAT(lines[0], ::testing::EndsWith("]忽略,没有指定id"));
}

TEST_F(PlugLoadTest, JSONTextLoads) {
  PlugLoadResult bad = PlgCheckReloadFromJSONStr("{not json");
  EXPECT_EQ(bad.code, 503);
  EXPECT_NE(bad.err, nullptr);

  PlugLoadResult ok = PlgCheckReloadFromJSONStr(R"({"id":"p","type":"test.a"})");
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.obj, FindPluginByID("p"));

  // An id that needs escaping still closes its own plug-in.
  const char* odd = "a\"b\\c";
  ASSERT_EQ(PlgCheckReloadFromJSON(Doc(R"({"id":"a\"b\\c","type":"test.a"})")).err, nullptr);
  ASSERT_NE(FindPluginByID(odd), nullptr);
  PlgLoadCloseConfEx(odd, 0);
  EXPECT_EQ(FindPluginByID(odd), nullptr);
  EXPECT_FALSE(PlugsGroup().Contain(ostrel::Value(odd)));
}

TEST_F(PlugLoadTest, ListLoads) {
  struct Case {
    const char* name;
    const char* doc;
    bool list_form;  // ReloadPlgFromJSONList, else ReloadPlgFromJSON
    std::int64_t count;
    int code;
    const char* err;
    std::vector<std::string> loaded;  // ids holding an object afterwards
  } cases[] = {
      {"array stops at the failing element",
       R"([{"id":"a","type":"test.a"},{"id":"b","type":"test.fail"},{"id":"c","type":"test.a"}])",
       false,
       0,
       0,
       "no can do",
       {"a"}},
      {"array of successes",
       R"([{"id":"a","type":"test.a"},{"id":"c","type":"test.a"}])",
       false,
       0,
       0,
       "",
       {"a", "c"}},
      {"one declaration",
       R"({"id":"a","type":"test.a","conf":{"fail":1}})",
       false,
       0,
       503,
       "conf failed",
       {"a"}},
      {"list array",
       R"({"list":[{"id":"a","type":"test.a"},{"id":"b","type":"test.fail"}]})",
       true,
       1,
       0,
       "no can do",
       {"a"}},
      {"list object in member order",
       R"({"list":{"x":{"id":"c","type":"test.a"},"y":{"id":"a","type":"test.a"}}})",
       true,
       2,
       0,
       "",
       {"a", "c"}},
      {"array as list", R"([{"id":"c","type":"test.a"}])", true, 1, 0, "", {"c"}},
      {"no list", R"({"id":"a","type":"test.a"})", true, 0, 20000, "无法找到列表", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeferPlugs();
    std::int64_t count = 0;
    int code;
    ostrel::Error err;
    if (c.list_form) {
      PlugListLoadResult res = ReloadPlgFromJSONList(Doc(c.doc));
      count = res.count;
      code = res.code;
      err = res.err;
    } else {
      PlugLoadResult res = ReloadPlgFromJSON(Doc(c.doc));
      EXPECT_EQ(res.obj == nullptr, Doc(c.doc).IsArray() || res.err != nullptr);
      code = res.code;
      err = res.err;
    }
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(ostrel::ErrText(err), c.err);
    std::vector<std::string> loaded;
    for (const char* id : {"a", "b", "c"})
      if (FindPluginByID(id)) loaded.push_back(id);
    EXPECT_EQ(loaded, c.loaded);
  }
  bool logged = false;
  for (const std::string& line : log_->Lines())
    logged |= line.starts_with("plugs|创建插件异常:no can do, 配置:{");
  EXPECT_TRUE(logged);
}

TEST_F(PlugLoadTest, DeclarationFiles) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    const char* err;
    std::vector<std::string> loaded;
  } cases[] = {
      {"array", R"([{"id":"a","type":"test.a"},{"id":"b","type":"test.a"}])", "", {"a", "b"}},
      {"object with list", R"({"list":[{"id":"b","type":"test.a"}]})", "", {"b"}},
      {"one declaration", R"({"id":"a","type":"test.a"})", "", {"a"}},
      {"failing element",
       R"([{"id":"a","type":"test.fail"},{"id":"b","type":"test.a"}])",
       "no can do",
       {}},
      {"malformed", R"([{"id":)", "*", {}},
      {"missing", nullptr, "*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeferPlugs();
    const std::string file = (dir_ / "decl.json").string();
    std::filesystem::remove(file);
    if (c.content) std::ofstream(file) << c.content;
    const std::string err = ostrel::ErrText(CheckReloadPlgFormFile(file));
    if (std::string_view(c.err) == "*") {
      EXPECT_NE(err, "");
      EXPECT_THAT(log_->Lines().back(), HasSubstr("STATE|config file(" + file + ") parse err:"));
    } else {
      EXPECT_EQ(err, c.err);
    }
    std::vector<std::string> loaded;
    for (const char* id : {"a", "b"})
      if (FindPluginByID(id)) loaded.push_back(id);
    EXPECT_EQ(loaded, c.loaded);
  }
  EXPECT_EQ(ostrel::ErrText(CheckReloadPlgFormFile("")), "没有指定配置文件");
}

}  // namespace
}  // namespace plg::plgbase::testing
