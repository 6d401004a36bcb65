// The native-value encoder: the class table, references, maps, lists, records with field
// tables, self-writing values and ostrel::Values.
#include "lumic/encoder.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumic/json.h"
#include "lumic/json_test_util.h"

namespace lumic {
namespace {

using testing_util::CompactJson;
using testing_util::ReadJson;

struct EncSample : ostrel::Object, ostrel::Record {
  float ratio = 1.5f;
  std::int64_t hidden = 7;
  ostrel::List secret{ostrel::Value(1)};
  ostrel::Duration wait = std::chrono::seconds(2);
  PEX_RECORD(EncSample, PEX_FIELD(ratio, ""), PEX_PRIVATE_FIELD(hidden, ""),
             PEX_PRIVATE_FIELD(secret, ""), PEX_FIELD(wait, ""))
};

struct EncInner : ostrel::Object, ostrel::Record {
  std::string name = "in";
  PEX_RECORD(EncInner, PEX_FIELD(name, R"(json:"n")"))
};

struct EncOuter : ostrel::Object, ostrel::Record {
  std::uint16_t port = 65535;
  bool on = true;
  ostrel::Time at = ostrel::Time::Unix(1, 0);
  std::shared_ptr<EncInner> inner = std::make_shared<EncInner>();
  std::shared_ptr<EncInner> none;
  ostrel::Bytes raw = ostrel::Bytes::Copy(std::string_view("ab"));
  PEX_RECORD(EncOuter, PEX_NAMED_FIELD(port, "Port", ""), PEX_FIELD(on, ""), PEX_FIELD(at, ""),
             PEX_FIELD(inner, ""), PEX_FIELD(none, ""), PEX_PRIVATE_FIELD(raw, ""))
};

// Writes itself as a text.
struct EncPoint {
  int x = 0;
  int y = 0;
  void EncodeToNuboValue(NuboValue* n) const {
    n->SetString(std::to_string(x) + "," + std::to_string(y));
  }
};

struct EncMarker : ostrel::Object, NuboValueMarshaler {
  void EncodeToNuboValue(NuboValue* n) const override { n->SetDouble(0.5); }
};

std::string KeyJson(const auto& value) {
  ValueRef doc = NewValue(ValueType::Object);
  SetKeyvalue(doc.get(), "k", value, nullptr);
  return CompactJson(doc.get());
}

std::string IndexJson(const auto& value) {
  ValueRef doc = NewValue(ValueType::Array);
  SetIndexvalue(doc.get(), 0, value, nullptr);
  return CompactJson(doc.get());
}

TEST(Encoder, ClassTableRows) {
  EXPECT_EQ(KeyJson(std::string("x")), R"({"k":"x"})");
  EXPECT_EQ(KeyJson("lit"), R"({"k":"lit"})");
  EXPECT_EQ(KeyJson(std::int8_t{-5}), R"({"k":-5})");
  EXPECT_EQ(KeyJson(std::uint64_t{UINT64_MAX}), R"({"k":-1})");
  EXPECT_EQ(KeyJson(1.5), R"({"k":1.5})");
  EXPECT_EQ(KeyJson(std::vector<std::string>{"a", "b"}), R"({"k":["a","b"]})");
  EXPECT_EQ(KeyJson(std::map<std::string, std::string>{}), R"({"k":{}})");
  EXPECT_EQ(KeyJson(std::map<std::string, int>{{"a", 1}}), R"({"k":{"a":1}})");
  EXPECT_EQ(KeyJson(ostrel::Bytes::Copy(std::string_view("\x01"))), R"x({"k":"Bin(01)"})x");
  EXPECT_EQ(KeyJson(std::vector<std::uint8_t>{0xAB}), R"x({"k":"Bin(AB)"})x");
  EXPECT_EQ(KeyJson(ostrel::Time::Unix(2, 0)), R"x({"k":"/Date(2000)/"})x");
  EXPECT_EQ(KeyJson(std::chrono::milliseconds(3)), R"({"k":3})");
  ValueRef doc = NewValue(ValueType::Object);
  SetKeyvalue(doc.get(), "t", true, nullptr);
  SetKeyvalue(doc.get(), "f", 1.5f, nullptr);
  EXPECT_EQ(doc->ValueByName("t"), SharedValue(ValueType::True));
  EXPECT_EQ(doc->ValueByName("f")->Type(), ValueType::Float);
  SetKeyvalue(doc.get(), "t", nullptr, nullptr);
  SetKeyvalue(doc.get(), "new", ostrel::Value(), nullptr);
  SetKeyvalue(doc.get(), "new", std::optional<int>(), nullptr);
  EXPECT_EQ(doc->Count(), 2);
}

TEST(Encoder, ListsOfAnyValues) {
  ostrel::List list{ostrel::Value(1), ostrel::Value(), ostrel::Value("a")};
  EXPECT_EQ(KeyJson(list), R"({"k":[1,"a"]})");
  ValueRef doc = ReadJson(R"({"k":["x","y","z"]})");
  SetKeyvalue(doc.get(), "k", list, nullptr);
  EXPECT_EQ(CompactJson(doc.get()), R"({"k":[1,"y","a"]})");
  // A list of texts over an Array child keeps its tail; on the node itself it replaces all.
  ValueRef texts = ReadJson(R"({"k":["a","b","c"]})");
  std::vector<std::string> one{"x"};
  SetKeyvalue(texts.get(), "k", one, nullptr);
  EXPECT_EQ(CompactJson(texts.get()), R"({"k":["x","b","c"]})");
  SetValue(texts->ValueByName("k"), one);
  EXPECT_EQ(CompactJson(texts.get()), R"({"k":["x"]})");
}

TEST(Encoder, GenericListsFollowReferences) {
  std::int64_t five = 5;
  std::vector<const std::int64_t*> refs{&five, nullptr};
  EXPECT_EQ(KeyJson(refs), R"({"k":[5,null]})");
  std::vector<std::shared_ptr<EncInner>> records{nullptr, std::make_shared<EncInner>()};
  EXPECT_EQ(KeyJson(records), R"({"k":[null,{"name":"in"}]})");
  ostrel::List dynamic{ostrel::Value(std::shared_ptr<EncInner>()), ostrel::Value(2)};
  EXPECT_EQ(KeyJson(dynamic), R"({"k":[2]})");  // a null object writes nothing
  EXPECT_EQ(KeyJson(std::vector<float>{0.5f}), R"({"k":[0.5]})");
  EXPECT_EQ(KeyJson(std::vector<std::vector<int>>{{1}, {}}), R"({"k":[[1],[]]})");
  EXPECT_EQ(KeyJson(std::array<int, 2>{1, 2}), "{}");  // fixed-length arrays write nothing
}

TEST(Encoder, GenericMaps) {
  EXPECT_EQ(KeyJson(std::map<int, bool>{{-1, true}}), R"({"k":{"-1":true}})");
  ValueRef doc = NewValue(ValueType::Object);
  SetKeyvalue(doc.get(), "k", std::map<std::uint8_t, bool>{{200, true}}, nullptr);
  EXPECT_EQ(doc->ValueByPath("k", "200"), SharedValue(ValueType::True));
  EXPECT_EQ(IndexJson(std::map<double, int>{{1.5, 1}}), "[{}]");
  EXPECT_EQ(IndexJson(std::map<std::string, bool>{}), "[null]");
  EXPECT_EQ(KeyJson(std::map<std::string, bool>{}), R"({"k":null})");
  EXPECT_EQ(KeyJson(std::map<double, int>{{1.5, 1}}), R"({"k":{}})");
  ValueRef node = ReadJson("7");
  SetValue(node.get(), std::map<std::string, bool>{});
  EXPECT_EQ(CompactJson(node.get()), "7");
  SetValue(node.get(), std::map<double, int>{{1.5, 1}});
  EXPECT_EQ(CompactJson(node.get()), "{}");
  // Entry values by their representation, then times, self-writing values and the rest.
  std::unordered_map<std::string, ostrel::Time> times{{"t", ostrel::Time::Unix(1, 0)}};
  EXPECT_EQ(KeyJson(times), R"x({"k":{"t":"/Date(1000)/"}})x");
  std::map<std::string, EncPoint> points{{"p", EncPoint{1, 2}}};
  EXPECT_EQ(KeyJson(points), R"({"k":{"p":"1,2"}})");
  std::map<std::int64_t, std::vector<std::string>> nested{{3, {"a"}}};
  EXPECT_EQ(KeyJson(nested), R"({"k":{"3":["a"]}})");
  auto strmap = std::make_shared<ostrel::StrMap>();
  strmap->Set("b", "2");
  strmap->Set("a", "1");
  EXPECT_EQ(KeyJson(ostrel::Value(strmap)), R"({"k":{"a":"1","b":"2"}})");
  EXPECT_EQ(KeyJson(*strmap), R"({"k":{"a":"1","b":"2"}})");
}

TEST(Encoder, RecordsInFieldOrderWithPrivateScalars) {
  EXPECT_EQ(KeyJson(EncSample()), R"({"k":{"ratio":1.5,"hidden":7,"wait":2000000000}})");
  ValueRef doc = NewValue(ValueType::Object);
  SetKeyvalue(doc.get(), "k", EncSample(), nullptr);
  EXPECT_EQ(doc->ValueByPath("k", "ratio")->Type(), ValueType::Float);
  EncOuter outer;
  EXPECT_EQ(KeyJson(outer),
            R"x({"k":{"Port":65535,"on":true,"at":"/Date(1000)/","inner":{"name":"in"}}})x");
  EXPECT_EQ(KeyJson(&outer), KeyJson(outer));
  EXPECT_EQ(KeyJson(ostrel::Value(std::make_shared<EncOuter>())), KeyJson(outer));
  EncOuter* null_record = nullptr;
  EXPECT_EQ(KeyJson(null_record), "{}");
  EncOuter** twice = &null_record;
  EXPECT_EQ(KeyJson(twice), "{}");  // a reference to a reference writes nothing
}

TEST(Encoder, ErrorsAreRecords) {
  EXPECT_EQ(KeyJson(ostrel::Value(ostrel::NewError("boom"))), R"({"k":{"s":"boom"}})");
}

TEST(Encoder, SelfWritingValues) {
  EXPECT_EQ(KeyJson(EncPoint{3, 4}), R"({"k":"3,4"})");
  EXPECT_EQ(IndexJson(EncPoint{3, 4}), R"(["3,4"])");
  EXPECT_EQ(KeyJson(ostrel::Value(std::make_shared<EncMarker>())), R"({"k":0.5})");
  ValueRef node = ReadJson("[1]");
  SetValue(node.get(), EncPoint{5, 6});
  EXPECT_EQ(CompactJson(node.get()), R"("5,6")");
}

TEST(Encoder, NodesByValueAndByReference) {
  ValueRef shared = ReadJson(R"({"a":[1]})");
  ValueRef doc = NewValue(ValueType::Object);
  SetKeyvalue(doc.get(), "x", shared.get(), nullptr);
  SetKeyvalue(doc.get(), "y", shared, nullptr);
  EXPECT_EQ(doc->ValueByName("x"), shared.get());
  EXPECT_EQ(doc->ValueByName("y"), shared.get());
  shared->SetKeyInt("b", 2);
  EXPECT_EQ(CompactJson(doc.get()), R"({"x":{"a":[1],"b":2},"y":{"a":[1],"b":2}})");
  // By value: a new node that shares the children.
  SetKeyvalue(doc.get(), "z", *shared, nullptr);
  NuboValue* z = doc->ValueByName("z");
  EXPECT_NE(z, shared.get());
  EXPECT_EQ(z->ValueByName("a"), shared->ValueByName("a"));
  // On the node itself both are deep copies.
  ValueRef target = NewValue(ValueType::Int);
  SetValue(target.get(), shared.get());
  EXPECT_EQ(CompactJson(target.get()), R"({"a":[1],"b":2})");
  EXPECT_NE(target->ValueByName("a"), shared->ValueByName("a"));
  SetKeyvalue(doc.get(), "none", static_cast<NuboValue*>(nullptr), nullptr);
  EXPECT_EQ(doc->Count(), 3);
}

TEST(Encoder, SetValueOnTheNodeItself) {
  ValueRef n = ReadJson("1");
  SetValue(n.get(), ostrel::Time::Unix(0, 0));
  EXPECT_EQ(n->Type(), ValueType::Double);
  EXPECT_EQ(n->Double(), tessaly::Time2DayTime(ostrel::Time::Unix(0, 0)).value);
  SetValue(n.get(), true);
  EXPECT_EQ(n->Type(), ValueType::True);
  EXPECT_FALSE(n->ReadOnly());
  ValueRef ext = NewValue(ValueType::Ext);
  ext->SetExtType(9);
  SetValue(ext.get(), ostrel::Bytes::Copy(std::string_view("zz")));
  EXPECT_EQ(ext->BinExtType(), 9);
  EXPECT_EQ(ext->Binary(), "zz");
  SetValue(n.get(), ostrel::Bytes::Copy(std::string_view("q")));
  EXPECT_EQ(n->Type(), ValueType::Binary);
  SetValue(n.get(), ostrel::Value());
  EXPECT_EQ(n->Type(), ValueType::Binary);
  SetValue(SharedValue(ValueType::True), 5);
  EXPECT_EQ(SharedValue(ValueType::True)->Type(), ValueType::True);
}

TEST(Encoder, NewNodesComeFromTheGivenCache) {
  ValueRef root = NewCacheValue(ValueType::Object);
  ValueCache* cache = root->ValueCache();
  SetKeyvalue(root.get(), "k", std::map<std::string, ostrel::Value>{{"a", ostrel::Value(1)}},
              cache);
  EXPECT_EQ(cache->InUse(), 3u);
  SetValue(root->ValueByName("k"), std::vector<std::string>{"x"});  // below the root: none
  EXPECT_EQ(cache->InUse(), 3u);
  EXPECT_EQ(CompactJson(root.get()), R"({"k":["x"]})");
}

}  // namespace
}  // namespace lumic
