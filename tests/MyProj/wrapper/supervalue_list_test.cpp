// SuperValue listings: sorted and filtered iteration, key-list subsets, search by field,
// CSV text, JSON files and delimited text tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "MyProj/wrapper/sv_test_util.h"
#include "testutil/files.h"

namespace myproj::wrapper {
namespace {

using testing_util::Compact;
using testing_util::Doc;

TEST(SuperValueList, SortAndRange) {
  SuperValue doc = Doc(R"({"b":2,"a":3,"c":1})");
  std::vector<std::string> order;
  auto visit = [&](std::string_view k, SuperValue&) {
    order.emplace_back(k);
    return true;
  };
  doc.SortAndRange(nullptr, nullptr, visit);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
  order.clear();
  doc.SortAndRange([](std::string_view, const SuperValue&) { return false; }, nullptr, visit);
  EXPECT_TRUE(order.empty());
  doc.SortAndRange([](std::string_view k, const SuperValue&) { return k != "a"; },
                   [](std::string_view, const SuperValue& x, std::string_view,
                      const SuperValue& y) { return x.Int() < y.Int(); },
                   [&](std::string_view k, SuperValue& v) {
                     order.emplace_back(k);
                     v.Val()->SetInt(0);  // the handles view the document
                     return order.size() < 1;
                   });
  EXPECT_EQ(order, (std::vector<std::string>{"c"}));
  EXPECT_EQ(doc.IntByName("c", -1), 0);
  // Only the children present when it began.
  SuperValue arr = Doc("[1,2]");
  int calls = 0;
  arr.SortAndRange(nullptr, nullptr, [&](std::string_view k, SuperValue&) {
    EXPECT_EQ(k, "");
    arr.ArrayAppendValue(9);
    calls++;
    return true;
  });
  EXPECT_EQ(calls, 2);
  // A scalar has no children: nothing is visited.
  order.clear();
  Doc("5").SortAndRange(nullptr, nullptr, visit);
  EXPECT_TRUE(order.empty());
}

TEST(SuperValueList, KeyListSubsets) {
  SuperValue doc = Doc(R"({"b":"1","ab":"2","a":"3","c":""})");
  std::vector<std::string> keys;
  auto collect = [&](std::string_view k, SuperValue&) {
    keys.emplace_back(k);
    return true;
  };
  EXPECT_EQ(doc.RangeFields("a;b", collect), 2);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
  keys.clear();
  EXPECT_EQ(doc.RangeFields("ab", collect), 2);  // "b;" occurs in "ab;"
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "ab"}));
  keys.clear();
  EXPECT_EQ(doc.RangeFields("a", collect), 1);
  EXPECT_EQ(doc.RangeFields("", collect), 0);
  EXPECT_EQ(doc.RangeFields("a;b;", [](std::string_view, SuperValue&) { return false; }), 1);
  std::vector<std::string> texts;
  EXPECT_EQ(doc.RangeFieldsStrV("ab;c",
                                [&](std::string_view, const std::string& t) {
                                  texts.push_back(t);
                                  return true;
                                }),
            3);
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "2", ""}));
  EXPECT_EQ(Doc("[1,2]").RangeFields("x", collect), 2);  // elements have the empty key

  SuperValue ab = Doc(R"({"a":"x","b":"y","e":""})");
  EXPECT_FALSE(ab.IfOneOfFieldsIsEmpty("a;b"));
  EXPECT_TRUE(ab.IfOneOfFieldsIsEmpty("a;b;"));
  EXPECT_TRUE(ab.IfOneOfFieldsIsEmpty("a;c"));
  EXPECT_TRUE(ab.IfOneOfFieldsIsEmpty("a;e"));
  EXPECT_TRUE(ab.IfAllFieldsIsEmpty("zz"));
  EXPECT_TRUE(ab.IfAllFieldsIsEmpty("e"));
  EXPECT_FALSE(ab.IfAllFieldsIsEmpty("e;b"));
}

TEST(SuperValueList, FindByChild) {
  SuperValue list = Doc(R"([{"name":"x"},{"id":"7","n":1},{"id":7,"n":2},{"id":{"k":1}}])");
  EXPECT_EQ(list.FindByChild("id", ostrel::Value(7))->IntByName("n", 0), 1);
  EXPECT_EQ(list.FindByChild("id", ostrel::Value("7"))->IntByName("n", 0), 1);
  EXPECT_EQ(list.FindByChild("n", ostrel::Value(2.0))->IntByName("n", 0), 2);
  EXPECT_EQ(list.FindByChild("n", ostrel::Value(2.0f))->IntByName("n", 0), 2);
  EXPECT_FALSE(list.FindByChild("id", ostrel::Value(8)));
  EXPECT_EQ(list.FindByChild("name", ostrel::Value("x"))->StringByName("name", ""), "x");
  EXPECT_FALSE(list.FindByChild("missing", ostrel::Value("")));
  EXPECT_TRUE(list.FindByChild("missing", ostrel::Value()));  // none equals none
  EXPECT_FALSE(list.FindByChild("id", ostrel::Value(ostrel::List{})));
  SuperValue key = Doc(R"({"k":1})");
  EXPECT_TRUE(list.FindByChild("id", ostrel::Value(std::make_shared<SuperValue>(key))));

  SuperValue texts = Doc(R"(["2024-03-05 06:07:08"])");
  const NuboValue* t = texts.ValueByIndex(0).Val();
  EXPECT_TRUE(nubovalueEqV(
      t, ostrel::Value(ostrel::Time::Date(2024, 3, 5, 6, 7, 8, 0, ostrel::Location::UTC()))));
  EXPECT_FALSE(nubovalueEqV(
      t, ostrel::Value(ostrel::Time::Date(2024, 3, 5, 6, 7, 8, 0, ostrel::Location::UTC())
                           .In(ostrel::Location::Fixed("X", 0)))));  // same instant, other zone
  SuperValue flags = Doc("[true,5]");
  EXPECT_TRUE(nubovalueEqV(flags.ValueByIndex(0).Val(), ostrel::Value(true)));
  EXPECT_TRUE(nubovalueEqV(flags.ValueByIndex(1).Val(), ostrel::Value(std::uint8_t{5})));
  EXPECT_TRUE(nubovalueEqV(flags.ValueByIndex(1).Val(), ostrel::Value(true)));
}

