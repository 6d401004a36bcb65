// The native-value decoder: scalars, byte strings, containers, the list rule, records through
// their field tables (nested records and typed lists included), self-reading classes and the
// registry.
#include "lumic/std_value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lumic/codec_test_util.h"
#include "lumic/json_test_util.h"

namespace lumic {
namespace {

using testing_util::BytesNode;
using testing_util::ReadJson;
using testing_util::TimeNode;

struct DecInner : ostrel::Record {
  std::int64_t x = 0;
  std::string note = "keep";
  PEX_RECORD(DecInner, PEX_FIELD(x, ""), PEX_FIELD(note, ""))
};

struct DecStation : ostrel::Object, ostrel::Record {
  std::string Name;
  signed char small = 0;
  std::uint16_t port = 0;
  float ratio = 0;
  bool on = false;
  ostrel::Time at;
  ostrel::Duration wait{};
  ostrel::Bytes raw;
  ostrel::List any;
  DecInner inner;
  std::vector<DecInner> inners;
  std::vector<std::int32_t> nums;
  int hidden = 5;
  PEX_RECORD(DecStation, PEX_FIELD(Name, ""), PEX_FIELD(small, ""), PEX_FIELD(port, ""),
             PEX_FIELD(ratio, ""), PEX_FIELD(on, ""), PEX_FIELD(at, ""), PEX_FIELD(wait, ""),
             PEX_FIELD(raw, ""), PEX_FIELD(any, ""), PEX_FIELD(inner, ""), PEX_FIELD(inners, ""),
             PEX_FIELD(nums, ""), PEX_PRIVATE_FIELD(hidden, ""))
};

struct DecDoubled : NuboValueUnMarshaler {
  double v = 0;
  void DecodeFromNuboValue(const NuboValue& n) override { v = n.DoubleDef(0) * 2; }
};

struct DecPoint {
  int x = 0;
  int y = 0;
};

TEST(StdValue, Scalars) {
  ValueRef n = ReadJson("300");
  signed char small = 0;
  EXPECT_TRUE(n->ToStdValue(small, false));
  EXPECT_EQ(small, 44);  // cut to the width
  std::string text;
  EXPECT_TRUE(n->ToStdValue(text, false));
  EXPECT_EQ(text, "300");
  std::uint16_t port = 0;
  EXPECT_TRUE(n->ToStdValue(&port, false));  // a pointer leads to the variable
  EXPECT_EQ(port, 300);
  // Scalars held by value cannot be written.
  std::int64_t held = 7;
  EXPECT_FALSE(n->ToStdValue(std::int64_t(held), false));
  EXPECT_FALSE(n->ToStdValue(ostrel::Value(held), false));
  EXPECT_FALSE(n->ToStdValue(ostrel::Value(), false));
  EXPECT_EQ(held, 7);
  double d = 0;
  float f = 0;
  bool b = false;
  ValueRef x = ReadJson("1.5");
  EXPECT_TRUE(x->ToStdValue(d, false) && x->ToStdValue(f, false) && x->ToStdValue(b, false));
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(f, 1.5f);
  EXPECT_TRUE(b);
  // Times: a DateTime node, and a Double day number.
  ostrel::Time t;
  EXPECT_TRUE(TimeNode(1500000000)->ToStdValue(t, false));
  EXPECT_EQ(t.UnixNano(), 1500000000);
  ValueRef day = ReadJson("25569.5");  // 1970-01-01 12:00 local time
  EXPECT_TRUE(day->ToStdValue(t, false));
  EXPECT_EQ(t.Equal(ostrel::Time::Date(1970, 1, 1, 12, 0, 0, 0, ostrel::Location::Local())), true);
}

TEST(StdValue, ByteStrings) {
  ValueRef bin = BytesNode(ValueType::Binary, "\x01\x02\x03");
  std::uint8_t buf[2] = {0, 0};
  EXPECT_TRUE(bin->ToStdValue(std::span<std::uint8_t>(buf), false));
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[1], 2);
  ValueRef ext = BytesNode(ValueType::Ext, "\x05\x09\x09");
  std::vector<std::uint8_t> grow = {1};
  EXPECT_TRUE(ext->ToStdValue(grow, false));
  EXPECT_EQ(grow, (std::vector<std::uint8_t>{1, 9, 9}));
  ostrel::Bytes bytes = ostrel::Bytes::Copy(std::string_view("a"));
  EXPECT_TRUE(ext->ToStdValue(bytes, false));
  EXPECT_EQ(bytes.str(), "a\x09\x09");
  EXPECT_TRUE(ReadJson("1")->ToStdValue(grow, false));  // other kinds add nothing
  EXPECT_EQ(grow.size(), 3u);
}

TEST(StdValue, Containers) {
  ValueRef obj = ReadJson(R"({"a":1,"b":[1,2],"c":{"d":"x"},"n":null,"k":0,"a":2})");
  obj->SetKeyValue("k", SharedValue(ValueType::NaN));
  AnyMap m{{"old", ostrel::Value(true)}};
  EXPECT_TRUE(obj->ToStdValue(m, false));
  EXPECT_EQ(m.size(), 5u);                     // old, a, b, c, n: no entry for the NaN
  EXPECT_EQ(m["a"], ostrel::Value::Int64(2));  // a repeated key: the last child
  ASSERT_EQ(m["b"].kind(), ostrel::Kind::List);
  EXPECT_EQ(m["b"].AsList(), (ostrel::List{ostrel::Value::Int64(1), ostrel::Value::Int64(2)}));
  auto nested = m["c"].As<ValueMap>();
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->items["d"], ostrel::Value("x"));
  EXPECT_TRUE(m.contains("n"));
  EXPECT_TRUE(m["n"].IsNull());
  TextMap tm;
  EXPECT_TRUE(obj->ToStdValue(tm, false));
  EXPECT_EQ(tm["b"], "[\r\n  1,\r\n  2\r\n]");

