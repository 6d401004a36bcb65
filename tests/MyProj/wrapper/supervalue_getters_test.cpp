// Typed getters of SuperValue: the conversion rules of texts, numbers, truth and date-times,
// by key, path and position, and the native values of nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "MyProj/wrapper/supervalue.h"
#include "MyProj/wrapper/sv_test_util.h"

namespace myproj::wrapper {
namespace {

using testing_util::Compact;
using testing_util::Doc;

ostrel::Time LocalDate(int y, int m, int d) {
  return ostrel::Time::Date(y, m, d, 0, 0, 0, 0, ostrel::Location::Local());
}

TEST(SuperValueGetters, IntegerRules) {
  // Texts of the child "v": full parse (AsInt64), decimal only (AsInt), node rule (IntByPath).
  struct Case {
    const char* json;
    std::int64_t as_int64, as_int, int_by_path;
  };
  const std::int64_t d = -7;
  const Case cases[] = {
      {R"("0x1F")", 31, d, d}, {R"("0X1F")", d, d, d},
      {R"("-0x10")", d, d, d}, {R"("0x-10")", -16, d, d},
      {R"(" 12")", d, d, d},   {R"("12 ")", d, d, d},
      {R"("+12")", 12, 12, d}, {R"("-12")", -12, -12, -12},
      {R"("")", d, d, d},      {"null", 0, d, d},
      {"false", 0, 0, 0},      {"true", 1, 1, 1},
      {"{}", 0, d, d},         {"[1]", 0, d, d},
      {"2.9", 2, 2, 2},        {"-2.9", -2, -2, -2},
      {"5", 5, 5, 5},          {R"x("/Date(1)/")x", 1000000000, 1000000000, 1000000000},
      {"nan", 0, d, d},
  };
  for (const Case& c : cases) {
    SuperValue doc = Doc(std::string(R"({"v":)") + c.json + "}");
    EXPECT_EQ(doc.AsInt64("v", d), c.as_int64) << c.json;
    EXPECT_EQ(doc.Int64ByPath("v", d), c.as_int64) << c.json;
    EXPECT_EQ(doc.AsInt("v", d), c.as_int) << c.json;
    EXPECT_EQ(doc.IntByPath("v", d), c.int_by_path) << c.json;
  }
  SuperValue doc = Doc(R"({"big":"300","neg":"-1","d":5000000000,"s":"5s","arr":["x",null]})");
  EXPECT_EQ(doc.AsInt64("missing", d), d);
  EXPECT_EQ(doc.AsInt("missing", d), d);
  EXPECT_EQ(doc.Int8ByName("big", 0), 44);
  EXPECT_EQ(doc.Int8ByPath("big", 0), 44);
  EXPECT_EQ(doc.Uint8ByName("neg", 0), 255);
  EXPECT_EQ(doc.Int8ByName("missing", -3), -3);
  EXPECT_EQ(doc.DurationByName("d", ostrel::Duration(1)), std::chrono::seconds(5));
  EXPECT_EQ(doc.DurationByName("s", ostrel::Duration(1)), ostrel::Duration(1));
  EXPECT_EQ(doc.DurationByPath("d", ostrel::Duration(1)), std::chrono::seconds(5));
  SuperValue arr = *doc.ValueByName("arr");
  EXPECT_EQ(arr.AsInt64ByIndex(0, d), d);
  EXPECT_EQ(arr.AsIntByIndex(1, d), 0);  // present Null: the node's conversion with 0
  EXPECT_EQ(arr.AsIntByIndex(5, d), d);
  EXPECT_EQ(arr.AsInt64ByIndex(1, d), 0);
}

TEST(SuperValueGetters, FloatRules) {
  SuperValue doc =
      Doc(R"({"t":"1.5e3","x":"x","n":null,"i":5,"b":true,"big":"1e39","h":"0x1p-2"})");
  EXPECT_EQ(doc.AsFloat64("t", -1), 1500);
  EXPECT_EQ(doc.AsFloat64("x", -1), -1);
  EXPECT_EQ(doc.AsFloat64("n", -1), 0);
  EXPECT_EQ(doc.AsFloat64("b", -1), 1);
  EXPECT_EQ(doc.AsFloat64("missing", -1), -1);
  EXPECT_EQ(doc.Float64ByPath("h", -1), 0.25);
  EXPECT_EQ(doc.AsFloat32("big", -1), -1);  // beyond the 32-bit range
  EXPECT_EQ(doc.AsFloat64("big", -1), 1e39);
  EXPECT_EQ(doc.Float32ByPath("i", -1), 5);
  // AsFloatByPath reads the node's text.
  EXPECT_EQ(doc.AsFloatByPath("i", -1), 5);
  EXPECT_EQ(doc.AsFloatByPath("b", -1), -1);
  EXPECT_EQ(doc.AsFloatByPath("missing", -1), -1);
  SuperValue arr = Doc(R"(["x","2",null])");
  EXPECT_EQ(arr.AsFloat64ByIndex(0, -1), 0);  // the node's conversion: text that is no number
  EXPECT_EQ(arr.AsFloat32ByIndex(1, -1), 2);
  EXPECT_EQ(arr.AsFloat64ByIndex(2, -1), 0);
  EXPECT_EQ(arr.AsFloat64ByIndex(3, -1), -1);
}

TEST(SuperValueGetters, TruthRules) {
  struct Case {
    const char* json;
    bool as_bool, bool_by_name;  // with the default true
  };
  const Case cases[] = {
      {"5", true, false},      {"1", true, true},          {"1.0", true, true},
      {"0", false, false},     {"-1", false, false},       {R"("yes")", true, true},
      {R"("是")", true, true}, {R"("Yes")", false, false}, {R"("")", true, true},
      {"true", true, true},    {"false", false, false},    {"null", false, false},
      {"nan", false, true},    {R"("on")", false, false},  {R"("TRUE")", true, true},
  };
  for (const Case& c : cases) {
    SuperValue doc = Doc(std::string(R"({"v":)") + c.json + "}");
    EXPECT_EQ(doc.AsBool("v", true), c.as_bool) << c.json;
    EXPECT_EQ(doc.BoolByName("v", true), c.bool_by_name) << c.json;
    EXPECT_EQ(doc.BoolByPath("v", true), c.bool_by_name) << c.json;
  }
  SuperValue doc = Doc("{}");
  EXPECT_TRUE(doc.AsBool("missing", true));
  EXPECT_TRUE(doc.BoolByName("missing", true));
  SuperValue arr = Doc(R"([2,"yes"])");
  EXPECT_TRUE(arr.AsBoolByIndex(0, false));
  EXPECT_TRUE(arr.AsBoolByIndex(1, false));
  EXPECT_TRUE(arr.AsBoolByIndex(2, true));
}

TEST(SuperValueGetters, DateTimeRules) {
  const ostrel::Time def = ostrel::Time::Date(2020, 1, 2, 3, 4, 5, 0, ostrel::Location::UTC());
  SuperValue doc = Doc(R"({"n":null,"zero":0,"day":"2024-03-05","dt":"2024-03-05 06:07:08",)"
                       R"("i":1700000000,"f":2.5,"o":{},"bad":"x"})");
  EXPECT_EQ(doc.AsDateTime("missing", def), def);
  EXPECT_EQ(doc.AsDateTime("bad", def), def);
  EXPECT_EQ(doc.AsDateTime("n", def), LocalDate(1899, 12, 29));
  EXPECT_EQ(doc.AsDateTime("o", def), LocalDate(1899, 12, 29));
  // Texts are read in the default's zone (UTC for the zero time).
  EXPECT_EQ(doc.AsDateTime("day", def), ostrel::Time::Date(2024, 3, 5, 0, 0, 0, 0, def.Loc()));
  EXPECT_EQ(doc.DateTimeByPath("dt", ostrel::Time()),
            ostrel::Time::Date(2024, 3, 5, 6, 7, 8, 0, ostrel::Location::UTC()));
  EXPECT_EQ(doc.DateTimeByNameLocal("dt"),
            ostrel::Time::Date(2024, 3, 5, 6, 7, 8, 0, ostrel::Location::Local()));
  // An Int is Unix seconds, placed in a zone chosen from the default.
  ostrel::Time epoch = doc.AsDateTime("zero", ostrel::Time());
  EXPECT_EQ(epoch.Unix(), 0);
  EXPECT_EQ(epoch.Loc(), ostrel::Location::Local());
  EXPECT_EQ(doc.AsDateTime("i", def).Loc(), ostrel::Location::UTC());
  EXPECT_EQ(doc.AsDateTime("i", def).Unix(), 1700000000);
  EXPECT_EQ(doc.DateTimeByNameLocal("i").Loc(), ostrel::Location::UTC());
  // Floats are day numbers.
  EXPECT_EQ(doc.AsDateTime("f", def),
            ostrel::Time::Date(1900, 1, 1, 12, 0, 0, 0, ostrel::Location::Local()));
  EXPECT_EQ(doc.ValueByName("f")->DateTime(), doc.AsDateTime("f", def));
  SuperValue arr = Doc(R"x(["/Date(1500)/"])x");
  EXPECT_EQ(arr.AsDateTimeByIndex(0, def).Unix(), 1500);
  EXPECT_EQ(arr.AsDateTimeByIndex(1, def), def);
}

TEST(SuperValueGetters, TextRules) {
  SuperValue doc = Doc(R"x({"s":"é","e":"","n":null,"i":-3,"f":0.5,"t":true,)x"
                       R"x("o":{"q":"a\"b","d":"/Date(0)/"},"a":[1]})x");
  EXPECT_EQ(doc.StringByName("s", "d"), "é");
  EXPECT_EQ(doc.StringByName("n", "d"), "null");
  EXPECT_EQ(doc.StringByName("i", "d"), "-3");
  EXPECT_EQ(doc.StringByName("f", "d"), "0.5");
  EXPECT_EQ(doc.StringByName("t", "d"), "true");
  EXPECT_EQ(doc.StringByName("missing", "d"), "d");
  EXPECT_EQ(doc.StringByName("e", "d"), "");
  EXPECT_EQ(doc.StringByNameEmpty("e", "d"), "d");
  EXPECT_EQ(doc.AsString("s", "d"), "é");
  // Objects: indented JSON, dates as /Date(ms)/ by key, as local text by path.
  EXPECT_EQ(doc.StringByName("o", ""), "{\r\n  \"q\":\"a\\\"b\",\r\n  \"d\":\"/Date(0)/\"\r\n}");
  std::string local = ostrel::Time::Unix(0, 0).Local().Format("2006-01-02 15:04:05");
  EXPECT_EQ(doc.StringByPath("o", ""),
            "{\r\n  \"q\":\"a\\\"b\",\r\n  \"d\":\"" + local + "\"\r\n}");
  EXPECT_EQ(doc.StringByPath("o.q", ""), "a\"b");
  EXPECT_EQ(doc.StringByPath("o.missing", "d"), "d");
  EXPECT_EQ(doc.ValueByName("o")->String(), doc.StringByName("o", ""));
  EXPECT_EQ(doc.ValueByName("s")->ToString(), "é");
  SuperValue arr = *doc.ValueByName("a");
  EXPECT_EQ(arr.AsStringByIndex(0, "d"), "1");
  EXPECT_EQ(arr.AsStringByIndex(1, "d"), "d");
}

