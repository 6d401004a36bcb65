// BSON against an independent implementation (Debian's libbson): documents it builds read into
// our tree and are written back byte for byte; documents we write are the ones it builds from
// the same tree, and its canonical extended JSON shows ObjectId, Decimal128, timestamps,
// dates and binary subtypes as they were.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <memory>

#include "lumic/codec_oracle_util.h"
#include "lumic/codec_test_util.h"
#include "lumic/json_test_util.h"
#include "lumic/value.h"

namespace lumic {
namespace {

using namespace testing_util;

std::string LibbsonBytes(const bson_t* b) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
}

std::string LibbsonJson(std::string_view bytes) {
  bson_t b;
  if (!bson_init_static(&b, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {
    return "<not a document>";
  }
  std::size_t off = 0;
  if (!bson_validate(&b, BSON_VALIDATE_NONE, &off))
    return "<invalid at " + std::to_string(off) + ">";
  char* json = bson_as_canonical_extended_json(&b, nullptr);
  std::string out = json ? json : "<no json>";
  bson_free(json);
  return out;
}

std::string BsonBytesOf(const NuboValue& n) {
  std::string out;
  n.ToBson(out);
  return out;
}

// libbson builds the document of a tree, by the same mapping of kinds to element types.
void LibbsonAppendTree(bson_t* doc, const NuboValue& n);

void LibbsonAppendElement(bson_t* doc, std::string_view key, const NuboValue* v) {
  const char* k = key.data();
  int klen = static_cast<int>(key.size());
  if (v == nullptr) {
    bson_append_null(doc, k, klen);
    return;
  }
  std::string_view text = v->Text();
  switch (v->Type()) {
    case ValueType::Object:
    case ValueType::Array: {
      bson_t child;
      if (v->Type() == ValueType::Object) {
        bson_append_document_begin(doc, k, klen, &child);
        LibbsonAppendTree(&child, *v);
        bson_append_document_end(doc, &child);
      } else {
        bson_append_array_begin(doc, k, klen, &child);
        LibbsonAppendTree(&child, *v);
        bson_append_array_end(doc, &child);
      }
      break;
    }
    case ValueType::String:
      bson_append_utf8(doc, k, klen, text.data(), static_cast<int>(text.size()));
      break;
    case ValueType::Int:
      if (v->ExtType() == 17) {
        auto raw = static_cast<std::uint64_t>(v->IntSlot());
        bson_append_timestamp(doc, k, klen, static_cast<std::uint32_t>(raw >> 32),
                              static_cast<std::uint32_t>(raw));
      } else if (v->IntSlot() >= INT32_MIN && v->IntSlot() <= INT32_MAX) {
        bson_append_int32(doc, k, klen, static_cast<std::int32_t>(v->IntSlot()));
      } else {
        bson_append_int64(doc, k, klen, v->IntSlot());
      }
      break;
    case ValueType::Double:
      bson_append_double(doc, k, klen, v->DoubleSlot());
      break;
    case ValueType::DateTime:
      bson_append_date_time(doc, k, klen, v->IntSlot() / 1000000);
      break;
    case ValueType::Binary:
      bson_append_binary(doc, k, klen, BSON_SUBTYPE_BINARY,
                         reinterpret_cast<const std::uint8_t*>(text.data()),
                         static_cast<std::uint32_t>(text.size()));
      break;
    case ValueType::Ext:
      bson_append_binary(doc, k, klen, static_cast<bson_subtype_t>(text[0]),
                         reinterpret_cast<const std::uint8_t*>(text.data() + 1),
                         static_cast<std::uint32_t>(text.size() - 1));
      break;
    case ValueType::True:
    case ValueType::False:
      bson_append_bool(doc, k, klen, v->Type() == ValueType::True);
      break;
    default:
      bson_append_null(doc, k, klen);
  }
}

void LibbsonAppendTree(bson_t* doc, const NuboValue& n) {
  if (n.Type() == ValueType::Object) {
    for (const strkv& kv : n.Pairs().strkvs())
      LibbsonAppendElement(doc, kv.K.view(), kv.V);
  } else {
    auto elems = n.Elements();
    for (std::size_t i = 0; i < elems.size(); i++)
      LibbsonAppendElement(doc, std::to_string(i), elems[i]);
  }
}

TEST(BsonOracle, OurDocumentsAreLibbsonsDocuments) {
  for (int i = 0; i < 300; i++) {
    ValueRef tree = RandomTree(static_cast<std::uint64_t>(i) + 1000, true).Document();
    bson_t* doc = bson_new();
    LibbsonAppendTree(doc, *tree);
    std::string theirs = LibbsonBytes(doc);
    bson_destroy(doc);
    std::string ours = BsonBytesOf(*tree);
    ASSERT_EQ(ToHex(ours), ToHex(theirs)) << "seed " << i;
    // And its documents read as the same tree.
    ValueRef back = NewCacheValue(ValueType::Object);
    ASSERT_EQ(back->LoadFromBson(theirs, false), nullptr);
    EXPECT_EQ(CompactJson(back.get()), CompactJson(tree.get())) << "seed " << i;
  }
}

TEST(BsonOracle, SpecialTypesRoundTrip) {
  bson_t* doc = bson_new();
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  BSON_APPEND_OID(doc, "oid", &oid);
  bson_decimal128_t dec;
  bson_decimal128_from_string("-12.345E+6", &dec);
  BSON_APPEND_DECIMAL128(doc, "dec", &dec);
  BSON_APPEND_TIMESTAMP(doc, "ts", 1700000000, 42);
  BSON_APPEND_DATE_TIME(doc, "dt", -1500);
  const std::uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  BSON_APPEND_BINARY(doc, "uuid", BSON_SUBTYPE_UUID, uuid, 16);
  BSON_APPEND_BINARY(doc, "user", BSON_SUBTYPE_USER, uuid, 3);
  BSON_APPEND_BINARY(doc, "plain", BSON_SUBTYPE_BINARY, uuid, 2);
  BSON_APPEND_INT32(doc, "i32", -1);
  BSON_APPEND_INT64(doc, "i64", 2147483648LL);
  BSON_APPEND_DOUBLE(doc, "d", 0.1);
  BSON_APPEND_UTF8(doc, "s", "é中");
  BSON_APPEND_BOOL(doc, "b", true);
  BSON_APPEND_NULL(doc, "n");
  BSON_APPEND_MAXKEY(doc, "max");
  std::string theirs = LibbsonBytes(doc);
  std::string their_json = LibbsonJson(theirs);
  bson_destroy(doc);

  ValueRef tree = NewCacheValue(ValueType::Object);
  ASSERT_EQ(tree->LoadFromBson(theirs, true), nullptr);
  EXPECT_EQ(tree->ValueByName("oid")->ExtType(), 7);
  EXPECT_EQ(tree->ValueByName("dec")->ExtType(), 19);
  EXPECT_EQ(tree->ValueByName("ts")->ExtType(), 17);
  EXPECT_EQ(tree->ValueByName("dt")->IntSlot(), -1500000000);
  EXPECT_EQ(tree->ValueByName("uuid")->BinExtType(), 4);
  std::string ours = BsonBytesOf(*tree);
  std::string our_json = LibbsonJson(ours);
  // Max key has no node kind of its own: it comes back as null; all else is unchanged.
  std::string want = their_json;
  want.replace(want.find("{ \"$maxKey\" : 1 }"), 17, "null");
  EXPECT_EQ(our_json, want);
  EXPECT_NE(our_json.find(R"("$oid" : "0123456789abcdef01234567")"), std::string::npos);
  EXPECT_NE(our_json.find(R"("$numberDecimal" : "-1.2345E+7")"), std::string::npos);
  EXPECT_NE(our_json.find(R"("$timestamp" : { "t" : 1700000000, "i" : 42 })"), std::string::npos);
  EXPECT_NE(our_json.find(R"("$date" : { "$numberLong" : "-1500" })"), std::string::npos);
  EXPECT_NE(our_json.find(R"("subType" : "04")"), std::string::npos);
  EXPECT_NE(our_json.find(R"("subType" : "80")"), std::string::npos);
  EXPECT_NE(our_json.find(R"("$numberLong" : "2147483648")"), std::string::npos);
}

}  // namespace
}  // namespace lumic
