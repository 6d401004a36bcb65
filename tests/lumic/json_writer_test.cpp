// The compact and indented writers: layout, escape styles, numbers, dates and byte strings.
#include <gtest/gtest.h>

#include <cmath>

#include "lumic/json.h"
#include "lumic/json_test_util.h"

namespace lumic {
namespace {

using testing_util::CompactJson;
using testing_util::ReadJson;

std::string WriteJson(const NuboValue* n, bool indent, JsonEscapeStyle style = kJsonEscapeUtf8,
                      bool date_ms = true) {
  std::string out;
  return n->ToJson(indent, style, date_ms, out);
}

TEST(JsonWriter, Layout) {
  ValueRef doc = ReadJson(R"({"a":1,"b":{"c":2}})");
  EXPECT_EQ(WriteJson(doc.get(), false), R"({"a":1,"b":{"c":2}})");
  EXPECT_EQ(WriteJson(doc.get(), true), "{\r\n  \"a\":1,\r\n  \"b\":{\r\n    \"c\":2\r\n  }\r\n}");
  ValueRef arr = ReadJson(R"([1,[],{},[2,3]])");
  EXPECT_EQ(
      WriteJson(arr.get(), true),
      "[\r\n  1,\r\n  [\r\n\r\n  ],\r\n  {\r\n\r\n  },\r\n  [\r\n    2,\r\n    3\r\n  ]\r\n]");
  EXPECT_EQ(WriteJson(ReadJson("{}").get(), true), "{\r\n\r\n}");
  EXPECT_EQ(WriteJson(ReadJson("[]").get(), false), "[]");
  std::string out;
  EXPECT_EQ(formatValue(ReadJson("[]").get(), 2, true, out, 2), "[\r\n\r\n    ]");
  out = "prefix:";
  EXPECT_EQ(Value2Json(ReadJson("[1]").get(), 2, true, out), "prefix:[1]");
}

TEST(JsonWriter, NullReferencesAreNull) {
  ValueRef arr = NewValue(ValueType::Array);
  arr->SetIndexValue(0, nullptr);
  arr->SetIndexInt(1, 2);
  EXPECT_EQ(WriteJson(arr.get(), false), "[null,2]");
  ValueRef obj = NewValue(ValueType::Object);
  obj->SetKeyValue("k", nullptr);
  EXPECT_EQ(WriteJson(obj.get(), true), "{\r\n  \"k\":null\r\n}");
}

TEST(JsonWriter, EscapeStyles) {
  ValueRef doc = NewValue(ValueType::Object);
  doc->SetKeyString("é\"", "é😀\a\v\x01\"\\/");
  EXPECT_EQ(WriteJson(doc.get(), false, kJsonEscapeAscii),
            R"({"\u00E9\"":"\u00E9\uD83D\uDE00\u0007\u000B\u0001\"\\/"})");
  EXPECT_EQ(WriteJson(doc.get(), false, kJsonEscapeUtf8), R"({"é\"":"é😀\u0007\u000B\u0001\"\\/"})");
  EXPECT_EQ(WriteJson(doc.get(), false, 7), WriteJson(doc.get(), false, kJsonEscapeUtf8));
  // Style 0 keeps bytes as they are but still escapes what JSON requires.
  ValueRef raw = NewValue(ValueType::String);
  raw->SetString("q\"\xff\n");
  EXPECT_EQ(WriteJson(raw.get(), false, kJsonEscapeRaw), "\"q\\\"\xff\\n\"");
  EXPECT_EQ(WriteJson(raw.get(), false, kJsonEscapeUtf8), "\"q\\\"\xEF\xBF\xBD\\n\"");
}

TEST(JsonWriter, RawStringsAreWrittenAsStored) {
  ValueRef n = NewValue(ValueType::RawString);
  n->PutTextCopy("a\\\"b");
  for (JsonEscapeStyle style : {0, 1, 2})
    EXPECT_EQ(WriteJson(n.get(), false, style), "\"a\\\"b\"");
}

