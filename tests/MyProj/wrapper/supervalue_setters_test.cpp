// SuperValue setters: the two type ladders of keys and positions, pairs, paths, forced
// containers, appended records, removal, counters and conditional setters.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "MyProj/wrapper/sv_test_util.h"
#include "ostrel/panic.h"

namespace myproj::wrapper {
namespace {

using testing_util::Compact;
using testing_util::Doc;

const ostrel::Time kLadderTime =
    ostrel::Time::Date(2024, 1, 2, 3, 4, 5, 900000000, ostrel::Location::UTC());

struct LadderRow {
  const char* what;
  std::function<void(SuperValue&, bool by_key)> set;
  const char* by_key;    // the document after SetKeyValue("k", value) on {}
  const char* by_index;  // the document after SetIndexValue(0, value) on []
};

// Sets the value by key or by position.
template <class T>
std::function<void(SuperValue&, bool)> LadderSetter(T value) {
  return [value](SuperValue& sv, bool by_key) {
    if (by_key) {
      sv.SetKeyValue("k", value);
    } else {
      sv.SetIndexValue(0, value);
    }
  };
}

TEST(SuperValueSetters, KeyAndPositionLadders) {
  SuperValue released = NewSVObject();
  released.Clear();
  const LadderRow rows[] = {
      {"nothing", LadderSetter(ostrel::Value()), "{}", R"([""])"},
      {"nullptr", LadderSetter(nullptr), "{}", R"([""])"},
      {"text", LadderSetter(std::string("x")), R"({"k":"x"})", R"(["x"])"},
      {"literal", LadderSetter("lit"), R"({"k":"lit"})", R"(["lit"])"},
      {"int8", LadderSetter(std::int8_t{-8}), R"({"k":-8})", "[-8]"},
      {"uint16", LadderSetter(std::uint16_t{65535}), R"({"k":65535})", "[65535]"},
      {"uint64 max", LadderSetter(UINT64_MAX), R"({"k":-1})", "[-1]"},
      {"float", LadderSetter(1.5f), R"({"k":1.5})", "[1.5]"},
      {"double", LadderSetter(0.25), R"({"k":0.25})", "[0.25]"},
      {"bool", LadderSetter(true), R"({"k":true})", "[true]"},
      {"time", LadderSetter(kLadderTime), R"({"k":1704164645})", R"x(["/Date(1704164645900)/"])x"},
      {"bytes", LadderSetter(ostrel::Bytes::Copy(std::string_view("ab"))), R"x({"k":"Bin(6162)"})x",
       R"(["ab"])"},
      {"list", LadderSetter(std::vector<std::string>{"a"}), R"({"k":["a"]})", R"([""])"},
      {"map", LadderSetter(std::map<std::string, int>{{"m", 1}}), R"({"k":{"m":1}})", R"([""])"},
      {"released handle", LadderSetter(released), R"({"k":null})", "[null]"},
      {"absent handle", LadderSetter(std::optional<SuperValue>()), "{}", "[]"},
      {"null handle pointer", LadderSetter(std::shared_ptr<SuperValue>()), "{}", "[]"},
      {"dynamic float", LadderSetter(ostrel::Value(1.5f)), R"({"k":1.5})", "[1.5]"},
      {"dynamic time", LadderSetter(ostrel::Value(kLadderTime)), R"({"k":1704164645})",
       R"x(["/Date(1704164645900)/"])x"},
      {"dynamic bytes", LadderSetter(ostrel::Value(ostrel::Bytes::Copy(std::string_view("ab")))),
       R"x({"k":"Bin(6162)"})x", R"(["ab"])"},
      {"dynamic list", LadderSetter(ostrel::Value(ostrel::List{ostrel::Value(1)})), R"({"k":[1]})",
       R"([""])"},
  };
  for (const LadderRow& row : rows) {
    SuperValue obj = NewSVObject();
    row.set(obj, true);
    EXPECT_EQ(Compact(obj), row.by_key) << row.what;
    SuperValue arr = NewSVArray();
    row.set(arr, false);
    EXPECT_EQ(Compact(arr), row.by_index) << row.what;
  }
  // The kinds the JSON does not show.
  SuperValue obj = NewSVObject();
  obj.SetKeyValue("f", 1.5f).SetKeyValue("b", true).SetKeyValue("gone", released);
  EXPECT_EQ(obj.ValueByName("f")->Val()->Type(), ValueType::Double);
  EXPECT_EQ(obj.ValueByName("b")->Val(), lumic::SharedValue(ValueType::True));
  EXPECT_FALSE(obj.ValueByName("gone"));  // an empty reference reads as missing
  SuperValue arr = NewSVArray();
  arr.SetIndexValue(-1, 1.5f).SetIndexValue(-1, kLadderTime).SetIndexValue(-1, false);
  EXPECT_EQ(arr.ValueByIndex(0).Val()->Type(), ValueType::Float);
  EXPECT_EQ(arr.ValueByIndex(1).Val()->Type(), ValueType::DateTime);
  EXPECT_EQ(arr.ValueByIndex(2).Val()->Type(), ValueType::False);
}

TEST(SuperValueSetters, HandlesAreLinkedNotCopied) {
  SuperValue a = NewSVObject();
  SuperValue b = Doc(R"({"x":1})");
  a.SetKeyValue("b", b);
  b.SetKeyValue("y", 2);
  EXPECT_EQ(Compact(a), R"({"b":{"x":1,"y":2}})");
  a.ValueByName("b")->SetKeyValue("z", 3);
  EXPECT_EQ(Compact(b), R"({"x":1,"y":2,"z":3})");
  SuperValue list = NewSVArray();
  list.ArrayAppendValue(b).ArrayAppendValue(std::make_shared<SuperValue>(b));
  EXPECT_EQ(list.ValueByIndex(1).Val(), b.Val());
  // Inside a list handed to the encoder a handle is linked as well.
  SuperValue c = NewSVObject();
  c.SetKeyValue("l", ostrel::List{ostrel::Value(std::make_shared<SuperValue>(b))});
  EXPECT_EQ(c.ValueByPath("l.0")->Val(), b.Val());
}

TEST(SuperValueSetters, Pairs) {
  SuperValue doc = NewSVObject();
  doc.SetKeyValues("a", 1, std::string("b"), "x", 5, "skipped", "c", true);
  EXPECT_EQ(Compact(doc), R"({"a":1,"b":"x","c":true})");
  doc.SetKeyValues(
      ostrel::Args{ostrel::Value(7), ostrel::Value(1), ostrel::Value("d"), ostrel::Value(2)});
  EXPECT_EQ(doc.IntByName("d", 0), 2);
  try {
    doc.SetKeyValues(ostrel::Args{ostrel::Value("e"), ostrel::Value(1), ostrel::Value("f")});
    FAIL() << "an odd count must panic";
  } catch (const ostrel::Panic& p) {
    EXPECT_EQ(std::string(p.what()), "kv Pairs 长度必须是双数");
  }
  EXPECT_FALSE(doc.Exists("e"));
}

TEST(SuperValueSetters, KeysAndPositionsOnTheWrongKind) {
  SuperValue arr = Doc("[1,2]");
  arr.SetKeyValue("0", "first");
  EXPECT_EQ(Compact(arr), R"(["first",2])");
  arr.SetKeyValue("9", 3);
  EXPECT_EQ(Compact(arr), R"(["first",2,3])");
  arr.SetKeyValue("name", "n");
  EXPECT_EQ(Compact(arr), R"({"name":"n"})");
  SuperValue obj = Doc(R"({"a":1})");
  obj.SetIndexValue(3, "e");
  EXPECT_EQ(Compact(obj), R"(["e"])");
  SuperValue dt = Doc(R"x({"t":"/Date(1)/"})x");
  dt.SetKeyDouble("t", 2.5);
  EXPECT_EQ(Compact(dt), R"({"t":2.5})");
  dt.SetKeyString("s", "v");
  dt.SetKeyInt("i", 4);
  dt.SetKeyBool("b", false);
  EXPECT_EQ(Compact(dt), R"({"t":2.5,"s":"v","i":4,"b":false})");
}

TEST(SuperValueSetters, PathsAndForcedContainers) {
  SuperValue doc = NewSVObject();
  SuperValue c = doc.ForceByPath("a.b.c");
  EXPECT_TRUE(c.IsObject());
  c.SetKeyValue("k", 1);
  EXPECT_EQ(Compact(doc), R"({"a":{"b":{"c":{"k":1}}}})");
  SuperValue scalar = Doc(R"({"a":1})");
  scalar.ForceByPath("a.b");
  EXPECT_EQ(Compact(scalar), R"({"a":{"b":{}}})");
  SuperValue items = Doc(R"({"items":[1,2],"t":"x"})");
  items.ForceArrayByPath("items").ArrayAppendValue(3);
  items.ForceArrayByPath("t");
  EXPECT_EQ(Compact(items), R"({"items":[1,2,3],"t":[]})");
  EXPECT_EQ(Compact(items.ForceByName("o")), "{}");
  // Path setters replace whatever the path held.
  SuperValue p = Doc(R"({"a":{"b":[1]}})");
  p.SetString("a.b", "s");
  p.SetInt("a.i", 3);
  p.SetInt64("x.y", -4);
  p.SetDouble("d", 0.5);
  p.SetFloat("f", 0.25f);
  EXPECT_EQ(Compact(p), R"({"a":{"b":"s","i":3},"x":{"y":-4},"d":0.5,"f":0.25})");
  EXPECT_EQ(p.ValueByName("f")->Val()->Type(), ValueType::Float);
  p.SetPathValue("a.m", std::map<std::string, std::string>{{"k", "v"}});
  EXPECT_EQ(p.StringByPath("a.m.k", ""), "v");
  SuperValue rec = Doc(R"({"r":[1,{"z":2}]})");
  p.SetKeyRecord("a.r", rec);
  rec.SetKeyValue("later", 1);
  EXPECT_EQ(Compact(*p.ValueByPath("a.r")), R"({"r":[1,{"z":2}]})");
}

TEST(SuperValueSetters, AppendingRemovingAndResetting) {
  SuperValue s = Doc(R"("text")");
  s.AppendObject().SetKeyValue("k", 1);
  EXPECT_EQ(Compact(s), R"([{"k":1}])");
  EXPECT_NE(s.AppendObjectFromByte("{bad"), nullptr);
  EXPECT_EQ(s.Count(), 1);
  auto [added, err] = s.AppendObjectFromByteEx(R"({"j":[1]})");
  ASSERT_EQ(err, nullptr);
  added->SetKeyValue("x", 2);
  EXPECT_EQ(Compact(s), R"([{"k":1},{"j":[1],"x":2}])");
  EXPECT_EQ(s.AppendObjectFromByte("[]"), nullptr);
  EXPECT_EQ(s.Count(), 3);

  SuperValue dup = Doc(R"({"a":1,"b":2,"a":3})");
  dup.RemoveKey("a");
  EXPECT_EQ(Compact(dup), R"({"b":2,"a":3})");
  dup.RemoveIndex(1);
  dup.RemoveIndex(5);
  EXPECT_EQ(Compact(dup), R"({"b":2})");
  dup.Reset();
  EXPECT_EQ(Compact(dup), "{}");
  SuperValue num = Doc("7");
  num.Reset();
  EXPECT_EQ(num.Int(), 7);
  SuperValue text = Doc(R"("t")");
  text.Reset();
  EXPECT_EQ(Compact(text), R"("")");
}

TEST(SuperValueSetters, CountersAndConditionalSetters) {
  SuperValue doc = Doc(R"({"hex":"0x10","n":5,"f":1.5,"s":"x"})");
  doc.IncIntValue("missing", 3);
  doc.IncIntValue("hex", 1);
  EXPECT_EQ(Compact(doc), R"({"hex":17,"n":5,"f":1.5,"s":"x","missing":3})");
  doc.SetKeyValue("max", INT64_MAX);
  doc.IncIntValue("max", 1);
  EXPECT_EQ(doc.AsInt64("max", 0), INT64_MIN);

  doc.CheckSetDefaultVal("n", 9);
  doc.CheckSetDefaultVal("new", 9);
  EXPECT_EQ(doc.IntByName("n", 0), 5);
  EXPECT_EQ(doc.IntByName("new", 0), 9);

  EXPECT_FALSE(doc.CheckSetValue("n", std::int64_t{5}));
  EXPECT_TRUE(doc.CheckSetValue("n", 5));  // an int is not the 64-bit integer the node gives
  EXPECT_FALSE(doc.CheckSetValue("f", 1.5));
  EXPECT_TRUE(doc.CheckSetValue("f", 1.5f));
  EXPECT_FALSE(doc.CheckSetValue("s", "x"));
  EXPECT_TRUE(doc.CheckSetValue("s", "y"));
  EXPECT_EQ(doc.StringByName("s", ""), "y");

  SuperValue times = Doc(R"({"t":1700000000,"text":"2024-03-05"})");
  times.ChangeValueAsDateTimeString("t");
  times.ChangeValueAsDateTimeString("text");
  times.ChangeValueAsDateTimeString("missing");
  EXPECT_EQ(times.StringByName("t", ""),
            ostrel::Time::Unix(1700000000, 0).Local().Format("2006-01-02 15:04:05"));
  EXPECT_EQ(times.StringByName("text", ""), "2024-03-05 00:00:00");
  EXPECT_EQ(times.StringByName("missing", "d"), "");
}

}  // namespace
}  // namespace myproj::wrapper