  ValueRef arr = ReadJson(R"([1,"x",null,true,[2]])");
  arr->SetIndexValue(-1, SharedValue(ValueType::Inf));
  ostrel::List l{ostrel::Value(0)};
  EXPECT_TRUE(arr->ToStdValue(l, false));
  ASSERT_EQ(l.size(), 6u);  // the element kept, five converted, the Inf skipped
  EXPECT_EQ(l[1], ostrel::Value::Int64(1));
  EXPECT_TRUE(l[3].IsNull());
  std::vector<std::string> texts;
  EXPECT_TRUE(arr->ToStdValue(texts, false));
  EXPECT_EQ(texts[0], "1");
  EXPECT_EQ(texts[3], "true");
  // The wrong kind: false, nothing changed.
  AnyMap untouched;
  EXPECT_FALSE(arr->ToStdValue(untouched, false));
  EXPECT_TRUE(untouched.empty());
  EXPECT_FALSE(obj->ToStdValue(texts, false));
  EXPECT_EQ(texts.size(), 6u);
}

TEST(StdValue, ListRule) {
  std::vector<float> floats;
  EXPECT_TRUE(ReadJson("[1,2,3]")->ToStdValue(floats, false));
  EXPECT_EQ(floats, (std::vector<float>{1, 2, 3}));
  std::string json = "[";
  for (int i = 0; i < 300; i++)
    json += (i ? "," : "") + std::to_string(i);
  json += "]";
  std::vector<std::int64_t> list;
  list.reserve(10);
  list.push_back(99);
  EXPECT_TRUE(ReadJson(json)->ToStdValue(list, false));
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list[0], 0);
  EXPECT_EQ(list[299], 299);
  // An empty Array changes nothing and answers true; an Object answers false.
  std::vector<std::int64_t> keep = {5};
  EXPECT_TRUE(ReadJson("[]")->ToStdValue(keep, false));
  EXPECT_EQ(keep, (std::vector<std::int64_t>{5}));
  EXPECT_FALSE(ReadJson("{}")->ToStdValue(keep, false));
  // Lists of lists and of records; fields no key names keep what the element held.
  std::vector<std::vector<std::string>> nested;
  EXPECT_TRUE(ReadJson(R"([["a"],[1,2]])")->ToStdValue(nested, false));
  EXPECT_EQ(nested, (std::vector<std::vector<std::string>>{{"a"}, {"1", "2"}}));
  std::vector<DecInner> inners(1);
  inners[0].note = "first";
  EXPECT_TRUE(ReadJson(R"([{"x":1},{"x":2}])")->ToStdValue(inners, false));
  ASSERT_EQ(inners.size(), 2u);
  EXPECT_EQ(inners[0].note, "first");
  EXPECT_EQ(inners[1].x, 2);
  EXPECT_EQ(inners[1].note, "keep");
}

