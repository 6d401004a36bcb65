// The SuperValue handle: the live count, release, lookups by key, path and position,
// iteration, JSON output, and documents passed to plug-ins inside a Value.
#include "MyProj/wrapper/supervalue.h"
#include "MyProj/wrapper/sv_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MyProj/wrapper/capabilities.h"
#include "goutils/utils/obj_pojo.h"
#include "ostrel/factory/factory.h"
#include "ostrel/panic.h"

namespace myproj::wrapper {
namespace {

using testing_util::Compact;
using testing_util::Doc;

TEST(SuperValue, LiveCount) {
  EXPECT_GE(SuperValueAliveCount(), 1);  // the package keeps one handle for good
  std::int32_t base = SuperValueAliveCount();
  {
    SuperValue doc = NewSVObjectCache(true);
    EXPECT_EQ(SuperValueAliveCount(), base + 1);
    doc.SetKeyValue("a", 1).SetKeyValue("b", 2);
    auto found = doc.ValueByName("a");
    EXPECT_EQ(SuperValueAliveCount(), base + 2);
    auto missing = doc.ValueByName("zz");
    EXPECT_EQ(SuperValueAliveCount(), base + 2);
    std::int32_t during = 0;
    doc.Range([&](std::string_view, SuperValue&) {
      during = SuperValueAliveCount();
      return true;
    });
    EXPECT_EQ(during, base + 3);
    SuperValue copy = doc;
    EXPECT_EQ(SuperValueAliveCount(), base + 3);
    doc.Clear();
    EXPECT_EQ(SuperValueAliveCount(), base + 3);  // released, still counted
    EXPECT_EQ(GetSuperValueStatus(), "objalive-cnt:" + std::to_string(base + 3));
  }
  EXPECT_EQ(SuperValueAliveCount(), base);
}

TEST(SuperValue, ClearReleasesTheDocument) {
  SuperValue doc = Doc(R"({"a":{"b":1},"c":[1,2]})", true);
  EXPECT_FALSE(doc.UseCache());  // parsed documents are owned all the same
  SuperValue child = *doc.ValueByName("a");
  child.Clear();  // a child handle empties the child inside its document
  EXPECT_FALSE(child);
  EXPECT_EQ(doc.AsJSONStringEx(false, false), R"({"a":{},"c":[1,2]})");
  doc.Clear();
  doc.Clear();
  EXPECT_FALSE(doc);
  EXPECT_EQ(doc.String(), "");
  EXPECT_EQ(doc.ToString(), "");
  EXPECT_EQ(doc.AsJSONStringEx(true, true), "");
  EXPECT_TRUE(doc.AsJSONBytesEx(false, false).empty());
  EXPECT_EQ(doc.RemoveFields("a;b"), 0);
  EXPECT_EQ(doc.RangeFieldsStrV("a", [](std::string_view, const std::string&) { return true; }), 0);
  // Getters answer defaults; changes are refused.
  EXPECT_EQ(doc.StringByName("a", "d"), "d");
  EXPECT_EQ(doc.Count(), 0);
  EXPECT_THROW(doc.SetKeyValue("a", 1), ostrel::Panic);
  EXPECT_THROW(doc.AppendObject(), ostrel::Panic);
  SuperValue cached = NewSVArrayCache(true);
  EXPECT_TRUE(cached.UseCache());
  cached.ArrayAppendValue(1);
  cached.Clear();
  EXPECT_FALSE(cached);
}

TEST(SuperValue, LookupsByKeyPathAndPosition) {
  SuperValue doc = Doc(R"({"list":[{"name":"n0"},{"name":"n1"}],"a":{"":{"b":7}},"s":"t"})");
  SuperValue list = *doc.ValueByName("list");
  EXPECT_TRUE(list.IsArray());
  EXPECT_EQ(list.ValueByName("1")->StringByName("name", ""), "n1");
  EXPECT_FALSE(list.ValueByName("-1"));
  EXPECT_FALSE(list.ValueByName("x"));
  EXPECT_FALSE(list.ValueByName("+1"));
  EXPECT_EQ(doc.ValueByPath("list.0.name")->String(), "n0");
  EXPECT_EQ(doc.FindByPath("a..b")->Int(), 7);  // an empty segment is the key ""
  EXPECT_FALSE(doc.ValueByPath("list.2.name"));
  EXPECT_FALSE(doc.ValueByPath("s.x"));
  EXPECT_EQ(doc.ValueByPathEx("a", "", "b")->Int(), 7);
  EXPECT_EQ(doc.ValueByPathEx()->Val(), doc.Val());
  EXPECT_FALSE(doc.ValueByPathEx("a.", "b"));  // segments are not split
  EXPECT_TRUE(doc.Exists("s"));
  EXPECT_FALSE(doc.Exists("list.0"));
  EXPECT_TRUE(doc.ExistsByPath("list.0"));
  EXPECT_TRUE(doc.ValueByName("s")->IsString());
  EXPECT_TRUE(doc.IsObject());
  EXPECT_EQ(doc.Count(), 3);
  EXPECT_EQ(list.Length(), 2);
  EXPECT_EQ(doc.ValueByName("s")->Count(), 0);
  // Positions: elements, pair values, and a handle viewing nothing out of range.
  EXPECT_EQ(doc.ValueByIndex(2).String(), "t");
  EXPECT_EQ(doc.AsRecord(0).Val(), list.Val());
  SuperValue none = list.ValueByIndex(5);
  EXPECT_FALSE(none);
  EXPECT_EQ(none.String(), "");
  EXPECT_EQ(doc.KeyNameByIndex(1), "a");
  EXPECT_EQ(doc.KeyNameByIndex(3), "");
  EXPECT_EQ(list.KeyNameByIndex(0), "");
  // Handles are views: a change through the child shows in the document.
  list.ValueByName("0")->SetKeyValue("name", "changed");
  EXPECT_EQ(doc.StringByPath("list.0.name", ""), "changed");
}

TEST(SuperValue, Range) {
  SuperValue doc = Doc(R"({"a":1,"b":2,"c":3})");
  std::vector<std::string> keys;
  EXPECT_EQ(doc.Range([&](std::string_view k, SuperValue&) {
    keys.emplace_back(k);
    return k != "b";
  }),
            1);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Doc(R"("s")").Range([](std::string_view, SuperValue&) { return true; }), 0);
  // Children added by the visitor are visited too.
  SuperValue arr = Doc("[1]");
  std::vector<std::int64_t> seen;
  EXPECT_EQ(arr.Range([&](std::string_view k, SuperValue& e) {
    EXPECT_EQ(k, "");
    seen.push_back(e.Int());
    if (seen.size() < 3) arr.ArrayAppendValue(e.Int() + 1);
    return true;
  }),
            3);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
  // A visitor may grow the Object it walks.
  doc.Range([&](std::string_view k, SuperValue&) {
    if (k == "a") doc.SetKeyValue("a_long_key_that_does_not_fit_inline", 1);
    EXPECT_FALSE(k.empty());
    return true;
  });
  EXPECT_EQ(doc.Count(), 4);
}

TEST(SuperValue, JsonOutput) {
  SuperValue doc = Doc(R"x({"é":"ü","d":"/Date(1)/","n":[]})x");
  EXPECT_EQ(doc.AsJSONString(true), R"x({"\u00E9":"\u00FC","d":"/Date(1000)/","n":[]})x");
  EXPECT_EQ(doc.AsJSONString(false),
            "{\r\n  \"é\":\"ü\",\r\n  \"d\":\"/Date(1000)/\",\r\n  \"n\":[\r\n\r\n  ]\r\n}");
  EXPECT_EQ(doc.AsJSONStringEx(false, false), R"x({"é":"ü","d":"/Date(1000)/","n":[]})x");
  EXPECT_EQ(doc.AsJSONBytesEx(true, true).str(),
            "{\r\n  \"\\u00E9\":\"\\u00FC\",\r\n  \"d\":\"/Date(1000)/\",\r\n  \"n\":[\r\n\r\n  "
            "]\r\n}");
  EXPECT_EQ(doc.AsJSONBytes(true).str(), doc.AsJSONString(true));
  EXPECT_EQ(doc.String(), doc.AsJSONString(false));
  // Scalars: the writers quote, String gives the bare text.
  SuperValue s = *doc.ValueByName("é");
  EXPECT_EQ(s.AsJSONString(false), "\"ü\"");
  EXPECT_EQ(s.String(), "ü");
}

// A plug-in stand-in that takes its configuration as a document inside a Value.
class SvConfObj : public ostrel::Object, public goutils::utils::IConfigSet, public IReloadConf {
 public:
  ostrel::Error SetConfig(const ostrel::Value& conf) override {
    auto doc = conf.As<SuperValue>();
    if (!doc) return ostrel::NewError("no document");
    return ReloadConf(*doc);
  }
  ostrel::Error ReloadConf(const SuperValue& conf) override {
    port = conf.IntByName("port", 0);
    name = conf.StringByPath("station.name", "");
    return nullptr;
  }
  std::int64_t port = 0;
  std::string name;
};

TEST(SuperValue, TravelsInsideAValueThroughTheObjectHolder) {
  static bool registered = [] {
    EXPECT_EQ(ostrel::factory::RegisterCreateFunc(
                  "test.sv.conf",
                  [](const ostrel::Args&) {
                    return ostrel::Result<ostrel::Value>{
                        ostrel::Value(std::make_shared<SvConfObj>()), nullptr};
                  }),
              nullptr);
    return true;
  }();
  ASSERT_TRUE(registered);
  SuperValue conf = Doc(R"({"port":"2101","station":{"name":"ABCD"}})");
  auto holder = std::make_shared<goutils::utils::ObjPojo>("sv1");
  ASSERT_EQ(holder->ReloadConf("test.sv.conf", ostrel::Value(std::make_shared<SuperValue>(conf))),
            nullptr);
  auto obj = std::dynamic_pointer_cast<SvConfObj>(holder->GetObject());
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->port, 2101);
  EXPECT_EQ(obj->name, "ABCD");
  EXPECT_NE(holder->ReloadConf("test.sv.conf", ostrel::Value("text")), nullptr);
  // The handle found among arguments.
  ostrel::Args args{ostrel::Value(std::make_shared<SuperValue>(conf)), ostrel::Value(1)};
  EXPECT_EQ(GetSVFromArgs(args)->Val(), conf.Val());
  EXPECT_EQ(GetSVFromArgs({ostrel::Value(1)}), nullptr);
  EXPECT_EQ(GetSVFromArgs({}), nullptr);
}

