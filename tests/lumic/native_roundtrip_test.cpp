// Native values through the encoder, JSON text and the decoder and back: nested records, typed
// lists and maps come out as they went in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lumic/encoder.h"
#include "lumic/json_test_util.h"
#include "lumic/std_value.h"
#include "ostrel/strmap.h"

namespace lumic {
namespace {

using testing_util::CompactJson;
using testing_util::ReadJson;

struct RtPoint : ostrel::Record {
  std::int32_t x = 0;
  std::string tag;
  PEX_RECORD(RtPoint, PEX_FIELD(x, ""), PEX_FIELD(tag, ""))
};

struct RtStation : ostrel::Object, ostrel::Record {
  std::string name;
  RtPoint at;
  std::vector<std::int32_t> ids;
  std::vector<RtPoint> points;
  std::vector<std::vector<std::string>> groups;
  ostrel::List extra;  // maps among any values travel as ValueMaps
  PEX_RECORD(RtStation, PEX_FIELD(name, ""), PEX_FIELD(at, ""), PEX_FIELD(ids, ""),
             PEX_FIELD(points, ""), PEX_FIELD(groups, ""), PEX_FIELD(extra, ""))
};

ostrel::Value RtMap(AnyMap items) {
  auto m = std::make_shared<ValueMap>();
  m->items = std::move(items);
  return ostrel::Value(std::move(m));
}

// The value written into a new document (pooled or not), as compact JSON.
std::string EncodedJson(const auto& value, bool pool) {
  ValueRef doc = pool ? NewCacheValue(ValueType::Object) : NewValue(ValueType::Object);
  SetValue(doc.get(), value);
  return CompactJson(doc.get());
}

TEST(NativeRoundTrip, RecordsWithNestedRecordsTypedListsAndMaps) {
  RtStation in;
  in.name = "s1";
  in.at.x = 7;
  in.at.tag = "t";
  in.ids = {1, 2, 3};
  in.points.resize(2);
  in.points[1].x = -4;
  in.points[1].tag = "p";
  in.groups = {{"a"}, {"b", "c"}};
  in.extra = {
      ostrel::Value::Int64(1),
      RtMap({{"k", ostrel::Value("v")},
             {"inner", RtMap({{"n", ostrel::Value(1.5)}})},
             {"list", ostrel::Value(ostrel::List{RtMap({{"deep", ostrel::Value(true)}})})}})};
  const std::string want =
      R"({"name":"s1","at":{"x":7,"tag":"t"},"ids":[1,2,3],)"
      R"("points":[{"x":0,"tag":""},{"x":-4,"tag":"p"}],"groups":[["a"],["b","c"]],)"
      R"("extra":[1,{"inner":{"n":1.5},"k":"v","list":[{"deep":true}]}]})";
  for (bool pool : {false, true}) {
    std::string json = EncodedJson(in, pool);
    ASSERT_EQ(json, want) << "pool " << pool;

    RtStation out;
    ASSERT_TRUE(ReadJson(json, pool)->ToStdValue(out, false));
    EXPECT_EQ(out.name, "s1");
    EXPECT_EQ(out.at.x, 7);
    EXPECT_EQ(out.at.tag, "t");
    EXPECT_EQ(out.ids, in.ids);
    ASSERT_EQ(out.points.size(), 2u);
    EXPECT_EQ(out.points[1].x, -4);
    EXPECT_EQ(out.points[1].tag, "p");
    EXPECT_EQ(out.groups, in.groups);
    ASSERT_EQ(out.extra.size(), 2u);
    auto map = out.extra[1].As<ValueMap>();
    ASSERT_TRUE(map);
    EXPECT_EQ(map->items["k"], ostrel::Value("v"));
    ASSERT_TRUE(map->items["inner"].As<ValueMap>());

    // What was decoded encodes to the same text again.
    EXPECT_EQ(EncodedJson(out, pool), want) << "pool " << pool;
  }
}

TEST(NativeRoundTrip, MapsOfAnyValues) {
  AnyMap in{{"a", ostrel::Value::Int64(1)},
            {"m", RtMap({{"x", ostrel::Value("y")}, {"e", RtMap({})}})},
            {"l", ostrel::Value(ostrel::List{RtMap({{"z", ostrel::Value(false)}})})}};
  const std::string want = R"({"a":1,"l":[{"z":false}],"m":{"e":{},"x":"y"}})";
  std::string json = EncodedJson(in, false);
  ASSERT_EQ(json, want);
  AnyMap out;
  ASSERT_TRUE(ReadJson(json)->ToStdValue(out, false));
  EXPECT_EQ(EncodedJson(out, true), want);

  // A map held by a Value is filled in place, as one given by reference.
  auto held = std::make_shared<ValueMap>();
  ASSERT_TRUE(ReadJson(json)->ToStdValue(ostrel::Value(held), false));
  EXPECT_EQ(EncodedJson(ostrel::Value(held), false), want);
  EXPECT_FALSE(ReadJson("[1]")->ToStdValue(ostrel::Value(held), false));
}

TEST(NativeRoundTrip, StrMaps) {
  ostrel::StrMap in{{"host", "caster.example"}, {"port", "2101"}, {"empty", ""}};
  std::string json = EncodedJson(in, false);
  ASSERT_EQ(json, R"({"empty":"","host":"caster.example","port":"2101"})");
  ostrel::StrMap out{{"kept", "1"}, {"port", "80"}};
  ASSERT_TRUE(ReadJson(json)->ToStdValue(out, false));
  EXPECT_EQ(out.items(),
            (ostrel::StrMap::Items{
                {"empty", ""}, {"host", "caster.example"}, {"kept", "1"}, {"port", "2101"}}));
  // Children of other kinds give their text; a StrMap held by a Value is filled in place.
  auto held = std::make_shared<ostrel::StrMap>();
  ASSERT_TRUE(ReadJson(R"({"n":3,"l":[1]})")->ToStdValue(ostrel::Value(held), false));
  EXPECT_EQ(*held->Find("n"), "3");
  EXPECT_EQ(held->Find("l")->front(), '[');
  EXPECT_FALSE(ReadJson("[1]")->ToStdValue(out, false));
  EXPECT_EQ(out.size(), 4u);
}

}  // namespace
}  // namespace lumic
