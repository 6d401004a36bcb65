// The JSON reader: the dialect's values, its error kinds, rests and offsets, and the
// in-place reading of LoadFromJson.
#include <gtest/gtest.h>

#include <cmath>

#include "lumic/json.h"
#include "lumic/json_test_util.h"

namespace lumic {
namespace {

using testing_util::CompactJson;
using testing_util::ReadJson;

ValueRef ReadShared(std::string_view json) {
  auto [v, err] = NewValueFromJson(json, true, true);
  EXPECT_EQ(err, nullptr) << json << ": " << ostrel::ErrText(err);
  return v;
}

std::string ReadError(std::string_view json) {
  auto [v, err] = NewValueFromJson(json, true, false);
  EXPECT_EQ(v, nullptr) << json;
  return ostrel::ErrText(err);
}

TEST(JsonReader, Scalars) {
  struct {
    const char* in;
    ValueType kind;
    const char* text;  // the compact form read back
  } cases[] = {
      {"123", ValueType::Int, "123"},
      {" -0.5 ", ValueType::Double, "-0.5"},
      {"1e5", ValueType::Double, "100000"},
      {"2E-3", ValueType::Double, "0.002"},
      {"1.2.3", ValueType::Double, "0"},
      {"+5", ValueType::Int, "0"},
      {"1-2", ValueType::Int, "0"},
      // Integers beyond the signed range: unsigned when they fit, else the nearest double.
      {"99999999999999999999", ValueType::Double, "1e+20"},
      {"18446744073709551615", ValueType::Int, "18446744073709551615"},
      {"9223372036854775807", ValueType::Int, "9223372036854775807"},
      {"-9223372036854775809", ValueType::Double, "-9.223372036854776e+18"},
      {"\"text\"", ValueType::String, "\"text\""},
      {"\"/Date(1700000000000)/\"", ValueType::DateTime, "\"/Date(1700000000000)/\""},
      {"\"\\/Date(1700000000000)\\/\"", ValueType::DateTime, "\"/Date(1700000000000)/\""},
      {"\"\\u00e9\"", ValueType::String, "\"é\""},
      {"\"\\uD83D\\uDE00\"", ValueType::String, "\"😀\""},
      {"\"\\uD83Dx\"", ValueType::String, "\"\xEF\xBF\xBDx\""},
      {"\"a\\n\tb\"", ValueType::String, "\"a\\n\\tb\""},
      {"\"a\\\"b\\\\\"", ValueType::String, "\"a\\\"b\\\\\""},
  };
  for (const auto& c : cases) {
    ValueRef v = ReadShared(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->Type(), c.kind) << c.in;
    EXPECT_EQ(CompactJson(v.get()), c.text) << c.in;
  }
}

TEST(JsonReader, WordsGiveTheSharedNodes) {
  struct {
    const char* in;
    ValueType kind;
  } cases[] = {
      {"true", ValueType::True}, {"false", ValueType::False}, {"null", ValueType::Null},
      {"nan", ValueType::NaN},   {"NaN", ValueType::NaN},     {"-nan", ValueType::NaN},
      {"+INF", ValueType::Inf},  {"inf", ValueType::Inf},     {"Infinity", ValueType::Inf}};
  for (const auto& c : cases) {
    auto [v, err] = NewValueFromJson(c.in, true, false);
    if (std::string_view(c.in) == "Infinity") {
      EXPECT_EQ(ostrel::ErrText(err), "解析在数据inity处发生错误：未知的错误");
      continue;
    }
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v.get(), SharedValue(c.kind)) << c.in;
  }
  ValueRef arr = ReadShared("[true,null,nan]");
  EXPECT_EQ(arr->ValueByIndex(0), SharedValue(ValueType::True));
  // A minus before infinity is kept: a Double holding negative infinity.
  for (const char* in : {"-inf", "-INF", "-Inf"}) {
    ValueRef neg = ReadShared(in);
    ASSERT_TRUE(neg) << in;
    EXPECT_EQ(neg->Type(), ValueType::Double) << in;
    EXPECT_EQ(neg->Double(), -HUGE_VAL) << in;
  }
}

TEST(JsonReader, ContainersKeepOrderAndRepeatedKeys) {
  ValueRef v = ReadShared(" {\"b\" : [1, {\"/Date(1)/\":2}] ,\"a\":\"x\",\"a\":\"y\"} ");
  EXPECT_EQ(CompactJson(v.get()), R"({"b":[1,{"/Date(1)/":2}],"a":"x","a":"y"})");
  EXPECT_EQ(v->Count(), 3);
  EXPECT_EQ(v->ValueByPath("b", "1")->KeyNameByIndex(0), "/Date(1)/");
  EXPECT_EQ(CompactJson(ReadShared("{}").get()), "{}");
  EXPECT_EQ(CompactJson(ReadShared("[ ]").get()), "[]");
}

TEST(JsonReader, Errors) {
  struct {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {"   ", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {"12a", "解析在数据a处发生错误：未知的错误"},
      {"1  x", "解析在数据 x处发生错误：未知的错误"},  // the offset stops one blank early
      {"nanx", "解析在数据x处发生错误：未知的错误"},
      {"nul", "无效的Json"},
      {"True", "无效的Json格式"},
      {"\xEF\xBB\xBF{}", "无效的Json格式"},
      {"{", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {"{ 1}", "解析在数据1}处发生错误：缺少键值开始的\""},
      {"{\"a\":1,}", "解析在数据}处发生错误：缺少键值开始的\""},
      {"{\"a\" 1}", "解析在数据 1}处发生错误：缺少键值分隔符："},
      {"{\"a\":1", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {"{\"a\":1 x}", "解析在数据 x}处发生错误：缺少值分隔符,"},
      {"[", "解析在数据处发生错误：缺少数组结构的结束返回符]"},
      {"[1", "解析在数据处发生错误：缺少数组结构的结束返回符]"},
      {"[1 2]", "解析在数据 2]处发生错误：缺少值分隔符,"},
      {"[1,]", "无效的Json格式"},
      {"\"a\tb\"", "解析在数据\tb\"处发生错误：未知的错误"},
      {"\"abc", "解析在数据abc处发生错误：缺少键值开始的\""},
      {"\"ab\\", "解析在数据\\处发生错误：缺少键值结束的\""},
      {"\"a\\nb", "解析在数据处发生错误：缺少键值结束的\""},
      {"\"a\\qb\"", "解析在数据\\qb\"处发生错误：未知的错误"},
      {"\"\\a\"", "解析在数据\\a\"处发生错误：未知的错误"},
      {"\"\\u12\"", "解析在数据u12\"处发生错误：未知的错误"},
      {"\"\\u12x4\"", "解析在数据2x4\"处发生错误：未知的错误"},
      {"[1,\"abcdefghijklmnopqrstuvwxyz0123456789",
       "解析在数据abcdefghijklmnopqrstuvwxyz012345处发生错误：缺少键值开始的\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ReadError(c.in), c.err) << c.in;
}

TEST(JsonReader, ErrorCarriesKindRestAndOffset) {
  auto [v, err] = NewValueFromJson("{\"a\":1   ;}", false, false);
  auto e = std::dynamic_pointer_cast<const ErrorParseJson>(err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type(), JsonErrType::ValueSeparator);
  EXPECT_EQ(e->InvalidIndex(), 2);
  EXPECT_EQ(e->ParseB(), "   ;}");
  EXPECT_EQ(String(JsonErrType::StringStart), "缺少字符串开始\"");
  EXPECT_EQ(String(static_cast<JsonErrType>(42)), "未知的错误");
}

// Texts with escapes of any length and at any place, keys too, are undone exactly.
TEST(JsonReader, LongTextsWithEscapes) {
  for (std::size_t plain : {0, 20, 1100, 5000}) {
    for (std::size_t escapes : {1, 3, 700}) {
      std::string json = "\"", want;
      json.append(plain, 'p');
      want.append(plain, 'p');
      for (std::size_t i = 0; i < escapes; i++) {
        json += i % 2 ? "\\u00e9xyz" : "\\n\\\"abcdefghijklmnopq";
        want += i % 2 ? "\xC3\xA9xyz" : "\n\"abcdefghijklmnopq";
      }
      json += '"';
      ValueRef v = ReadShared("{" + json + ":" + json + "}");
      ASSERT_TRUE(v) << plain << " " << escapes;
      EXPECT_EQ(v->KeyNameByIndex(0), want) << plain << " " << escapes;
      EXPECT_EQ(v->ValueByIndex(0)->Text(), want) << plain << " " << escapes;
    }
  }
}

TEST(JsonReader, ControlBytesAfterAnEscapeAreKept) {
  ValueRef v = ReadShared("\"\\n\tx\"");
  EXPECT_EQ(v->Text(), "\n\tx");
}

TEST(JsonReader, NestingIsBoundedWithItsOwnError) {
  std::string ok(kMaxJsonDepth, '[');
  ok += std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(ReadShared(ok));
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_EQ(ReadError(deep), "解析在数据[" + std::string(31, ']') + "处发生错误：嵌套超过128层");
  // Far deeper input fails at the bracket that goes one level too deep; a node loading the
  // text fails the same way.
  std::string objects;
  for (int i = 0; i < 100000; i++)
    objects += "{\"a\":";
  std::size_t bracket = kMaxJsonDepth * std::string_view("{\"a\":").size();
  EXPECT_EQ(ReadError(objects),
            "解析在数据" + objects.substr(bracket, 32) + "处发生错误：嵌套超过128层");
  auto [v, err] = NewValueFromJson(objects, true, false);
  auto e = std::dynamic_pointer_cast<const ErrorParseJson>(err);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type(), JsonErrType::TooDeep);
  EXPECT_EQ(e->InvalidIndex(), 0);
  EXPECT_EQ(e->ParseB(), objects.substr(bracket, 32));
  ValueRef node = NewValue(ValueType::Object);
  ASSERT_TRUE(node->LoadFromJson(objects, false));
}

TEST(JsonReader, TextsDoNotReferToTheInput) {
  std::string input = R"({"key":"value","esc":"a\nb"})";
  for (bool pool : {true, false}) {
    auto [v, err] = NewValueFromJson(input, pool, true);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->ValueCache() != nullptr, pool);
    std::string copy = input;
    input.assign(input.size(), 'x');
    EXPECT_EQ(CompactJson(v.get()), R"({"key":"value","esc":"a\nb"})");
    input = copy;
  }
}

TEST(JsonReader, LoadFromJson) {
  ValueRef root = NewCacheValue(ValueType::Object);
  ASSERT_EQ(root->LoadFromJson(R"({"a":[1,"x"]} trailing)", true), nullptr);
  EXPECT_EQ(CompactJson(root.get()), R"({"a":[1,"x"]})");
  EXPECT_EQ(root->ValueCache()->InUse(), 4u);
  ASSERT_EQ(root->LoadFromJson(R"({"b":2})", false), nullptr);
  EXPECT_EQ(CompactJson(root.get()), R"({"b":2})");

  ValueRef n = NewValue(ValueType::Int);
  n->SetInt(4);
  EXPECT_EQ(n->LoadFromJson(" \r\n\t", false), nullptr);
  EXPECT_EQ(n->Type(), ValueType::Int);
  struct {
    const char* in;
    ValueType kind;
    const char* text;
  } cases[] = {
      {"\"s\"", ValueType::String, "\"s\""},
      {"\"Date(1700000000)\"", ValueType::DateTime, "\"/Date(1700000000)/\""},
      {"true", ValueType::True, "true"},
      {"nan", ValueType::NaN, "NaN"},
      {"-Inf", ValueType::Double, "-Inf"},
      {"+Inf", ValueType::Inf, "+Inf"},
      {"2.5", ValueType::Double, "2.5"},
      {"[1,[2]]", ValueType::Array, "[1,[2]]"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(n->LoadFromJson(c.in, false), nullptr) << c.in;
    EXPECT_EQ(n->Type(), c.kind) << c.in;
    EXPECT_EQ(CompactJson(n.get()), c.text) << c.in;
  }
  EXPECT_EQ(ostrel::ErrText(n->LoadFromJson("nul", false)), "无效的Json格式");
  EXPECT_EQ(ostrel::ErrText(n->LoadFromJson("}", false)), "无效的Json格式");
  EXPECT_EQ(ostrel::ErrText(n->LoadFromJson("[1,", false)),
            "解析在数据处发生错误：缺少对象的结束返回符}");
  // The input may be a text of the very tree that is being replaced.
  ValueRef doc = NewCacheValue(ValueType::Object);
  ASSERT_EQ(doc->LoadFromJson(R"({"inner":"{\"x\":[1,2,3]}"})", true), nullptr);
  ASSERT_EQ(doc->LoadFromJson(doc->ValueByName("inner")->Text(), true), nullptr);
  EXPECT_EQ(CompactJson(doc.get()), R"({"x":[1,2,3]})");
  ValueRef text = NewValue(ValueType::String);
  text->SetString(R"(["a","b"])");
  ASSERT_EQ(text->LoadFromJson(text->Text(), false), nullptr);
  EXPECT_EQ(CompactJson(text.get()), R"(["a","b"])");
  EXPECT_EQ(SharedValue(ValueType::Null)->LoadFromJson("1", false), nullptr);
  EXPECT_EQ(SharedValue(ValueType::Null)->Type(), ValueType::Null);
}

}  // namespace
}  // namespace lumic
