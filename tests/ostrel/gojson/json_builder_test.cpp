// The JSON text builder and the JSON form of single values; every output is checked to
// parse as JSON with an independent reader.
#include "ostrel/gojson/json_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "ostrel/format.h"
#include "ostrel/panic.h"

namespace ostrel::gojson {
namespace {

class NamedThing : public Object, public Stringer {
 public:
  std::string String() const override { return "say \"hi\""; }
};

bool ParsesAsJSON(std::string_view text) {
  return nlohmann::json::accept(text.begin(), text.end());
}

TEST(JSONBuilder, ValueForms) {
  const Location* cst = Location::Fixed("CST", 8 * 3600);
  struct Case {
    Value v;
    std::string want;
  };
  std::vector<Case> cases = {
      {Value(), "null"},
      {Value("plain"), R"("plain")"},
      {Value("a\"b\\c\n\t"), R"("a\"b\\c\n\t")"},
      {Value(-42), "-42"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(static_cast<std::int8_t>(-8)), "-8"},
      {Value(1.5), "1.500000"},
      {Value(0.1f), "0.100000"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(-std::numeric_limits<float>::infinity()), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(Time()), R"("")"},
      {Value(Time::Date(2024, 10, 24, 8, 5, 9, 500, cst)), R"("2024-10-24 08:05:09")"},
      {Value(std::make_shared<NamedThing>()), R"("say \"hi\"")"},
      {Value(Duration(std::chrono::seconds(90))), R"("1m30s")"},
      {Value(NewError("bad \"x\"")), R"("bad \"x\"")"},
      {Value(List{Value(1), Value("a")}), R"("[1 a]")"},
  };
  for (const Case& c : cases) {
    std::string got = ToJSONValString(c.v);
    EXPECT_EQ(got, c.want) << c.want;
    EXPECT_TRUE(ParsesAsJSON(got)) << got;
  }
}

TEST(JSONBuilder, PairsAndObjects) {
  EXPECT_EQ(BuildJSONString("a", 1, "b", "x"), R"({"a":1,"b":"x"})");
  EXPECT_EQ(BuildJSONString(), "{}");

  JSONBuilder b = NewJSONBuilder();
  b.AddValues(1, 2, "a", true);  // a pair without a text key is skipped, with no comma
  EXPECT_EQ(b.String(), R"("a":true)");

  JSONBuilder c;
  c.ObjectBegin().Add("k\"ey", "v").Spliter().Add("n", Value()).ObjectEnd();
  EXPECT_EQ(c.String(), R"({"k\"ey":"v","n":null})");
  EXPECT_TRUE(ParsesAsJSON(c.String()));

  Args kv = {Value("x"), Value(1), Value(2), Value(3), Value("y"), Value(2.5)};
  JSONBuilder d;
  d.AddObject(kv);
  EXPECT_EQ(d.String(), R"({"x":1,"y":2.500000})");

  JSONBuilder e;
  e.AppendStr("[").AppendStr("1");
  EXPECT_THROW(e.AddValues("odd"), Panic);
  try {
    e.AddValues("a", 1, "b");
  } catch (const Panic& p) {
    EXPECT_EQ(p.Message(), "kv Pairs 长度必须是双数");
  }
  EXPECT_EQ(e.String(), "[1");  // nothing written by the refused call
}

}  // namespace
}  // namespace ostrel::gojson
