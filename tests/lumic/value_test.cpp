// The node: shared nodes, caches and their lifetimes, navigation, removal and byte strings.
#include "lumic/value.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lumic/json.h"
#include "lumic/json_test_util.h"
#include "testutil/files.h"

namespace lumic {
namespace {

using testing_util::CompactJson;
using testing_util::ReadJson;

ValueRef ParsePooled(std::string_view json, bool pool = true) {
  return ReadJson(json, pool);
}

TEST(NuboValue, SharedNodesNeverChange) {
  ValueRef a = NewValue(ValueType::Null);
  EXPECT_EQ(a, NewValue(ValueType::Null));
  EXPECT_TRUE(a->ReadOnly());
  a->Reset(ValueType::Int);
  a->SetString("x");
  a->Clear();
  EXPECT_EQ(a->Type(), ValueType::Null);
  EXPECT_EQ(NewCacheValue(ValueType::True).get(), SharedValue(ValueType::True));
  EXPECT_FALSE(NewValue(ValueType::Int)->ReadOnly());
  EXPECT_EQ(NewValue(ValueType::Object)->ValueCache(), nullptr);
}

TEST(NuboValue, OnlyTheFirstDrawIsTheRoot) {
  ValueRef root = NewCacheValue(ValueType::Object);
  ASSERT_NE(root->ValueCache(), nullptr);
  NuboValue* child = root->SetKey("a", ValueType::Object);
  EXPECT_EQ(child->ValueCache(), nullptr);
  EXPECT_EQ(root->ValueCache()->InUse(), 2u);
  // Setters on other nodes allocate by themselves.
  child->SetKeyInt("b", 1);
  EXPECT_EQ(root->ValueCache()->InUse(), 2u);
}

TEST(NuboValue, ClearOnARootRecyclesTheOtherRecords) {
  ValueRef root = NewCacheValue(ValueType::Object);
  NuboValue* first = root->SetKey("a", ValueType::String);
  root->SetKeyInt("b", 2);
  ValueRef kept(first);  // a reference held past the Clear
  first->SetString("text");
  root->Clear();
  EXPECT_EQ(root->Type(), ValueType::Object);
  EXPECT_EQ(root->Count(), 0);
  EXPECT_EQ(root->ValueCache()->InUse(), 1u);
  // The held node is empty, not dangling, and its record is handed out again.
  EXPECT_EQ(kept->Text(), "");
  kept->SetKeyInt("written", 1);  // misuse: written after the Clear
  NuboValue* again = root->SetKey("c", ValueType::Int);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->Type(), ValueType::Int);
  EXPECT_EQ(again->Pairs().size(), 0u);
}

TEST(NuboValue, FreeValueKeepsTheCacheWhileReferenced) {
  ValueRef root = ParsePooled(R"({"a":{"b":"text"},"c":[1,2]})");
  lumic::ValueCache* cache = root->ValueCache();
  ASSERT_NE(cache, nullptr);
  ValueRef b(root->ValueByPath("a", "b"));
  FreeValue(root.get());
  EXPECT_EQ(root->ValueCache(), nullptr);
  EXPECT_EQ(root->Count(), 0);
  EXPECT_EQ(b->Type(), ValueType::String);
  EXPECT_EQ(b->Text(), "");
  // Setters now allocate by themselves.
  root->SetKeyInt("x", 1);
  EXPECT_EQ(CompactJson(root.get()), R"({"x":1})");
  FreeValue(nullptr);
}

TEST(NuboValue, FreeValueOnAnInnerNodeOnlyClearsIt) {
  ValueRef root = ParsePooled(R"({"a":{"b":1},"c":2})");
  FreeValue(root->ValueByName("a"));
  EXPECT_EQ(CompactJson(root.get()), R"({"a":{},"c":2})");
  EXPECT_NE(root->ValueCache(), nullptr);
}

TEST(NuboValue, NodesOutliveTheirDocumentWhileHeld) {
  ValueRef kept;
  {
    ValueRef doc = ParsePooled(R"({"list":[{"k":"v"}]})", false);
    kept = doc->ExtractValue("list");
    EXPECT_EQ(CompactJson(doc.get()), "{}");
  }
  EXPECT_EQ(CompactJson(kept.get()), R"([{"k":"v"}])");
  ValueRef other = NewValue(ValueType::Object);
  other->SetKeyValue("moved", kept.get());
  kept = nullptr;
  EXPECT_EQ(CompactJson(other.get()), R"({"moved":[{"k":"v"}]})");
}

TEST(NuboValue, DeepTreesAreReleasedWithoutRecursion) {
  // The pool's idle caches are taken out, so the cache at the bottom of the chain is the one
  // the pool hands out next once the chain is gone.
  std::vector<std::unique_ptr<CacheLease>> drained;
  for (int i = 0; i < 100; i++)
    drained.push_back(std::make_unique<CacheLease>(getCache()));
  ValueRef root = NewValue(ValueType::Object);
  NuboValue* cur = root.get();
  for (int i = 0; i < 200000; i++)
    cur = cur->SetKey("k", ValueType::Object);
  ValueRef leaf = NewCacheValue(ValueType::Object);
  lumic::ValueCache* bottom = leaf->ValueCache();
  cur->SetKeyValue("leaf", leaf.get());
  leaf = nullptr;
  root = nullptr;  // would overflow the stack if each level released the next recursively
  lumic::ValueCache* next = getCache();
  EXPECT_EQ(next, bottom);  // released down to the last level
  EXPECT_EQ(next->InUse(), 0u);
  CacheLease give_back(next);
}

TEST(NuboValue, Navigation) {
  ValueRef doc = ParsePooled(R"({"a":[5,6,7],"k":1,"k":2,"s":"x"})");
  NuboValue* a = doc->ValueByName("a");
  EXPECT_EQ(a->ValueByName("2")->Int(), 7);
  for (const char* bad : {"-1", "3", "+1", "x", " 1", ""})
    EXPECT_EQ(a->ValueByName(bad), nullptr);
  EXPECT_EQ(doc->ValueByName("s")->ValueByName("0"), nullptr);
  EXPECT_EQ(doc->ValueByPath(), doc.get());
  EXPECT_EQ(doc->ValueByPath("a", "0")->Int(), 5);
  EXPECT_EQ(doc->ValueByPath("a", "9"), nullptr);
  EXPECT_EQ(doc->Find("k")->Int(), 1);
  EXPECT_EQ(doc->ValueByIndex(2)->Int(), 2);
  EXPECT_EQ(doc->ValueByIndex(4), nullptr);
  EXPECT_EQ(doc->KeyNameByIndex(3), "s");
  EXPECT_EQ(doc->KeyNameByIndex(-1), "");
  EXPECT_EQ(a->Items(0), std::make_pair(std::string_view(), a->ValueByIndex(0)));
  EXPECT_EQ(doc->ValueByName("s")->Items(0).second, nullptr);
  EXPECT_EQ(doc->Count(), 4);
  EXPECT_EQ(doc->ValueByName("s")->Count(), 0);

  std::string seen;
  doc->Visit([&](std::string_view k, NuboValue*) {
    seen += k;
    return k != "k";
  });
  EXPECT_EQ(seen, "ak");
}

TEST(NuboValue, Removal) {
  ValueRef doc = ParsePooled(R"({"k":1,"x":0,"k":2})");
  doc->RemoveKey("k");
  EXPECT_EQ(doc->ValueByName("k")->Int(), 2);
  doc->RemoveKey("missing");
  EXPECT_EQ(doc->Pairs().indexByName("k"), 1);
  EXPECT_EQ(doc->ExtractValue("nope"), nullptr);
  doc->RemoveIndex(0);
  doc->RemoveIndex(5);
  EXPECT_EQ(CompactJson(doc.get()), R"({"k":2})");
  ValueRef arr = ParsePooled("[1,2,3]");
  arr->RemoveIndex(1);
  arr->RemoveIndex(-1);
  EXPECT_EQ(CompactJson(arr.get()), "[1,3]");
}

TEST(NuboValue, ClearAndResetKeepKindsAsTheyShould) {
  ValueRef obj = ParsePooled(R"({"a":1})", false);
  obj->Clear();
  EXPECT_EQ(obj->Type(), ValueType::Object);
  EXPECT_EQ(obj->Count(), 0);
  ValueRef n = NewValue(ValueType::Int);
  n->SetInt(5);
  n->Clear();
  EXPECT_EQ(n->Int(), 5);
  n->Reset(ValueType::Double);
  EXPECT_EQ(n->Type(), ValueType::Double);
}

TEST(NuboValue, ByteStrings) {
  ValueRef ext = NewValue(ValueType::Ext);
  EXPECT_EQ(ext->BinLen(), 0);
  EXPECT_EQ(ext->BinExtType(), 0);
  ext->SetExtType(3);
  EXPECT_EQ(ext->BinExtType(), 3);
  EXPECT_EQ(ext->BinLen(), 0);
  ext->SetBinary("data", false);
  EXPECT_EQ(ext->Type(), ValueType::Ext);
  EXPECT_EQ(ext->Binary(), "data");
  EXPECT_EQ(ext->BinExtType(), 3);

  ValueRef empty_ext = NewValue(ValueType::Ext);
  std::string data = "abc";
  empty_ext->SetBinary(data, false);
  EXPECT_EQ(empty_ext->Type(), ValueType::Binary);
  EXPECT_EQ(empty_ext->Binary().data(), data.data());  // not copied

  ValueRef bin = NewValue(ValueType::Binary);
  bin->SetBinary(data, true);
  data[0] = 'X';
  EXPECT_EQ(bin->Binary(), "abc");
  ValueRef str = NewValue(ValueType::String);
  str->SetBinary("zz", true);
  EXPECT_EQ(str->Type(), ValueType::String);
  EXPECT_EQ(str->BinLen(), 0);
}

TEST(NuboValue, ByteStringFiles) {
  testutil::TempFolder tmp;
  std::string dir = tmp.Dir().string();
  std::string path = dir + "/lumic_bin_test.dat";
  ValueRef bin = NewValue(ValueType::Binary);
  bin->SetBinary(std::string("\x00\x01\xff", 3), true);
  ASSERT_EQ(bin->SaveBinaryToFile(path), nullptr);
  ValueRef back = NewValue(ValueType::Ext);
  back->SetExtType(9);
  ASSERT_EQ(back->SetBinaryFromFile(path), nullptr);
  EXPECT_EQ(back->BinExtType(), 9);
  EXPECT_EQ(back->Binary(), std::string("\x00\x01\xff", 3));

  ValueRef ext = NewValue(ValueType::Ext);
  ASSERT_EQ(ext->SaveBinaryToFile(path), nullptr);
  auto [empty, empty_err] = ReadFile(path);  // an empty file: no bytes and no error
  EXPECT_EQ(empty_err, nullptr);
  EXPECT_EQ(empty, "");

  std::string untouched = dir + "/lumic_never_written.dat";
  std::remove(untouched.c_str());
  EXPECT_EQ(NewValue(ValueType::String)->SaveBinaryToFile(untouched), nullptr);
  EXPECT_FALSE(std::ifstream(untouched).good());

  auto [bytes, err] = ReadFile(dir + "/lumic_missing_file");
  EXPECT_EQ(ostrel::ErrText(err), "open " + dir + "/lumic_missing_file: no such file or directory");
  ValueRef keep = NewValue(ValueType::Binary);
  keep->SetBinary("old", true);
  EXPECT_NE(keep->SetBinaryFromFile(dir + "/lumic_missing_file"), nullptr);
  EXPECT_EQ(keep->Binary(), "old");
  std::remove(path.c_str());
}

TEST(ValueCache, NodesAreReleasedOnOtherThreads) {
  std::mutex mu;
  std::vector<ValueRef> handed;
  auto work = [&](int seed) {
    for (int i = 0; i < 500; i++) {
      ValueRef doc =
          ParsePooled(R"({"a":{"b":[1,"two"]},"n":)" + std::to_string(seed * 1000 + i) + "}");
      ValueRef part = doc->ExtractValue("a");
      std::lock_guard lock(mu);
      handed.push_back(std::move(part));
      if (handed.size() > 16) handed.erase(handed.begin());  // released by whichever thread
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back(work, t);
  for (std::thread& t : threads)
    t.join();
  for (const ValueRef& part : handed)
    EXPECT_EQ(CompactJson(part.get()), R"({"b":[1,"two"]})");
}

TEST(ValueCache, PooledCachesComeBackEmpty) {
  for (int round = 0; round < 3; round++) {
    ValueRef doc = ParsePooled(R"({"a":[1,2,{"b":"c"}],"d":"e"})");
    EXPECT_EQ(doc->ValueCache()->InUse(), 7u);
    EXPECT_TRUE(!doc->ValueCache()->fisroot());
  }
  lumic::ValueCache* c = getCache();
  EXPECT_TRUE(c->fisroot());
  EXPECT_EQ(c->InUse(), 0u);
  CacheLease lease(c);  // gives it back
}

}  // namespace
}  // namespace lumic