TEST(JsonWriter, Numbers) {
  ValueRef arr = NewValue(ValueType::Array);
  arr->SetIndexDouble(-1, 5);
  arr->SetIndexFloat(-1, 0.1f);
  arr->SetIndexDouble(-1, 1e21);
  arr->SetIndexDouble(-1, 0.0000001);
  arr->SetIndexInt(-1, INT64_MIN);
  arr->SetIndexDouble(-1, NAN);
  arr->SetIndexDouble(-1, -HUGE_VAL);
  arr->Append(ValueType::NaN);
  arr->Append(ValueType::Inf);
  std::string text = WriteJson(arr.get(), false);
  EXPECT_EQ(text, "[5,0.10000000149011612,1e+21,0.0000001,-9223372036854775808,NaN,-Inf,NaN,+Inf]");
  // The special words read back as the NaN and Inf nodes.
  ValueRef back = ReadJson(text);
  EXPECT_EQ(back->ValueByIndex(0)->Type(), ValueType::Int);
  EXPECT_EQ(back->ValueByIndex(5)->Type(), ValueType::NaN);
  EXPECT_EQ(back->ValueByIndex(8)->Type(), ValueType::Inf);
}

// Every number the writers write reads back as the same value and kind.
TEST(JsonWriter, NumbersReadBackAsThemselves) {
  for (double v :
       {1e21, 1.5e308, -1e300, 9223372036854775808.0, -9223372036854775808.0,
        18446744073709551616.0, 1.7976931348623157e308, 0.1, 123.456, 5e-324, -HUGE_VAL}) {
    ValueRef n = NewValue(ValueType::Double);
    n->SetDouble(v);
    std::string text = WriteJson(n.get(), false);
    ValueRef back = ReadJson(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->Type(), ValueType::Double) << text;
    EXPECT_EQ(back->Double(), v) << text;
  }
  for (const char* text :
       {"18446744073709551615", "9223372036854775808", "-9223372036854775808", "[-1e400,1e400]"}) {
    ValueRef n = ReadJson(text);
    ASSERT_TRUE(n) << text;
    EXPECT_EQ(WriteJson(ReadJson(WriteJson(n.get(), false)).get(), false),
              std::string_view(text) == "[-1e400,1e400]" ? "[-Inf,+Inf]" : text);
  }
}

TEST(JsonWriter, DateTimes) {
  ValueRef n = NewValue(ValueType::DateTime);
  n->SetTime(ostrel::Time::UnixNano(1700000000123000000));
  EXPECT_EQ(WriteJson(n.get(), false), "\"/Date(1700000000123)/\"");
  ValueRef back = ReadJson(WriteJson(n.get(), false));
  EXPECT_EQ(back->GoTime().UnixNano(), 1700000000000000000);  // milliseconds are dropped
  std::string local = "\"" +
                      ostrel::Time::UnixNano(1700000000123000000, ostrel::Location::Local())
                          .Format("2006-01-02 15:04:05") +
                      "\"";
  EXPECT_EQ(WriteJson(n.get(), false, 2, false), local);
  EXPECT_EQ(ReadJson(local)->Type(), ValueType::String);
  n->SetTime(ostrel::Time::Unix(-5, 0));
  EXPECT_EQ(WriteJson(n.get(), false), "\"/Date(-5000)/\"");
  // A date read beyond the years that 64-bit nanoseconds hold keeps its instant; only the
  // nanosecond count saturates.
  ValueRef far = ReadJson("\"/Date(-427385000000886)/\"");
  EXPECT_EQ(far->Int(), INT64_MIN);
  EXPECT_EQ(WriteJson(far.get(), false), "\"/Date(-427385000000000)/\"");
  EXPECT_EQ(WriteJson(far.get(), false, 2, false),
            "\"" + ostrel::Time::Unix(-427385000000).Local().Format("2006-01-02 15:04:05") + "\"");
  EXPECT_EQ(ostrel::Time::UnixNano(INT64_MIN).UTC().Format("2006-01-02 15:04:05.000000000"),
            "1677-09-21 00:12:43.145224192");
}

