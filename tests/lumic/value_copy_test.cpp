// Copying, appending, merging and deep equality of nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lumic/json.h"
#include "lumic/json_test_util.h"

namespace lumic {
namespace {

using testing_util::CompactJson;
using testing_util::ReadJson;

ValueRef RawText(std::string_view escaped) {
  ValueRef n = NewValue(ValueType::RawString);
  n->PutTextCopy(escaped);
  return n;
}

TEST(Clone, SharedNodesAndNull) {
  NuboValue* t = SharedValue(ValueType::True);
  EXPECT_EQ(t->Clone(true).get(), t);
  EXPECT_EQ(clone(SharedValue(ValueType::Inf), nullptr), SharedValue(ValueType::Inf));
  ValueRef null_copy = SharedValue(ValueType::Null)->Clone(false);
  EXPECT_NE(null_copy.get(), SharedValue(ValueType::Null));
  EXPECT_EQ(null_copy->Type(), ValueType::Null);
  EXPECT_FALSE(null_copy->ReadOnly());
}

TEST(Clone, KeepsKindsTagsOrderAndDuplicateKeys) {
  ValueRef doc =
      ReadJson(R"x({"a":1,"a":"x","d":"/Date(1000)/","f":1.5,"l":[null,true,{"z":[]}]})x");
  NuboValue* oid = doc->SetKey("oid", ValueType::Binary);
  oid->SetBinary("0123456789AB", true);
  oid->SetExtTypeByte(7);
  doc->SetKeyFloat("f32", 0.25f);
  doc->SetKeyValue("raw", RawText(R"(a\nb)").get());
  for (bool use_cache : {false, true}) {
    ValueRef copy = doc->Clone(use_cache);
    EXPECT_EQ(copy->ValueCache() != nullptr, use_cache);
    EXPECT_EQ(CompactJson(copy.get()), CompactJson(doc.get()));
    EXPECT_TRUE(copy->Equal(doc.get()));
    const NuboValue* b = copy->ValueByName("oid");
    EXPECT_EQ(b->Type(), ValueType::Binary);
    EXPECT_EQ(b->ExtType(), 7);
    EXPECT_EQ(b->Binary(), "0123456789AB");
    EXPECT_EQ(copy->ValueByName("raw")->Type(), ValueType::RawString);
    EXPECT_EQ(copy->ValueByName("raw")->Text(), R"(a\nb)");
    EXPECT_EQ(copy->ValueByPath("l", "1"), SharedValue(ValueType::True));
    // Deep: changing the copy leaves the original alone.
    copy->ValueByPath("l", "2", "z")->SetIndexInt(-1, 5);
    copy->SetKeyString("a", "changed");
    EXPECT_EQ(CompactJson(doc->ValueByName("l")), R"([null,true,{"z":[]}])");
    EXPECT_EQ(doc->IntByName("a", 0), 1);
  }
}

TEST(Clone, OutlivesTheSourceDocument) {
  ValueRef copy;
  {
    auto [doc, err] =
        NewValueFromJson(R"({"k":"a long text that does not fit inline","n":[1]})", true, true);
    ASSERT_EQ(err, nullptr);
    copy = doc->Clone(true);
    FreeValue(doc.get());
  }
  EXPECT_EQ(CompactJson(copy.get()), R"({"k":"a long text that does not fit inline","n":[1]})");
}

TEST(Clone, ContainersBeyondTheDepthLimitBecomeNull) {
  ValueRef root = NewValue(ValueType::Array);
  NuboValue* n = root.get();
  for (int i = 0; i < kMaxDepth + 5; i++)
    n = n->Append(ValueType::Array);
  ValueRef copy = root->Clone(false);
  const NuboValue* c = copy.get();
  int depth = 0;
  while (c->Type() == ValueType::Array && c->Count() == 1) {
    c = c->ValueByIndex(0);
    depth++;
  }
  EXPECT_EQ(depth, kMaxDepth + 1);
  EXPECT_EQ(c->Type(), ValueType::Null);
}

TEST(CopyFrom, MakesTheNodeACopyInPlace) {
  ValueRef doc = ReadJson(R"({"target":{"a":1,"b":2,"c":3},"src":[1,{"x":"y"}]})");
  NuboValue* target = doc->ValueByName("target");
  target->CopyFrom(doc->ValueByName("src"), nullptr);
  EXPECT_EQ(CompactJson(doc.get()), R"({"target":[1,{"x":"y"}],"src":[1,{"x":"y"}]})");
  EXPECT_NE(target->ValueByIndex(1), doc->ValueByPath("src", "1"));  // copied, not shared
  // A source below the node itself.
  target->CopyFrom(target->ValueByIndex(1), nullptr);
  EXPECT_EQ(CompactJson(target), R"({"x":"y"})");
  target->CopyFrom(target, nullptr);
  EXPECT_EQ(CompactJson(target), R"({"x":"y"})");
  // Scalars, texts and tags.
  ValueRef bin = NewValue(ValueType::Ext);
  bin->SetExtType(5);
  bin->SetBinary("\x01\x02", true);
  bin->SetExtTypeByte(19);
  target->CopyFrom(bin.get(), nullptr);
  EXPECT_EQ(target->Type(), ValueType::Ext);
  EXPECT_EQ(target->BinExtType(), 5);
  EXPECT_EQ(target->Binary(), "\x01\x02");
  EXPECT_EQ(target->ExtType(), 19);
  ValueRef num = ReadJson("2.5");
  target->CopyFrom(num.get(), nullptr);
  EXPECT_EQ(CompactJson(doc->ValueByName("target")), "2.5");
  SharedValue(ValueType::Null)->CopyFrom(num.get(), nullptr);
  EXPECT_EQ(SharedValue(ValueType::Null)->Type(), ValueType::Null);
}

TEST(CopyFrom, DrawsPairsFromTheGivenCache) {
  ValueRef root = NewCacheValue(ValueType::Object);
  ValueRef src = ReadJson(R"({"a":{"b":1}})");
  root->CopyFrom(src.get(), nullptr);  // into the root's own cache
  EXPECT_EQ(root->ValueCache()->InUse(), 3u);
  ValueRef other = NewValue(ValueType::Object);
  CacheLease lease(getCache());
  other->CopyFrom(src.get(), lease.get());
  EXPECT_EQ(lease.get()->InUse(), 2u);
  other = nullptr;
  EXPECT_EQ(CompactJson(root.get()), R"({"a":{"b":1}})");
}

TEST(AddFrom, AppendsWithoutLookingKeysUp) {
  ValueRef obj = ReadJson(R"({"a":0})");
  obj->AddFrom(ReadJson(R"({"a":1,"b":2})").get(), nullptr);
  EXPECT_EQ(CompactJson(obj.get()), R"({"a":0,"a":1,"b":2})");
  EXPECT_EQ(obj->IntByName("a", -1), 0);
  obj->AddFrom(obj.get(), nullptr);  // itself: the pairs it held before
  EXPECT_EQ(obj->Count(), 6);
  ValueRef arr = ReadJson("[1]");
  arr->AddFrom(ReadJson(R"([2,[3]])").get(), nullptr);
  EXPECT_EQ(CompactJson(arr.get()), "[1,2,[3]]");
  arr->AddFrom(obj.get(), nullptr);  // kinds differ: nothing
  obj->AddFrom(arr.get(), nullptr);
  EXPECT_EQ(CompactJson(arr.get()), "[1,2,[3]]");
  EXPECT_EQ(obj->Count(), 6);
}

struct MergeCase {
  const char* old_json;
  const char* new_json;
  const char* want;
};

TEST(MergeWith, WithoutDecisionFunction) {
  const MergeCase cases[] = {
      {"[1,2]", "[2,3,3]", "[1,2,3,3]"},
      {R"({"a":0,"b":{"y":2}})", R"({"a":1,"b":{"x":1}})", R"({"a":[0,1],"b":{"y":2,"x":1}})"},
      {R"({"a":0})", R"({"a":{"x":1}})", R"({"a":[0,{"x":1}]})"},
      {R"({"a":{"x":1}})", R"({"a":1})", R"({"a":{"x":1}})"},
      {R"({"a":true})", R"({"a":"t"})", R"({"a":[true,"t"]})"},  // a shared node
      {R"({"a":[1,2]})", R"({"a":[2,3]})", R"({"a":[1,2,3]})"},
      {R"({"a":[1]})", R"({"a":{"k":1}})", R"({"a":[1]})"},
      {R"({"k":1})", R"({"n":null,"k":1})", R"({"k":[1,1],"n":null})"},
      {"[]", "{}", "[]"},
      {"{}", "[1]", "{}"},
      {"1", "2", "1"},
  };
  for (const MergeCase& c : cases) {
    ValueRef old = ReadJson(c.old_json);
    ValueRef other = ReadJson(c.new_json);
    old->MergeWith(other.get(), nullptr);
    other = nullptr;  // everything taken was copied
    EXPECT_EQ(CompactJson(old.get()), c.want) << c.old_json << " + " << c.new_json;
  }
}

TEST(MergeWith, PairsScalarsInPlace) {
  ValueRef doc = ReadJson(R"({"a":0})");
  ValueRef a(doc->ValueByName("a"));
  doc->MergeWith(ReadJson(R"({"a":1})").get(), nullptr);
  EXPECT_EQ(doc->ValueByName("a"), a.get());
  EXPECT_EQ(CompactJson(a.get()), "[0,1]");
}

TEST(MergeWith, DecisionFunctionSeesKeyPaths) {
  ValueRef doc = ReadJson(R"({"a":{"b":1,"c":{"d":1}},"r":{"x":1},"k":5})");
  ValueRef other = ReadJson(R"({"a":{"b":2,"c":{"d":2},"n":3},"r":[9],"k":6})");
  ValueRef old_r(doc->ValueByName("r"));
  std::vector<std::string> paths;
  doc->MergeWith(other.get(), [&](std::string_view path, NuboValue* u, NuboValue* v) {
    paths.emplace_back(path);
    EXPECT_NE(u, nullptr);
    EXPECT_NE(v, nullptr);
    if (path == "a" || path == "a/c") return MergeOpMerge;
    if (path == "r" || path == "a/c/d") return MergeOpReplace;
    if (path == "k") return MergeOp{7};  // unknown: keeps
    return MergeOpKeep;
  });
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b", "a/c", "a/c/d", "r", "k"}));
  EXPECT_EQ(CompactJson(doc.get()), R"({"a":{"b":1,"c":{"d":2},"n":3},"r":[9],"k":5})");
  EXPECT_EQ(old_r->Type(), ValueType::Null);
  EXPECT_NE(doc->ValueByName("r"), other->ValueByName("r"));
}

TEST(Equal, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const Case cases[] = {
      {"[1,2]", "[1,2,3]", false},
      {"[1,2]", "[1,2]", true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
      {R"({"a":1,"b":[{}]})", R"({"a":1.0,"b":[{}]})", true},
      {R"({"a":1})", R"({"A":1})", false},
      {R"("ABC")", R"("abc")", false},  // same kind: byte for byte
      {"1", "1.0", true},
      {"1", "2", false},
      {"0.0", "-0.0", false},
      {"nan", "nan", true},
      {"null", "null", true},
      {"true", "false", false},
      {R"x("/Date(1)/")x", R"x("/Date(1)/")x", true},
      {"1", R"("1")", false},
  };
  for (const Case& c : cases) {
    ValueRef a = ReadJson(c.a);
    ValueRef b = ReadJson(c.b);
    EXPECT_EQ(a->Equal(b.get()), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(b->Equal(a.get()), c.want) << c.b << " vs " << c.a;
  }
}

TEST(Equal, KindsAndBits) {
  ValueRef f = NewValue(ValueType::Float);
  f->SetFloat(1);
  ValueRef i = ReadJson("1");
  EXPECT_TRUE(f->Equal(i.get()));
  ValueRef dt = NewValue(ValueType::DateTime);
  dt->PutInt(1);
  EXPECT_FALSE(dt->Equal(i.get()));
  ValueRef d = NewValue(ValueType::Double);
  d->SetDouble(std::nan(""));
  EXPECT_FALSE(d->Equal(f.get()));  // across kinds NaN equals nothing
  ValueRef d2 = NewValue(ValueType::Double);
  d2->SetDouble(std::nan(""));
  EXPECT_TRUE(d->Equal(d2.get()));  // same kind: the same bits
  // Texts of the two text kinds ignore letter case (simple folding); the raw one is read.
  ValueRef s = ReadJson(R"("ABC")");
  ValueRef raw = RawText("abc");
  EXPECT_TRUE(s->Equal(raw.get()));
  EXPECT_EQ(raw->Type(), ValueType::String);
  EXPECT_TRUE(ReadJson(R"("K")")->Equal(RawText(R"(\u212a)").get()));  // KELVIN SIGN
  EXPECT_FALSE(ReadJson(R"("ab")")->Equal(RawText("abc").get()));
  // Byte strings: the content, not the tag.
  ValueRef b1 = NewValue(ValueType::Binary);
  b1->SetBinary("xy", true);
  ValueRef b2 = NewValue(ValueType::Binary);
  b2->SetBinary("xy", true);
  b2->SetExtTypeByte(7);
  EXPECT_TRUE(b1->Equal(b2.get()));
  EXPECT_FALSE(b1->Equal(nullptr));
}

}  // namespace
}  // namespace lumic