TEST(StdValue, RecordsThroughFieldTables) {
  ValueRef doc = ReadJson(R"({
    "NAME": "upper", "small": 300, "port": 65535, "ratio": 0.5, "on": true,
    "at": 0, "wait": 2000, "raw": [1, 2], "any": [1, "x", {"k": 1}],
    "inner": {"x": 7}, "inners": [{"x": 1}, {"x": 2, "note": "n"}], "nums": [1, 2, 3],
    "hidden": 9, "unknown": 1})");
  doc->SetKeyValue("at", TimeNode(1500000000).get());
  DecStation s;
  EXPECT_TRUE(doc->ToStdValue(s, false));
  EXPECT_EQ(s.Name, "");  // NAME matches Name only without regard to case
  EXPECT_EQ(s.small, 44);
  EXPECT_EQ(s.port, 65535);
  EXPECT_EQ(s.ratio, 0.5f);
  EXPECT_TRUE(s.on);
  EXPECT_EQ(s.at.UnixNano(), 1500000000);
  EXPECT_EQ(s.wait, ostrel::Duration(2000));
  EXPECT_EQ(s.raw.str(), std::string("\x01\x02", 2));
  ASSERT_EQ(s.any.size(), 3u);
  EXPECT_EQ(s.any[1], ostrel::Value("x"));
  EXPECT_TRUE(s.any[2].As<ValueMap>());
  EXPECT_EQ(s.inner.x, 7);
  EXPECT_EQ(s.inner.note, "keep");
  ASSERT_EQ(s.inners.size(), 2u);
  EXPECT_EQ(s.inners[1].note, "n");
  EXPECT_EQ(s.nums, (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(s.hidden, 5);  // private fields are not written
  EXPECT_TRUE(doc->ToStdValue(s, true));
  EXPECT_EQ(s.Name, "upper");
  // A Binary node fills a byte-string field; a record held by a Value is filled too.
  auto held = std::make_shared<DecStation>();
  ValueRef bin = ReadJson(R"({"raw":0})");
  bin->SetKeyValue("raw", BytesNode(ValueType::Binary, "zz").get());
  EXPECT_TRUE(bin->ToStdValue(ostrel::Value(held), false));
  EXPECT_EQ(held->raw.str(), "zz");
  // A record needs an Object node.
  EXPECT_FALSE(ReadJson("[1]")->ToStdValue(s, false));
  // Field tables copy nested records and typed lists through their views.
  DecStation copy;
  for (const ostrel::Field& f : DecStation::StaticFields())
    EXPECT_EQ(f.Set(copy, f.Get(s)), nullptr) << f.name;
  EXPECT_EQ(copy.inner.x, 7);
  EXPECT_EQ(copy.inners.size(), 2u);
}

TEST(StdValue, SelfReadingAndRegistered) {
  DecDoubled d;
  EXPECT_TRUE(ReadJson("2.5")->ToStdValue(d, false));
  EXPECT_EQ(d.v, 5);
  std::vector<DecDoubled> ds;
  EXPECT_TRUE(ReadJson("[1,2]")->ToStdValue(ds, false));
  EXPECT_EQ(ds[1].v, 4);

  RegisterStdValueFromNuboValue<DecPoint>([](DecPoint& p, const NuboValue& n) {
    p.x = static_cast<int>(n.IntByIndex(0, 0));
    p.y = static_cast<int>(n.IntByIndex(1, 0));
  });
  std::vector<DecPoint> points;
  EXPECT_TRUE(ReadJson("[[1,2],[3,4]]")->ToStdValue(points, false));
  RegisterStdValueFromNuboValue<DecPoint>(nullptr);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].y, 4);
  // Without a function the elements are left as the list rule made them.
  std::vector<DecPoint> none;
  EXPECT_TRUE(ReadJson("[[1,2]]")->ToStdValue(none, false));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].x, 0);
}

}  // namespace
}  // namespace lumic
