// The BSON reader and writer: element types and the ext-type byte, array indexes, the
// document frame, and the errors of truncated or lying documents.
#include <gtest/gtest.h>

#include <cstdint>

#include "lumic/codec_test_util.h"
#include "lumic/json_test_util.h"
#include "lumic/value.h"

namespace lumic {
namespace {

using testing_util::BytesNode;
using testing_util::CompactJson;
using testing_util::Hex;
using testing_util::ReadJson;
using testing_util::TimeNode;
using testing_util::ToHex;

// A document around the elements given as hex: its length, the elements and the terminator.
std::string BsonDoc(std::string_view elements_hex) {
  std::string body = Hex(elements_hex);
  std::uint32_t len = static_cast<std::uint32_t>(body.size()) + 5;
  std::string out;
  for (int i = 0; i < 4; i++)
    out.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  return out + body + '\0';
}

std::string BsonWrite(const NuboValue* n) {
  std::string out;
  n->ToBson(out);
  return out;
}

std::string BsonRead(std::string_view bytes, ValueRef& into) {
  into = NewCacheValue(ValueType::Object);
  return ostrel::ErrText(into->LoadFromBson(bytes, false));
}

TEST(Bson, ElementTypesAndExtBytes) {
  // One element of each type; names a, b, ...
  std::string doc = BsonDoc(
      "01 6100 000000000000f83f"                  // double 1.5
      "02 6200 04000000 78797a00"                 // string "xyz"
      "05 6300 03000000 04 010203"                // binary subtype 4
      "05 6400 07000000 02 03000000 616263"       // old binary: the data after the inner length
      "07 6500 0102030405060708090a0b0c"          // ObjectId
      "08 6600 01"                                // true
      "08 6700 00"                                // false
      "09 6800 dc05000000000000"                  // UTC datetime 1500 ms
      "10 6900 ffffffff"                          // int32 -1
      "11 6a00 0700000005000000"                  // timestamp: increment 7, seconds 5
      "12 6b00 0000000001000000"                  // int64 2^32
      "13 6c00 0102030405060708090a0b0c0d0e0f10"  // Decimal128
      "0a 6d00"                                   // null
      "06 6e00 7f 6f00 ff 7000");                 // undefined, max key, min key
  ValueRef n;
  ASSERT_EQ(BsonRead(doc, n), "");
  EXPECT_EQ(n->ValueByName("a")->DoubleSlot(), 1.5);
  EXPECT_EQ(n->StringByName("b", ""), "xyz");
  const NuboValue* c = n->ValueByName("c");
  EXPECT_EQ(c->Type(), ValueType::Ext);
  EXPECT_EQ(c->ExtType(), 5);
  EXPECT_EQ(c->BinExtType(), 4);
  EXPECT_EQ(ToHex(c->Binary()), "010203");
  EXPECT_EQ(n->ValueByName("d")->Type(), ValueType::Binary);
  EXPECT_EQ(n->ValueByName("d")->Binary(), "abc");
  EXPECT_EQ(n->ValueByName("e")->ExtType(), 7);
  EXPECT_EQ(n->ValueByName("e")->BinLen(), 12);
  EXPECT_EQ(n->ValueByName("f")->Type(), ValueType::True);
  EXPECT_FALSE(n->ValueByName("f")->ReadOnly());  // nodes of the tree, not the shared ones
  EXPECT_EQ(n->ValueByName("g")->Type(), ValueType::False);
  EXPECT_EQ(n->ValueByName("h")->Type(), ValueType::DateTime);
  EXPECT_EQ(n->ValueByName("h")->IntSlot(), 1500000000);
  EXPECT_EQ(n->ValueByName("i")->IntSlot(), -1);
  EXPECT_EQ(n->ValueByName("j")->IntSlot(), (std::int64_t{5} << 32) | 7);
  EXPECT_EQ(n->ValueByName("j")->ExtType(), 17);
  EXPECT_EQ(n->ValueByName("k")->IntSlot(), std::int64_t{1} << 32);
  EXPECT_EQ(n->ValueByName("l")->ExtType(), 19);
  for (const char* k : {"m", "n", "o", "p"})
    EXPECT_EQ(n->ValueByName(k)->Type(), ValueType::Null) << k;

  // Written back: the same document, but the old binary is now subtype 0 and undefined, max
  // and min key are nulls.
  std::string want = BsonDoc(
      "01 6100 000000000000f83f"
      "02 6200 04000000 78797a00"
      "05 6300 03000000 04 010203"
      "05 6400 03000000 00 616263"
      "07 6500 0102030405060708090a0b0c"
      "08 6600 01"
      "08 6700 00"
      "09 6800 dc05000000000000"
      "10 6900 ffffffff"
      "11 6a00 0700000005000000"
      "12 6b00 0000000001000000"
      "13 6c00 0102030405060708090a0b0c0d0e0f10"
      "0a 6d00 0a 6e00 0a 6f00 0a 7000");
  EXPECT_EQ(ToHex(BsonWrite(n.get())), ToHex(want));
}

TEST(Bson, WritingByKind) {
  ValueRef tree = ReadJson(R"({"i":-1,"big":2147483648,"s":"x","o":{"a":[true,null]}})");
  tree->SetKeyFloat("f", 1.5f);
  tree->SetKeyValue("t", TimeNode(-1999999).get());  // truncated toward zero: -1 ms
  tree->SetKeyValue("b", BytesNode(ValueType::Binary, "ab").get());
  tree->SetKeyValue("x", BytesNode(ValueType::Ext, Hex("09 01")).get());
  tree->SetKeyValue("oid", BytesNode(ValueType::Binary, "short", 7).get());  // zero-filled
  tree->SetKeyValue("nan", SharedValue(ValueType::NaN));
  tree->SetKeyValue(std::string("z\0z", 3), SharedValue(ValueType::Null));
  std::string want = BsonDoc(
      "10 6900 ffffffff"
      "12 62696700 0000008000000000"
      "02 7300 02000000 7800"
      "03 6f00 1400000004 6100 0c000000 08 3000 01 0a 3100 00 00"
      "01 6600 000000000000f83f"
      "09 7400 ffffffffffffffff"
      "05 6200 02000000 00 6162"
      "05 7800 02000000 00 0901"
      "07 6f696400 73686f727400000000000000"
      "01 6e616e00 000000000000f87f"
      "0a 7a00");
  EXPECT_EQ(ToHex(BsonWrite(tree.get())), ToHex(want));
  // Roots of other kinds: an Array as a document named by indexes, a scalar as its value.
  EXPECT_EQ(ToHex(BsonWrite(ReadJson(R"(["a",2])").get())),
            ToHex(BsonDoc("02 3000 02000000 6100 10 3100 02000000")));
  EXPECT_EQ(ToHex(BsonWrite(ReadJson(R"("ab")").get())), "03000000616200");
  EXPECT_EQ(ToHex(BsonWrite(SharedValue(ValueType::Null))), "");
}

TEST(Bson, ArraysAndRepeatedNames) {
  ValueRef n;
  // Array indexes: in order, reusing an index inside the array, appending past its end.
  ASSERT_EQ(BsonRead(BsonDoc("04 6100 " +
                             ToHex(BsonDoc("10 3000 01000000 10 3000 02000000 10 3900 03000000"))),
                     n),
            "");
  EXPECT_EQ(CompactJson(n.get()), R"({"a":[2,3]})");
  EXPECT_EQ(BsonRead(BsonDoc("04 6100 0c000000 10 7800 01000000 00"), n),
            "invalidate bson Array index");
  EXPECT_EQ(BsonRead(BsonDoc("04 6100 0d000000 10 2d3100 01000000 00"), n),
            "invalidate bson Array index");
  // A repeated name reuses its pair.
  ASSERT_EQ(BsonRead(BsonDoc("10 6100 01000000 10 6200 02000000 10 6100 03000000"), n), "");
  EXPECT_EQ(CompactJson(n.get()), R"({"a":3,"b":2})");
  // An empty embedded document; a declared length of 4 at the root empties the node.
  ASSERT_EQ(BsonRead(BsonDoc("03 6100 0500000000"), n), "");
  EXPECT_EQ(CompactJson(n.get()), R"({"a":{}})");
  ValueRef root = ReadJson(R"({"old":1})");
  ASSERT_EQ(root->LoadFromBson(Hex("0400000000"), false), nullptr);
  EXPECT_EQ(CompactJson(root.get()), "{}");
  ASSERT_EQ(root->LoadFromBson("", false), nullptr);
  // Bytes after the declared length are ignored.
  ASSERT_EQ(BsonRead(BsonDoc("10 6100 01000000") + "garbage", n), "");
  EXPECT_EQ(CompactJson(n.get()), R"({"a":1})");
  // Regular expression, code and code with scope become nulls; their data is skipped.
  ASSERT_EQ(BsonRead(BsonDoc("0b 7200 616200 6900"
                             "0d 6300 02000000 6600"
                             "0f 7300 0f000000 02000000 7800 0500000000"
                             "10 6100 01000000"),
                     n),
            "");
  EXPECT_EQ(CompactJson(n.get()), R"({"r":null,"c":null,"s":null,"a":1})");
}

TEST(Bson, RoundTrips) {
  const char* docs[] = {
      R"({"a":1,"b":[true,false,null,-1,1.25,"text",[[]],{}],"c":{"d":{"e":[]}},"f":""})",
      R"({"n":[1,-129,70000,-70000,5000000000,-5000000000,"é中"]})",
  };
  for (bool pool : {false, true}) {
    for (const char* doc : docs) {
      std::string bytes = BsonWrite(ReadJson(doc).get());
      ValueRef back = pool ? NewCacheValue(ValueType::Object) : NewValue(ValueType::Object);
      ASSERT_EQ(back->LoadFromBson(bytes, true), nullptr);
      EXPECT_EQ(CompactJson(back.get()), doc);
      EXPECT_EQ(BsonWrite(back.get()), bytes);
    }
  }
}

TEST(Bson, TextsOutliveTheInput) {
  for (bool share : {false, true}) {
    std::string input = BsonDoc("02 6b00 04000000 61626300 05 6200 02000000 04 0102");
    ValueRef root = NewCacheValue(ValueType::Object);
    ASSERT_EQ(root->LoadFromBson(input, share), nullptr);
    input.assign(input.size(), 'z');
    EXPECT_EQ(root->StringByName("k", ""), "abc");
    EXPECT_EQ(ToHex(root->ValueByName("b")->Binary()), "0102");
  }
}

TEST(Bson, ErrorsOfTruncatedOrLyingDocuments) {
  std::string deep;
  for (int i = 0; i < 600; i++)
    deep = "03 6100 " + ToHex(BsonDoc(deep));
  struct Case {
    std::string bytes;
    const char* err;
  } cases[] = {
      {Hex("05000000"), "BSONDocument size invalidate"},
      {Hex("0600000000"), "BSONDocument size invalidate"},
      {Hex("ffffffff00"), "BSONDocument size invalidate"},
      {BsonDoc("03 6100 ff000000"), "BSONDocument size invalidate"},
      {BsonDoc("04 6100 01"), "BSONDocument size invalidate"},
      {BsonDoc("03 6100 01000000"), "BSONDocument size invalidate"},
      {Hex("0700000010 6162"), "invalidate bson format"},       // name without its zero byte
      {BsonDoc("02 6100 00000000"), "invalidate bson format"},  // string length 0
      {BsonDoc("02 6100 ff000000 6100"), "invalidate bson format"},
      {BsonDoc("05 6100 ffffff7f 00"), "invalidate bson format"},
      {BsonDoc("05 6100 08000000 02 ff000000 61626364"), "invalidate bson format"},
      {BsonDoc("01 6100 0000"), "invalidate bson format"},
      {BsonDoc("12 6100 000000"), "invalidate bson format"},
      {BsonDoc("07 6100 0102"), "invalidate bson format"},
      {BsonDoc("0b 6100 6162"), "invalidate bson format"},
      {BsonDoc("0f 6100 ff000000"), "invalidate bson format"},
      {BsonDoc("14 6100 00"), "invalidate bson format"},  // a type without a known size
      {BsonDoc(deep), "BSONDocument nested too deep"},
  };
  for (const Case& c : cases) {
    ValueRef n;
    EXPECT_EQ(BsonRead(c.bytes, n), c.err) << ToHex(c.bytes);
    ValueRef plain = NewValue(ValueType::Object);
    EXPECT_EQ(ostrel::ErrText(plain->LoadFromBson(c.bytes, false)), c.err) << ToHex(c.bytes);
  }
  // The elements read before the error stay.
  ValueRef n;
  ASSERT_EQ(BsonRead(BsonDoc("10 6100 01000000 02 6200 00000000"), n), "invalidate bson format");
  EXPECT_EQ(n->IntByName("a", 0), 1);
}

}  // namespace
}  // namespace lumic
