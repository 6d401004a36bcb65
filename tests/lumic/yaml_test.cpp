// The YAML reader: mappings and sequences by indentation, scalars, anchors, aliases and
// merge keys, comments, tabs, odd lines and the one error text.
#include <gtest/gtest.h>

#include <cmath>

#include "lumic/json_test_util.h"
#include "lumic/value.h"

namespace lumic {
namespace {

using testing_util::CompactJson;

struct YamlCase {
  const char* yaml;
  const char* json;  // the tree as compact JSON
};

std::string YamlToJson(std::string_view text, bool pool, std::string* err = nullptr) {
  ValueRef root = pool ? NewCacheValue(ValueType::Object) : NewValue(ValueType::Object);
  std::string e = ostrel::ErrText(root->LoadFromYaml(text));
  if (err) *err = e;
  EXPECT_TRUE(err || e.empty()) << text << ": " << e;
  return CompactJson(root.get());
}

TEST(Yaml, Trees) {
  const YamlCase cases[] = {
      {"a: 1\nb: x", R"({"a":1,"b":"x"})"},
      {"list:\n  - a\n  - b\nc: 2", R"({"list":["a","b"],"c":2})"},
      {"- name: x\n  age: 3\n- name: y", R"([{"name":"x","age":3},{"name":"y"}])"},
      {"- key:", R"([{"key":null}])"},
      {"a:\n  b:\n    c: 1\nd: 2", R"({"a":{"b":{"c":1}},"d":2})"},
      {"k: 'text'\nl: [1, 2]\nm: null\nn: ~", R"({"k":"'text'","l":"","m":"null","n":"~"})"},
      {"k: v # note\n# note\nx: 1\n    \ny: 2", R"({"k":"v","x":1,"y":2})"},
      {"---", R"(["--"])"},
      {"a: 1\n  b: 2", R"({"a":{"b":2}})"},
      {"a: 1\n  more words", R"({"a":{"more words":{}}})"},
      {"a:\n\tb: 1", "{\"a\":{},\"\\tb\":1}"},
      {"t: true\nf: false\nT: True\nn: 1.5e3\nh: 0x10\ni: inf",
       R"({"t":true,"f":false,"T":"True","n":1500,"h":"0x10","i":+Inf})"},
      {"time:12:30 x: 1\nk: a:b", R"({"time:12:30 x: 1":{},"k":"a:b"})"},
      {"a: x\r\nb: y\r\n  \r\nc: z", R"({"a":"x","b":"y","c":"z"})"},
      {"  \n\t\n- a\n- b", R"(["a","b"])"},
      {"a: x\n  : y", R"({"a":"x :y"})"},
      {"a: x\n  - y", R"({"a":"x y"})"},
      {"a:\n  - b: 1\n    c: 2\n  - d", R"({"a":[{"b":1,"c":2},"d"]})"},
      {"a:\n  -\n    b: 1", R"({"a":[{"b":1}]})"},
      {"s: \"quoted # kept\" #cut", R"({"s":"\"quoted"})"},
      {"a: 1\na: 2", R"({"a":2})"},
  };
  for (bool pool : {false, true}) {
    for (const YamlCase& c : cases)
      EXPECT_EQ(YamlToJson(c.yaml, pool), c.json) << c.yaml;
  }
}

TEST(Yaml, AnchorsAliasesAndMerges) {
  const YamlCase cases[] = {
      {"base: &b\n  x: 1\nderived:\n  <<: *b\n  y: 2",
       R"({"base":{"x":1},"derived":{"x":1,"y":2}})"},
      {"base: &b\n  x: 1\nother: *b", R"({"base":{"x":1},"other":{"x":1}})"},
      {"base: &b\n  x: 1\nother: *nope", R"({"base":{"x":1},"other":"*nope"})"},
      {"base: &b\n  x: 1\nd:\n  inner: *b extra", R"({"base":{"x":1},"d":{"inner":"*b extra"}})"},
      {"base: &b\n  x: 1\nother: *b extra", R"({"base":{"x":1},"other":{"x":1}})"},
      // Merged pairs come after those there are; a key may then stand twice (first wins).
      {"base: &b\n  x: 1\nd:\n  x: 0\n  <<: *b", R"({"base":{"x":1},"d":{"x":0,"x":1}})"},
      // A copy is a copy: changing the anchored node later changes nothing.
      {"a: &v 5\nb: *v\nc:\n  d: *v", R"({"a":5,"b":5,"c":{"d":5}})"},
      {"a: &v\n  - 1\n  - 2\nb: *v", R"({"a":[1,2],"b":[1,2]})"},
      // "<<" with an alias that is no Object, or no alias, is an ordinary key.
      {"a: &v 5\nb:\n  <<: *v", R"({"a":5,"b":{"<<":5}})"},
      {"b:\n  <<: x", R"({"b":{"<<":"x"}})"},
      // An anchor on a value of an item mapping; an anchor without a value.
      {"- k: &n 3\n- *n", R"([{"k":3},3])"},
      {"a: &x\nb: *x", R"({"a":{},"b":{}})"},
      // An alias of an Object that holds the alias itself copies what there was then.
      {"a: &x\n  b: 1\n  c: *x", R"({"a":{"b":1,"c":{"b":1,"c":""}}})"},
      // An anchor on an element of a copied Array outlives the Array.
      {"arr: &a\n  - x\nk: *a\n  - y\n  0: &z 5\nk: 1\nm: *z", R"({"arr":["x"],"k":1,"m":5})"},
  };
  for (bool pool : {false, true}) {
    for (const YamlCase& c : cases)
      EXPECT_EQ(YamlToJson(c.yaml, pool), c.json) << c.yaml;
  }
}

TEST(Yaml, ScalarKinds) {
  ValueRef root = NewCacheValue(ValueType::Object);
  ASSERT_EQ(root->LoadFromYaml("n: 3\nt: true\nnan: nan\nk: null"), nullptr);
  EXPECT_EQ(root->ValueByName("n")->Type(), ValueType::Double);  // numbers are doubles
  EXPECT_EQ(root->ValueByName("t")->Type(), ValueType::True);
  EXPECT_FALSE(root->ValueByName("t")->ReadOnly());
  EXPECT_TRUE(std::isnan(root->ValueByName("nan")->DoubleSlot()));
  EXPECT_EQ(root->ValueByName("k")->Type(), ValueType::String);
  ASSERT_EQ(root->LoadFromYaml("- key:"), nullptr);
  EXPECT_EQ(root->Type(), ValueType::Array);
  EXPECT_EQ(root->ValueByIndex(0)->ValueByName("key")->Type(), ValueType::Null);
  EXPECT_FALSE(root->ValueByIndex(0)->ValueByName("key")->ReadOnly());
  // Blanks only: no error, the node emptied with its kind.
  root = NewCacheValue(ValueType::Array);
  root->SetIndexInt(-1, 1);
  ASSERT_EQ(root->LoadFromYaml(" \r\n\t "), nullptr);
  EXPECT_EQ(CompactJson(root.get()), "[]");
}

TEST(Yaml, Errors) {
  const YamlCase cases[] = {
      {"a: 1\nbb", "无效的Yaml格式：bb"},             // a sibling that is no pair
      {"a: 1\n: x", "无效的Yaml格式：: x"},           // a sibling without a key
      {"a:\n  b: 1\ncc", "无效的Yaml格式：cc"},       // back out: no pair
      {"- a\n  - b\n c: 1", "无效的Yaml格式：c: 1"},  // back out under an Array
      {"a:\n  b: 1\n  : x", "无效的Yaml格式：: x"},   // a colon line under an Object
      {"a:\n  <<:", "无效的Yaml格式：<<:"},           // merge key without a value
      {"- a\n-b", "无效的Yaml格式：b"},               // a dash directly followed by text
      {"- : x", "无效的Yaml格式：: x"},               // an item pair with an empty key
  };
  for (bool pool : {false, true}) {
    for (const YamlCase& c : cases) {
      std::string err;
      YamlToJson(c.yaml, pool, &err);
      EXPECT_EQ(err, c.json) << c.yaml;
    }
  }
  // The nodes filled before the error stay.
  std::string err;
  EXPECT_EQ(YamlToJson("a: 1\nbb", false, &err), R"({"a":1})");
}

// Aliases copy nodes: nested ones may not blow a small text up without end, and nesting is
// bounded like every other reader's.
TEST(Yaml, BoundedCopiesAndDepth) {
  std::string text = "a0: &a0\n  - x\n";
  for (int i = 1; i < 40; i++) {
    std::string prev = "a" + std::to_string(i - 1);
    std::string name = "a" + std::to_string(i);
    text += name + ": &" + name + " x\n  k1: *" + prev + "\n  k2: *" + prev + "\n";
  }
  ValueRef root = NewCacheValue(ValueType::Object);
  std::string err = ostrel::ErrText(root->LoadFromYaml(text));
  EXPECT_NE(err.find("无效的Yaml格式："), std::string::npos);
  std::string deep;
  for (int i = 0; i < 1000; i++)
    deep += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  err = ostrel::ErrText(root->LoadFromYaml(deep));
  EXPECT_EQ(err, "无效的Yaml格式：k:");
}

}  // namespace
}  // namespace lumic