TEST(SuperValueGetters, NativeValues) {
  SuperValue doc = Doc(R"x({"o":{"k":"é","d":"/Date(0)/"},"i":5,"f":1.5,"t":true,"n":null,)x"
                       R"x("s":"x","nan":nan,"dt":"/Date(1500)/"})x");
  std::string local = ostrel::Time::Unix(0, 0).Local().Format("2006-01-02 15:04:05");
  EXPECT_EQ(doc.VarByName("o"), ostrel::Value(R"({"k":"é","d":")" + local + "\"}"));
  EXPECT_EQ(doc.VarByName("i"), ostrel::Value::Int64(5));
  EXPECT_EQ(doc.VarByName("f"), ostrel::Value(1.5));
  EXPECT_EQ(doc.VarByName("t"), ostrel::Value(true));
  EXPECT_TRUE(doc.VarByName("n").IsNull());
  EXPECT_TRUE(doc.VarByName("missing").IsNull());
  EXPECT_EQ(doc.VarByPath("s"), ostrel::Value("x"));
  EXPECT_EQ(doc.VarByName("nan"), ostrel::Value(""));
  EXPECT_EQ(doc.VarByName("dt").AsTime().Unix(), 1500);
  EXPECT_EQ(doc.VarByIdx(1), ostrel::Value::Int64(5));
  EXPECT_EQ(doc.ValueByName("i")->Variant(), ostrel::Value::Int64(5));
}