TEST(SuperValueList, ArrayAsCsv) {
  SuperValue list = Doc(R"([{"a":1,"b":2},{"b":3,"a":4},{"c":[5]}])");
  EXPECT_EQ(list.ArrayAsCsv(","), "a,b\r\n1,2\r\n3,4\r\n[\r\n  5\r\n]\r\n");
  EXPECT_EQ(Doc("[]").ArrayAsCsv(","), "");
  EXPECT_EQ(Doc(R"([{"x":"p","y":"q"}])").ArrayAsCsv("\t"), "x\ty\r\np\tq\r\n");
}

TEST(SuperValueList, JsonFiles) {
  SuperValue doc = Doc(R"x({"k":"中","d":"/Date(1)/"})x");
  testutil::TempFolder tmp;
  std::string path = tmp.Path("sv_save.json");
  ASSERT_EQ(doc.SaveFile2(path, true, false), nullptr);
  EXPECT_EQ(testutil::ReadWholeFile(path), "{\r\n  \"k\":\"中\",\r\n  \"d\":\"/Date(1000)/\"\r\n}");
  ASSERT_EQ(doc.SaveFile(path, false), nullptr);
  EXPECT_EQ(testutil::ReadWholeFile(path), R"x({"k":"中","d":"/Date(1000)/"})x");
  ASSERT_EQ(Value2File(doc.Val(), path, true, true, false), nullptr);
  EXPECT_EQ(testutil::ReadWholeFile(path),
            "\xEF\xBB\xBF"
            R"x({"k":"\u4E2D","d":"/Date(1000)/"})x");
  // New files get 0666 less the process's mask.
  std::string fresh = tmp.Path("sv_mode.json");
  std::remove(fresh.c_str());
  mode_t old_mask = ::umask(0);
  ostrel::Error err = doc.SaveFile(fresh, false);
  ::umask(old_mask);
  ASSERT_EQ(err, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(ostrel::ErrText(doc.SaveFile("/nonexistent-dir/x.json", true)),
            "open /nonexistent-dir/x.json: no such file or directory");
}

TEST(SuperValueList, TextTableDirectives) {
  struct Case {
    const char* text;
    const char* want;
    std::int64_t records;
  };
  const Case cases[] = {
      {"#column-spliter=\\t\n#head-after\nname\tage\na\t1\n", R"([{"name":"a","age":"1"}])", 1},
      {"#column-spliter=\\t\nname\tage\r\na\t1\r\n",
       R"([{"0":"name","1":"age"},{"0":"a","1":"1"}])", 2},
      {"#head-after=yes\nh1,h2\n x , y , z \nonly\n", R"([{"h1":"x","h2":"y , z"},{"h1":"only"}])",
       2},
      {"#head-after=no\nh1,h2\n", R"([{"0":"h1","1":"h2"}])", 1},
      {"#any text\n   \n\t\n  #column-spliter=;\na;b\n", R"([{"0":"a;b"}])", 1},
      {"#column-spliter= ; \na;b", R"([{"0":"a","1":"b"}])", 1},
      {"#head-after\n#column-spliter=|\n a | b \n1|2|3\n", R"([{"a ":"1"," b":"2|3"}])", 1},
      {"", "[]", 0},
  };
  for (const Case& c : cases) {
    SuperValue list = NewSVArray();
    ostrel::StringReader reader(c.text);
    EXPECT_EQ(TextReader2SVArray(reader, list), c.records) << c.text;
    EXPECT_EQ(Compact(list), c.want) << c.text;
  }
}

TEST(SuperValueList, TextData) {
  SuperValue list = NewSVArray();
  EXPECT_EQ(TextData2SVArray("id,name\n1, x \n2,y,extra\n", list, "\n", ",", true), 3);
  EXPECT_EQ(Compact(list),
            R"([{"id":"1","name":"x"},{"id":"2","name":"y","2":"extra"},{"id":""}])");
  SuperValue plain = NewSVArray();
  EXPECT_EQ(TextData2SVArray("a|b;;c", plain, ";", "|", false), 3);
  EXPECT_EQ(Compact(plain), R"([{"0":"a","1":"b"},{"0":""},{"0":"c"}])");
}

}  // namespace
}  // namespace myproj::wrapper
