// Typed getters: conversions by kind, their defaults, and the lookup families.
#include <gtest/gtest.h>

#include <cmath>

#include "lumic/json.h"

namespace lumic {
namespace {

ValueRef MakeNode(ValueType kind) {
  return NewValue(kind);
}

ValueRef MakeStr(std::string_view s) {
  ValueRef n = MakeNode(ValueType::String);
  n->SetString(s);
  return n;
}

ValueRef MakeDbl(double v) {
  ValueRef n = MakeNode(ValueType::Double);
  n->SetDouble(v);
  return n;
}

ValueRef MakeFlt(float v) {
  ValueRef n = MakeNode(ValueType::Float);
  n->SetFloat(v);
  return n;
}

ValueRef MakeInt(std::int64_t v) {
  ValueRef n = MakeNode(ValueType::Int);
  n->SetInt(v);
  return n;
}

ValueRef MakeTime(std::int64_t ns) {
  ValueRef n = MakeNode(ValueType::DateTime);
  n->SetTime(ostrel::Time::UnixNano(ns));
  return n;
}

TEST(Getters, IntDef) {
  EXPECT_EQ(MakeStr("12")->IntDef(9), 12);
  for (const char* s : {"12a", "+12", " 12", "0x10", ""})
    EXPECT_EQ(MakeStr(s)->IntDef(9), 9) << s;
  EXPECT_EQ(MakeDbl(2.9)->IntDef(9), 2);
  EXPECT_EQ(MakeDbl(-2.9)->IntDef(9), -2);
  EXPECT_EQ(MakeFlt(-7.5f)->IntDef(9), -7);
  for (double v : {1e19, -1e19, static_cast<double>(NAN), static_cast<double>(HUGE_VAL)}) {
    EXPECT_EQ(MakeDbl(v)->IntDef(9), INT64_MIN) << v;
    EXPECT_EQ(MakeFlt(static_cast<float>(v))->IntDef(9), INT64_MIN) << v;
  }
  EXPECT_EQ(MakeDbl(-9223372036854775808.0)->IntDef(9), INT64_MIN);
  EXPECT_EQ(MakeTime(1500)->IntDef(9), 1500);
  EXPECT_EQ(MakeNode(ValueType::True)->IntDef(9), 1);
  EXPECT_EQ(MakeNode(ValueType::False)->IntDef(9), 0);
  for (ValueType k : {ValueType::Object, ValueType::Array, ValueType::Binary, ValueType::Null,
                      ValueType::NaN, ValueType::Inf, ValueType::Ext}) {
    EXPECT_EQ(MakeNode(k)->IntDef(9), 9);
  }
  ValueRef raw = MakeNode(ValueType::RawString);
  raw->PutTextCopy("42");
  EXPECT_EQ(raw->IntDef(0), 42);
  EXPECT_EQ(raw->Type(), ValueType::RawString);
}

TEST(Getters, DoubleAndFloatDef) {
  EXPECT_EQ(MakeStr("abc")->DoubleDef(9), 0);
  EXPECT_EQ(MakeStr("2.5")->DoubleDef(9), 2.5);
  EXPECT_EQ(MakeNode(ValueType::NaN)->DoubleDef(9), 9);
  EXPECT_EQ(MakeNode(ValueType::True)->DoubleDef(9), 1);
  EXPECT_EQ(MakeInt(-3)->DoubleDef(9), -3);
  EXPECT_EQ(MakeFlt(0.1f)->DoubleDef(9), static_cast<double>(0.1f));
  EXPECT_EQ(MakeDbl(0.1)->FloatDef(9), 0.1f);
  EXPECT_EQ(MakeDbl(1e300)->FloatDef(9), HUGE_VALF);
  EXPECT_EQ(MakeNode(ValueType::Object)->FloatDef(9), 9);
}

TEST(Getters, BoolDef) {
  EXPECT_FALSE(MakeNode(ValueType::False)->BoolDef(true));
  EXPECT_TRUE(MakeStr("TRUE")->BoolDef(false));
  EXPECT_FALSE(MakeStr("yes")->BoolDef(true));
  EXPECT_FALSE(MakeFlt(-1)->BoolDef(true));
  EXPECT_FALSE(MakeFlt(-0.0f)->BoolDef(true));
  EXPECT_TRUE(MakeFlt(NAN)->BoolDef(false));
  EXPECT_TRUE(MakeDbl(HUGE_VAL)->BoolDef(false));
  EXPECT_FALSE(MakeDbl(-HUGE_VAL)->BoolDef(true));
  EXPECT_FALSE(MakeInt(0)->BoolDef(true));
  EXPECT_TRUE(MakeInt(3)->BoolDef(false));
  EXPECT_FALSE(MakeTime(-1)->BoolDef(true));
  EXPECT_TRUE(MakeTime(1)->BoolDef(false));
  EXPECT_TRUE(MakeNode(ValueType::Null)->BoolDef(true));
}

TEST(Getters, StringDef) {
  EXPECT_EQ(MakeFlt(0.1f)->String(), "0.10000000149011612");
  EXPECT_EQ(MakeDbl(1e21)->String(), "1000000000000000000000");
  EXPECT_EQ(MakeDbl(3)->String(), "3");
  EXPECT_EQ(MakeInt(-12)->String(), "-12");
  EXPECT_EQ(MakeNode(ValueType::Ext)->StringDef("d"), "d");
  EXPECT_EQ(MakeNode(ValueType::NaN)->StringDef("d"), "d");
  EXPECT_EQ(MakeNode(ValueType::Null)->StringDef("d"), "null");
  EXPECT_EQ(MakeNode(ValueType::True)->String(), "true");
  ValueRef raw = MakeNode(ValueType::RawString);
  raw->PutTextCopy("a\\nb");
  EXPECT_EQ(raw->String(), "a\nb");
  EXPECT_EQ(raw->Type(), ValueType::String);
  EXPECT_EQ(raw->String(), "a\nb");

  ValueRef bin = MakeNode(ValueType::Binary);
  bin->SetBinary("\x01\xab", true);
  EXPECT_EQ(bin->String(), "Bin(01AB)");
  bin->SetBinary("", true);
  EXPECT_EQ(bin->String(), "Bin()");
  bin->SetBinary(std::string(20, '\x11'), true);
  EXPECT_EQ(bin->String(), "Bin(" + std::string(24, '1') + ")");
  bin->SetExtTypeByte(7);
  EXPECT_EQ(bin->String(), "{\"$oid\":\"" + std::string(24, '1') + "\"}");

  ostrel::Time t = ostrel::Time::UnixNano(1700000000000000000, ostrel::Location::Local());
  EXPECT_EQ(MakeTime(t.UnixNano())->String(), t.Format("2006-01-02 15:04:05"));
  // Containers give their indented JSON with texts as they are and local date texts.
  auto [doc, err] = NewValueFromJson(R"({"s":"é","t":"/Date(1700000000000)/"})", false, false);
  EXPECT_EQ(doc->String(),
            "{\r\n  \"s\":\"é\",\r\n  \"t\":\"" + t.Format("2006-01-02 15:04:05") + "\"\r\n}");
}

TEST(Getters, Duration) {
  using ostrel::Duration;
  EXPECT_EQ(MakeStr("1h30m")->Duration(Duration(5)), Duration(5400000000000));
  EXPECT_EQ(MakeStr("90")->Duration(Duration(5)), Duration(5));
  EXPECT_EQ(MakeStr("0")->Duration(Duration(5)), Duration(0));
  EXPECT_EQ(MakeInt(1000)->Duration(Duration(5)), Duration(1000));
  EXPECT_EQ(MakeDbl(2)->Duration(Duration(5)), Duration(5));
  EXPECT_EQ(MakeTime(7)->Duration(Duration(5)), Duration(5));
}

TEST(Getters, DayNumbersAndTimes) {
  EXPECT_EQ(MakeNode(ValueType::Object)->DateTime(), -1);
  EXPECT_EQ(MakeInt(2)->DateTimeDef(0), 2);
  EXPECT_EQ(MakeDbl(2.5)->DateTimeDef(0), 2.5);
  ostrel::Time local = ostrel::Time::Date(2024, 5, 6, 7, 8, 9, 0, ostrel::Location::Local());
  double day = tessaly::Time2DayTime(local);
  for (const char* s : {"2024-05-06T07:08:09Z", "2024-05-06 07:08:09", "2024/05/06 07:08:09"}) {
    EXPECT_EQ(MakeStr(s)->DateTimeDef(0), day) << s;
    EXPECT_TRUE(MakeStr(s)->GoTime().Equal(local)) << s;
  }
  EXPECT_NEAR(MakeStr("2024-05-06 07:08:09.5")->DateTimeDef(0), day + 0.5 / 86400, 1e-9);
  EXPECT_EQ(MakeStr("2024-05-06")->DateTimeDef(7), 7);
  EXPECT_EQ(MakeTime(local.UnixNano())->DateTimeDef(0), day);

  EXPECT_EQ(MakeInt(1000000000)->GoTime().UnixNano(), 1000000000);
  EXPECT_EQ(MakeInt(1000000000)->GoTime().Loc(), ostrel::Location::Local());
  // Whole milliseconds of the day fraction are kept.
  EXPECT_LE(std::abs(MakeDbl(day)->GoTime().Sub(local).count()), 1000000);
  EXPECT_TRUE(MakeStr("2024-05-06T07:08:09+02:00")
                  ->GoTime()
                  .Equal(ostrel::Time::Date(2024, 5, 6, 5, 8, 9, 0, ostrel::Location::UTC())));
  EXPECT_TRUE(MakeStr("\"Mon, 06 May 2024 07:08:09 -0700\"")
                  ->GoTime()
                  .Equal(ostrel::Time::Date(2024, 5, 6, 14, 8, 9, 0, ostrel::Location::UTC())));
  EXPECT_TRUE(
      MakeStr("\"2024-05-06T07:08:09.123456789Z\"")
          ->GoTime()
          .Equal(ostrel::Time::Date(2024, 5, 6, 7, 8, 9, 123456789, ostrel::Location::UTC())));
  EXPECT_TRUE(MakeStr("nonsense")->GoTime().IsZero());
  EXPECT_TRUE(MakeNode(ValueType::Null)->GoTime().IsZero());
}

TEST(Getters, LookupFamilies) {
  auto [doc, err] = NewValueFromJson(R"({"a":{},"n":"12","l":[{},"3"],"d":"1h"})", true, false);
  ASSERT_TRUE(doc);
  NuboValue* l = doc->ValueByName("l");
  EXPECT_EQ(l->IntByIndex(0, 7), 0);  // the element is there: the zero value
  EXPECT_EQ(l->IntByIndex(5, 7), 7);
  EXPECT_EQ(l->IntByIndex(1, 7), 3);
  EXPECT_EQ(l->StringByIndex(1, "d"), "3");
  EXPECT_EQ(l->BoolByIndex(9, true), true);
  EXPECT_EQ(l->DoubleByIndex(1, 0), 3);
  EXPECT_EQ(l->FloatByIndex(1, 0), 3);
  EXPECT_EQ(doc->IntByName("a", 7), 7);
  EXPECT_EQ(doc->AsInt("n", 7), 12);
  EXPECT_EQ(doc->AsInt64("missing", 7), 7);
  EXPECT_EQ(doc->IntByPath(7, "l", "1"), 3);
  EXPECT_EQ(doc->StringByPath("d", "l", "9"), "d");
  EXPECT_EQ(doc->StringByName("n", ""), "12");
  EXPECT_EQ(doc->AsString("a", "d"), "{\r\n\r\n}");
  EXPECT_EQ(doc->DurationByName(ostrel::Duration(1), "d"), ostrel::kHour);
  EXPECT_EQ(doc->AsDuration(ostrel::Duration(1), "x"), ostrel::Duration(1));
  EXPECT_EQ(doc->DoubleByName("n", 0), 12);
  EXPECT_EQ(doc->AsBool("n", true), false);
  EXPECT_EQ(doc->AsDateTime("x", 4), 4);
  EXPECT_TRUE(doc->TimeByName("x", ostrel::Time()).IsZero());
}

}  // namespace
}  // namespace lumic
