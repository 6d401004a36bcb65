// Setters: scalar kinds, keys and indexes on Arrays and Objects, shared nodes, insertion and
// forced paths.
#include <gtest/gtest.h>

#include "lumic/json.h"
#include "lumic/json_test_util.h"

namespace lumic {
namespace {

using testing_util::CompactJson;
using testing_util::ReadJson;

TEST(Setters, Scalars) {
  ValueRef n = NewValue(ValueType::Object);
  n->SetInt(5);
  EXPECT_EQ(CompactJson(n.get()), "5");
  n->SetFloat(0.5f);
  EXPECT_EQ(n->Type(), ValueType::Float);
  n->SetString("s");
  EXPECT_EQ(CompactJson(n.get()), "\"s\"");
  n->SetString(n->Text());  // the text it already holds
  EXPECT_EQ(n->Text(), "s");
  n->SetBool(true);
  EXPECT_EQ(n->Type(), ValueType::True);
  EXPECT_FALSE(n->ReadOnly());
  n->SetTime(ostrel::Time::Unix(1, 5));
  EXPECT_EQ(n->Int(), 1000000005);
  n->SetDouble(2.5);  // a DateTime becomes a Double like any other kind
  EXPECT_EQ(n->Type(), ValueType::Double);
  EXPECT_EQ(n->Double(), 2.5);
  n->SetDayTime(2.5);
  EXPECT_EQ(n->GoTime().Local().Format("2006-01-02 15:04"), "1900-01-01 12:00");
  n->SetTime(ostrel::Time::Date(3000, 1, 1, 0, 0, 0, 0, ostrel::Location::UTC()));
  EXPECT_EQ(n->Int(), INT64_MAX);  // beyond 2262 the count saturates
}

TEST(Setters, SharedNodesAreNeverChanged) {
  NuboValue* t = SharedValue(ValueType::True);
  t->SetString("x");
  EXPECT_EQ(t->Type(), ValueType::True);
  EXPECT_EQ(t->Text(), "");
  NuboValue* orphan = t->SetKey("k", ValueType::String);
  ASSERT_NE(orphan, nullptr);
  EXPECT_NE(orphan, t);
  orphan->SetString("lost");
  EXPECT_EQ(t->Count(), 0);
  NuboValue* deep = SharedValue(ValueType::Null)->ForcePath(ValueType::Int, "a", "b");
  deep->SetInt(1);
  EXPECT_EQ(SharedValue(ValueType::Null)->Type(), ValueType::Null);
}

TEST(Setters, KeysOnArrays) {
  ValueRef arr = ReadJson(R"([1,"x",true])");
  NuboValue* second = arr->ValueByIndex(1);
  EXPECT_EQ(arr->SetKey("1", ValueType::Int), second);
  EXPECT_EQ(second->Type(), ValueType::Int);
  arr->SetKey("-5", ValueType::String);
  EXPECT_EQ(arr->Count(), 4);
  arr->SetKeyInt("0", 9);
  EXPECT_EQ(CompactJson(arr.get()), R"([9,0,true,""])");
  arr->SetKey("-1", ValueType::Int);
  EXPECT_EQ(CompactJson(arr.get()), R"({"-1":0})");
}

TEST(Setters, KeysOnObjects) {
  ValueRef obj = ReadJson(R"({"k":null,"n":5,"k2":"x"})");
  NuboValue* k = obj->SetKeyCached("k", ValueType::Int, nullptr);
  EXPECT_NE(k, SharedValue(ValueType::Null));
  EXPECT_EQ(obj->ValueByName("k"), k);
  obj->SetKeyValue("k", SharedValue(ValueType::Null));
  NuboValue* null_node = obj->SetKeyCached("k", ValueType::Null, nullptr);
  EXPECT_FALSE(null_node->ReadOnly());
  obj->SetKeyString("n", "five");
  obj->SetKeyDouble("d", 1.5);
  obj->SetKeyFloat("f", 0.5f);
  obj->SetKeyTime("t", ostrel::Time::Unix(1));
  obj->SetKeyBool("b", true);
  EXPECT_EQ(obj->ValueByName("b"), SharedValue(ValueType::True));
  EXPECT_EQ(CompactJson(obj.get()),
            R"({"k":null,"n":"five","k2":"x","d":1.5,"f":0.5,"t":"/Date(1000)/","b":true})");
  ValueRef s = NewValue(ValueType::String);
  s->SetString("key");
  s->SetKeyInt(s->Text(), 1);  // the key views the text that becoming an Object drops
  EXPECT_EQ(CompactJson(s.get()), R"({"key":1})");
}

TEST(Setters, Indexes) {
  ValueRef arr = ReadJson("[true,1]");
  EXPECT_EQ(arr->SetIndex(0, ValueType::Null), SharedValue(ValueType::Null));
  EXPECT_EQ(arr->SetIndex(1, ValueType::Int)->Int(), 1);
  arr->SetIndexString(1, "s");
  arr->SetIndexBool(9, true);
  NuboValue* added = arr->ValueByIndex(2);
  EXPECT_EQ(added->Type(), ValueType::True);
  EXPECT_FALSE(added->ReadOnly());
  arr->SetIndexDouble(-1, 2);
  arr->SetIndexFloat(-1, 3);
  arr->SetIndexInt(-1, 4);
  arr->SetIndexTime(-1, ostrel::Time::Unix(0));
  EXPECT_EQ(CompactJson(arr.get()), R"([null,"s",true,2,3,4,"/Date(0)/"])");
  ValueRef obj = ReadJson(R"({"a":1})");
  obj->SetIndexValue(3, SharedValue(ValueType::False));
  EXPECT_EQ(CompactJson(obj.get()), "[false]");
  ValueRef node = NewValue(ValueType::Int);
  obj->SetIndexValue(0, node.get());
  EXPECT_EQ(obj->ValueByIndex(0), node.get());
}

TEST(Setters, InsertAndAppend) {
  ValueRef arr = ReadJson("[1,2]");
  arr->InsertValue(-3, ValueType::String)->SetString("new");
  arr->InsertValue(7, ValueType::Int)->SetInt(9);
  arr->Append(ValueType::Null);
  arr->InsertValue(1, ValueType::Object);
  EXPECT_EQ(CompactJson(arr.get()), R"(["new",{},1,2,9,null])");
  EXPECT_EQ(arr->ValueByIndex(5), SharedValue(ValueType::Null));
  ValueRef root = NewCacheValue(ValueType::Array);
  root->Append(ValueType::Int);
  EXPECT_EQ(root->ValueCache()->InUse(), 1u);  // never drawn from a cache
}

TEST(Setters, ForcePath) {
  ValueRef obj = NewValue(ValueType::Object);
  NuboValue* c = obj->ForcePath(ValueType::String, "a", "b", "c");
  EXPECT_EQ(c->Type(), ValueType::String);
  EXPECT_EQ(CompactJson(obj.get()), R"({"a":{"b":{"c":""}}})");
  EXPECT_EQ(obj->ForcePath(ValueType::Int), obj.get());

  ValueRef doc = ReadJson(R"({"a":5,"l":[],"n":null,"arr":[1]})");
  NuboValue* five = doc->ValueByName("a");
  doc->ForcePath(ValueType::Int, "a", "x")->SetInt(1);
  EXPECT_EQ(doc->ValueByName("a"), five);  // turned into an Object in place
  doc->ForcePath(ValueType::Int, "l", "0", "x")->SetInt(2);
  doc->ForcePath(ValueType::Int, "n", "x")->SetInt(3);
  doc->ForcePath(ValueType::Int, "arr", "k", "x")->SetInt(4);
  EXPECT_EQ(CompactJson(doc.get()),
            R"({"a":{"x":1},"l":[{"x":2}],"n":{"x":3},"arr":{"k":{"x":4}}})");
  ValueRef root = NewCacheValue(ValueType::Object);
  root->ForcePath(ValueType::Int, "p", "q");
  EXPECT_EQ(root->ValueCache()->InUse(), 2u);  // only the root's own child is drawn from it
}

}  // namespace
}  // namespace lumic