TEST(JsonWriter, ByteStringsAreStrings) {
  ValueRef bin = NewValue(ValueType::Binary);
  bin->SetBinary(std::string(20, '\xab'), true);
  std::string hex;
  for (int i = 0; i < 12; i++)
    hex += "AB";
  EXPECT_EQ(WriteJson(bin.get(), true), "\"Bin(" + hex + ")\"");
  bin->SetBinary("\x01\xab", true);
  EXPECT_EQ(WriteJson(bin.get(), false), "\"Bin(01AB)\"");
  bin->SetExtTypeByte(7);
  bin->SetBinary("0123456789ab", true);
  EXPECT_EQ(WriteJson(bin.get(), true), R"({"$oid":"303132333435363738396162"})");
  bin->SetExtTypeByte(19);
  EXPECT_EQ(WriteJson(bin.get(), false), R"({"Decimal128":"303132333435363738396162"})");
  ValueRef ext = NewValue(ValueType::Ext);
  ext->SetExtType(4);
  ext->SetBinary("\x05", true);
  EXPECT_EQ(WriteJson(ext.get(), false), "\"Bin(05)\"");
}

TEST(JsonWriter, DepthIsBoundedAsTheReaderBoundsIt) {
  ValueRef root = NewValue(ValueType::Array);
  NuboValue* cur = root.get();
  for (int i = 0; i < kMaxJsonDepth + 10; i++)
    cur = cur->Append(ValueType::Array);
  std::string text = WriteJson(root.get(), false);
  EXPECT_EQ(text, std::string(kMaxJsonDepth, '[') + "null" + std::string(kMaxJsonDepth, ']'));
  EXPECT_TRUE(ReadJson(text));
}

// The bounded writer gives the text the plain writers give while it fits, and nothing else:
// the caller's buffer is left as it was when the text would pass the bound.
TEST(JsonWriter, WithinABoundOrNotAtAll) {
  ValueRef doc = ReadJson(R"({"a":[1,2],"b":"é"})");
  const std::string compact = WriteJson(doc.get(), false);
  const std::string indented = WriteJson(doc.get(), true);
  struct Case {
    bool indent;
    std::size_t max_bytes;
    bool written;
  };
  const Case cases[] = {
      {false, compact.size(), true}, {false, compact.size() - 1, false},
      {true, indented.size(), true}, {true, indented.size() - 1, false},
      {true, compact.size(), false}, {false, 0, false},
  };
  for (const Case& c : cases) {
    std::string out = "keep:";
    const bool written =
        Value2JsonWithin(doc.get(), kJsonEscapeUtf8, true, c.indent, c.max_bytes, out);
    EXPECT_EQ(written, c.written) << c.indent << " " << c.max_bytes;
    EXPECT_EQ(out, "keep:" + (c.written ? (c.indent ? indented : compact) : std::string()));
  }
}

// A deep document whose indented text would be a hundred times its compact one.
TEST(JsonWriter, AHugeIndentedTextIsRefused) {
  std::string deep = std::string(kMaxJsonDepth, '[') + std::string(100001, '0');
  for (std::size_t i = kMaxJsonDepth + 1; i < deep.size(); i += 2)
    deep[i] = ',';
  deep += std::string(kMaxJsonDepth, ']');
  ValueRef doc = ReadJson(deep);
  ASSERT_TRUE(doc);
  std::string out;
  EXPECT_FALSE(Value2JsonWithin(doc.get(), kJsonEscapeUtf8, true, true, 1 << 20, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(Value2JsonWithin(doc.get(), kJsonEscapeUtf8, true, false, 1 << 20, out));
  EXPECT_EQ(out.size(), deep.size());
}

}  // namespace
}  // namespace lumic