// An object whose ReloadConf refuses configurations without a port.
class SvStrictConf : public ostrel::Object, public IReloadConf {
 public:
  ostrel::Error ReloadConf(const SuperValue& conf) override {
    if (!conf.Exists("port")) return ostrel::NewError("no port");
    return nullptr;
  }
};

TEST(SuperValue, TryReloadConfCallsOnlyObjectsThatTakeConfigurations) {
  SvStrictConf strict;
  SvConfObj taking;
  ostrel::Object plain;
  struct Case {
    ostrel::Object* object;
    const char* conf;
    bool implemented;
    const char* err;
  } cases[] = {
      {&taking, R"({"port":7})", true, ""},          {&strict, R"({"port":7})", true, ""},
      {&strict, R"({"name":"x"})", true, "no port"}, {&plain, R"({"port":7})", false, ""},
      {nullptr, R"({"port":7})", false, ""},
  };
  for (const Case& c : cases) {
    auto [implemented, err] = TryReloadConf(c.object, Doc(c.conf));
    EXPECT_EQ(implemented, c.implemented) << c.conf;
    EXPECT_EQ(ostrel::ErrText(err), c.err) << c.conf;
  }
  EXPECT_EQ(taking.port, 7);  // the configuration reached the object
}

}  // namespace
}  // namespace myproj::wrapper