TEST(SuperValueGetters, CallbackChecks) {
  SuperValue doc = Doc(R"({"a":{"n":"0x10","e":""}})");
  std::int64_t got = 0;
  EXPECT_TRUE(doc.CheckIntFunc("a.n", [&](std::int64_t v) { got = v; }));
  EXPECT_EQ(got, 0);  // the node's conversion knows no hexadecimal
  EXPECT_FALSE(doc.CheckExistsIntFunc("a.x", [&](std::int64_t) { got = 9; }));
  std::string text = "unset";
  EXPECT_TRUE(doc.CheckExistsStrFunc("a.e", [&](const std::string& s) { text = s; }));
  EXPECT_EQ(text, "");
  EXPECT_FALSE(doc.CheckStrFunc("a.e", [&](const std::string& s) { text = s; }));
  EXPECT_TRUE(doc.CheckStrFunc("a.n", [&](const std::string& s) { text = s; }));
  EXPECT_EQ(text, "0x10");
  ostrel::Value var;
  EXPECT_TRUE(doc.CheckFunc("a.n", [&](const ostrel::Value& v) { var = v; }));
  EXPECT_EQ(var, ostrel::Value("0x10"));
  EXPECT_FALSE(doc.CheckFunc("b", [&](const ostrel::Value&) {}));
}

TEST(SuperValueGetters, StringLists) {
  SuperValue arr = Doc(R"(["a","",3,{"k":1}])");
  EXPECT_EQ(arr.AsStringList(false),
            (std::vector<std::string>{"a", "", "3", "{\r\n  \"k\":1\r\n}"}));
  EXPECT_EQ(arr.AsStringList(true).size(), 3u);
  EXPECT_EQ(Doc(R"({"x":"1","y":"2"})").AsStringList(false), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(Doc("5").AsStringList(false).empty());
}

}  // namespace
}  // namespace myproj::wrapper
