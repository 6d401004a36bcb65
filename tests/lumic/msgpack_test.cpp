// The MessagePack reader and writer: smallest forms, headers, extensions and timestamps,
// reading into the root, repeated keys, errors of truncated or lying input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "lumic/codec_test_util.h"
#include "lumic/json_test_util.h"
#include "lumic/msgpack.h"
#include "lumic/value.h"

namespace lumic {
namespace {

using testing_util::BytesNode;
using testing_util::CompactJson;
using testing_util::Hex;
using testing_util::ReadJson;
using testing_util::TimeNode;
using testing_util::ToHex;

std::string PackHex(const NuboValue* n) {
  std::string out;
  n->ToMsgPack(out);
  return ToHex(out);
}

// Reads bytes into a fresh cache root; the error text, empty for none.
std::string UnpackInto(std::string_view bytes, ValueRef& into) {
  into = NewCacheValue(ValueType::Object);
  return ostrel::ErrText(into->LoadFromMsgPack(bytes, false));
}

TEST(MsgPack, IntegersTakeTheSmallestForm) {
  struct Case {
    std::int64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc80"},
      {255, "ccff"},
      {256, "cd0100"},
      {65535, "cdffff"},
      {65536, "ce00010000"},
      {4294967295, "ceffffffff"},
      {4294967296, "cf0000000100000000"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0df"},
      {-128, "d080"},
      {-129, "d1ff7f"},
      {-32768, "d18000"},
      {-32769, "d2ffff7fff"},
      {INT32_MIN, "d280000000"},
      {std::int64_t{INT32_MIN} - 1, "d3ffffffff7fffffff"},
      {INT64_MIN, "d38000000000000000"},
  };
  for (const Case& c : cases) {
    ValueRef n = NewValue(ValueType::Int);
    n->SetInt(c.v);
    EXPECT_EQ(PackHex(n.get()), c.hex) << c.v;
    ValueRef back;
    ASSERT_EQ(UnpackInto(Hex(c.hex), back), "");
    EXPECT_EQ(back->Type(), ValueType::Int);
    EXPECT_EQ(back->IntSlot(), c.v) << c.hex;
  }
  ValueRef back;
  ASSERT_EQ(UnpackInto(Hex("cfffffffffffffffff"), back), "");  // uint 64 keeps its bits
  EXPECT_EQ(back->IntSlot(), -1);
  ASSERT_EQ(UnpackInto(Hex("cd8000"), back), "");
  EXPECT_EQ(back->IntSlot(), 32768);
  ASSERT_EQ(UnpackInto(Hex("d1 8000"), back), "");
  EXPECT_EQ(back->IntSlot(), -32768);
}

TEST(MsgPack, HeadersByLength) {
  auto header = [](ValueType kind, std::size_t n) {
    ValueRef v = NewValue(kind);
    if (kind == ValueType::String || kind == ValueType::Binary) {
      v->PutTextCopy(std::string(n, 'x'));
    } else {
      for (std::size_t i = 0; i < n; i++) {
        if (kind == ValueType::Array) v->SetIndexInt(-1, 1);
        if (kind == ValueType::Object) v->SetKeyInt(std::to_string(i), 1);
      }
    }
    return PackHex(v.get()).substr(0, 10);
  };
  EXPECT_EQ(header(ValueType::String, 31).substr(0, 2), "bf");
  EXPECT_EQ(header(ValueType::String, 32).substr(0, 4), "d920");
  EXPECT_EQ(header(ValueType::String, 256).substr(0, 6), "da0100");
  EXPECT_EQ(header(ValueType::String, 65536).substr(0, 10), "db00010000");
  EXPECT_EQ(header(ValueType::Binary, 0).substr(0, 4), "c400");
  EXPECT_EQ(header(ValueType::Binary, 256).substr(0, 6), "c50100");
  EXPECT_EQ(header(ValueType::Array, 15).substr(0, 2), "9f");
  EXPECT_EQ(header(ValueType::Array, 16).substr(0, 6), "dc0010");
  EXPECT_EQ(header(ValueType::Array, 65536).substr(0, 10), "dd00010000");
  EXPECT_EQ(header(ValueType::Object, 15).substr(0, 2), "8f");
  EXPECT_EQ(header(ValueType::Object, 16).substr(0, 6), "de0010");
}

TEST(MsgPack, ScalarsAndTheirKinds) {
  ValueRef n;
  ASSERT_EQ(UnpackInto(Hex("ca3fc00000"), n), "");
  EXPECT_EQ(n->Type(), ValueType::Float);
  EXPECT_EQ(n->FloatSlot(), 1.5f);
  EXPECT_EQ(PackHex(n.get()), "ca3fc00000");
  ASSERT_EQ(UnpackInto(Hex("cb3ff8000000000000"), n), "");
  EXPECT_EQ(n->Type(), ValueType::Double);
  EXPECT_EQ(n->DoubleSlot(), 1.5);
  // nil, true and false: the root becomes that kind itself, children are the shared nodes.
  ASSERT_EQ(UnpackInto(Hex("c3"), n), "");
  EXPECT_EQ(n->Type(), ValueType::True);
  EXPECT_FALSE(n->ReadOnly());
  ASSERT_EQ(UnpackInto(Hex("93c0c2c3"), n), "");
  EXPECT_EQ(n->ValueByIndex(0), SharedValue(ValueType::Null));
  EXPECT_EQ(n->ValueByIndex(1), SharedValue(ValueType::False));
  EXPECT_EQ(n->ValueByIndex(2), SharedValue(ValueType::True));
  EXPECT_EQ(PackHex(n.get()), "93c0c2c3");
  // NaN and Inf have no form of their own: the float 64 values.
  EXPECT_EQ(PackHex(SharedValue(ValueType::NaN)), "cb7ff8000000000000");
  EXPECT_EQ(PackHex(SharedValue(ValueType::Inf)), "cb7ff0000000000000");
  // A RawString is written unescaped.
  ValueRef raw = BytesNode(ValueType::RawString, "a\\nb");
  EXPECT_EQ(PackHex(raw.get()), "a3610a62");
}

TEST(MsgPack, ExtensionsByDataLength) {
  struct Case {
    std::string bytes;  // type byte, then data
    const char* hex;
  } cases[] = {
      {Hex("05 01020304"), "d605 01020304"},
      {Hex("05 010203"), "c70305 010203"},
      {Hex("05 01"), "d405 01"},
      {Hex("05 0102"), "d505 0102"},
      {Hex("05") + std::string(8, 'a'), "d705 6161616161616161"},
      {Hex("05") + std::string(16, 'a'), "d805 61616161616161616161616161616161"},
      {Hex("05"), "c70005"},
      // type -1 with 4 or 8 bytes would read back as a timestamp from a fixext
      {Hex("ff 01020304"), "c704ff 01020304"},
      {Hex("ff 01"), "d4ff 01"},
      {"", "c70000"},
  };
  for (const Case& c : cases) {
    ValueRef n = BytesNode(ValueType::Ext, c.bytes);
    std::string want = ToHex(Hex(c.hex));
    EXPECT_EQ(PackHex(n.get()), want);
    ValueRef back;
    ASSERT_EQ(UnpackInto(Hex(want), back), "");
    EXPECT_EQ(back->Type(), ValueType::Ext);
    EXPECT_EQ(ToHex(back->Text()), ToHex(c.bytes.empty() ? Hex("00") : c.bytes));
  }
  ValueRef big = BytesNode(ValueType::Ext, Hex("07") + std::string(256, 'a'));
  EXPECT_EQ(PackHex(big.get()).substr(0, 8), "c8010007");
}

TEST(MsgPack, TimestampsOfEachWidth) {
  struct Case {
    std::int64_t nanos;
    const char* hex;
  } cases[] = {
      {1600000000LL * 1000000000, "d6ff 5f5e1000"},              // whole second: 32
      {1600000000LL * 1000000000 + 5, "d7ff 000000145f5e1000"},  // fraction: 64
      {-1500000000, "c70cff 1dcd6500 fffffffffffffffe"},         // before 1970: 96
  };
  for (const Case& c : cases) {
    std::string want = ToHex(Hex(c.hex));
    ValueRef t = TimeNode(c.nanos);
    EXPECT_EQ(PackHex(t.get()), want) << c.nanos;
    ValueRef back;
    ASSERT_EQ(UnpackInto(Hex(want), back), "");
    EXPECT_EQ(back->Type(), ValueType::DateTime);
    EXPECT_EQ(back->IntSlot(), c.nanos);
  }
  // A nanosecond field of a second or more is carried into the seconds.
  ValueRef back;
  ASSERT_EQ(UnpackInto(Hex("c70cff 3b9aca05 0000000000000001"), back), "");
  EXPECT_EQ(back->IntSlot(), 2000000005);
  // Seconds beyond the 64-bit nanosecond range keep their instant (and are written back as
  // they came); only the nanosecond count saturates.
  for (const char* hex : {"c70cff 3b9ac9ff 7fffffffffffffff", "d7ff 00000003ffffffff",
                          "c70cff 00000000 c000000000000000", "c70cff 0000007b 8000000000000000"}) {
    ASSERT_EQ(UnpackInto(Hex(hex), back), "") << hex;
    EXPECT_EQ(back->Type(), ValueType::DateTime) << hex;
    EXPECT_EQ(PackHex(back.get()), ToHex(Hex(hex))) << hex;
  }
  ASSERT_EQ(UnpackInto(Hex("d7ff 00000003ffffffff"), back), "");  // 2514-05-30 01:53:03
  EXPECT_EQ(back->GoTime().UTC().Format("2006-01-02 15:04:05"), "2514-05-30 01:53:03");
  EXPECT_EQ(back->Int(), INT64_MAX);
  // Only the three timestamp codes carry a time; an ext 8 of type -1 but not 12 bytes stays
  // an extension, and so does a fixext 1 of type -1.
  ASSERT_EQ(UnpackInto(Hex("c704ff 00000001"), back), "");
  EXPECT_EQ(back->Type(), ValueType::Ext);
  ASSERT_EQ(UnpackInto(Hex("d4ff 01"), back), "");
  EXPECT_EQ(back->Type(), ValueType::Ext);
}

TEST(MsgPack, MapsAndArrays) {
  ValueRef n;
  // A repeated key keeps one pair, at the first place, holding the second value.
  ASSERT_EQ(UnpackInto(Hex("83 a161 01 a162 02 a161 03"), n), "");
  EXPECT_EQ(CompactJson(n.get()), R"({"a":3,"b":2})");
  // After the first key a bin key is taken too.
  ASSERT_EQ(UnpackInto(Hex("82 a161 01 c40162 02"), n), "");
  EXPECT_EQ(CompactJson(n.get()), R"({"a":1,"b":2})");
  // Many keys, repeated: still one pair per key (hashed past a few pairs).
  std::string many = Hex("de0064");
  for (int i = 0; i < 100; i++) {
    many += Hex("a2") + std::to_string(10 + i % 50);
    many += static_cast<char>(i);
  }
  ASSERT_EQ(UnpackInto(many, n), "");
  EXPECT_EQ(n->Count(), 50);
  EXPECT_EQ(n->IntByName("10", -1), 50);
  ASSERT_EQ(UnpackInto(Hex("80"), n), "");
  EXPECT_EQ(n->Type(), ValueType::Object);
  EXPECT_EQ(n->Count(), 0);
  ASSERT_EQ(UnpackInto(Hex("92 90 80"), n), "");
  EXPECT_EQ(CompactJson(n.get()), "[[],{}]");
}

TEST(MsgPack, ReadingIntoTheRoot) {
  ValueRef root = ReadJson(R"({"x":1})");
  ASSERT_EQ(root->LoadFromMsgPack(Hex("a3616263 c0 ff"), false), nullptr);  // trailing bytes
  EXPECT_EQ(root->Type(), ValueType::String);
  EXPECT_EQ(root->Text(), "abc");
  // Empty input and an empty map or array leave the root emptied, with its kind.
  root = ReadJson("[1,2]");
  ASSERT_EQ(root->LoadFromMsgPack("", false), nullptr);
  EXPECT_EQ(CompactJson(root.get()), "[]");
  root = ReadJson(R"({"a":1})");
  ASSERT_EQ(root->LoadFromMsgPack(Hex("90"), false), nullptr);
  EXPECT_EQ(CompactJson(root.get()), "{}");
  // A map into an Array root takes decimal keys as indexes.
  root = ReadJson("[]");
  ASSERT_EQ(root->LoadFromMsgPack(Hex("82 a130 01 a130 02"), false), nullptr);
  EXPECT_EQ(CompactJson(root.get()), "[2]");
  // A node of this tree may be the input.
  root = ReadJson(R"({"a":"x"})");
  std::string bytes;
  ReadJson(R"({"b":"yy","c":[1,2]})")->ToMsgPack(bytes);
  root->SetKeyString("a", bytes);
  std::string_view own = root->ValueByName("a")->Text();
  ASSERT_EQ(root->LoadFromMsgPack(own, false), nullptr);
  EXPECT_EQ(CompactJson(root.get()), R"({"b":"yy","c":[1,2]})");
}

TEST(MsgPack, RoundTripThroughJsonTrees) {
  const char* docs[] = {
      R"({"a":1,"b":[true,false,null,-1,1.25,"text"],"c":{"d":{"e":[]}},"f":""})",
      R"([1,-129,70000,-70000,5000000000,-5000000000,"é中"])",
  };
  for (bool pool : {false, true}) {
    for (const char* doc : docs) {
      std::string bytes;
      ReadJson(doc)->ToMsgPack(bytes);
      ValueRef back = pool ? NewCacheValue(ValueType::Object) : NewValue(ValueType::Object);
      ASSERT_EQ(back->LoadFromMsgPack(bytes, true), nullptr);
      EXPECT_EQ(CompactJson(back.get()), doc);
    }
  }
  ValueRef tree = ReadJson(R"({"t":0,"b":0,"e":0})");
  tree->SetKeyValue("t", TimeNode(-1).get());
  tree->SetKeyValue("b", BytesNode(ValueType::Binary, Hex("00ff")).get());
  tree->SetKeyValue("e", BytesNode(ValueType::Ext, Hex("09 0102")).get());
  std::string bytes;
  tree->ToMsgPack(bytes);
  ValueRef back;
  ASSERT_EQ(UnpackInto(bytes, back), "");
  EXPECT_EQ(back->ValueByName("t")->IntSlot(), -1);
  EXPECT_EQ(ToHex(back->ValueByName("b")->Binary()), "00ff");
  EXPECT_EQ(back->ValueByName("e")->BinExtType(), 9);
  EXPECT_EQ(ToHex(back->ValueByName("e")->Binary()), "0102");
}

// The tree never refers to the caller's input, with or without the share flag.
TEST(MsgPack, TextsOutliveTheInput) {
  for (bool share : {false, true}) {
    for (bool pool : {false, true}) {
      std::string input = Hex("82 a16b a3616263 a162 c403010203");
      ValueRef root = pool ? NewCacheValue(ValueType::Object) : NewValue(ValueType::Object);
      ASSERT_EQ(root->LoadFromMsgPack(input, share), nullptr);
      input.assign(input.size(), 'z');
      EXPECT_EQ(root->StringByName("k", ""), "abc");
      EXPECT_EQ(ToHex(root->ValueByName("b")->Binary()), "010203");
    }
  }
}

TEST(MsgPack, ErrorsOfTruncatedOrLyingInput) {
  struct Case {
    const char* hex;
    const char* err;
  } cases[] = {
      {"c1", "msgpack: invalidate msgpack code"},
      {"91", "msgpack: readCode Error"},
      {"81", "msgpack: readCode Error"},
      {"92 01", "msgpack: readCode Error"},
      {"cd00", "msgpack: parse integer error"},
      {"cb 0000", "msgpack: parse integer error"},
      {"dc00", "msgpack: parse integer error"},
      {"c5 00", "msgpack: parse integer error"},
      {"c8 00", "msgpack: parse integer error"},
      {"de00", "msgpack: parse Object length Error"},
      {"da00", "msgpack: parse Object length Error"},
      {"82 a161 01", "msgpack: parse Object length Error"},
      {"82 a161 01 05 01", "msgpack: parse Object length Error"},
      {"81 d9", "msgpack: parse Object length Error"},
      {"81 01 01", "currently only string can be a map key"},
      {"a5 6162", "msgpack: string data truncated,totalen=5,realLen=2"},
      {"dbffffffff 61", "msgpack: string data truncated,totalen=4294967295,realLen=1"},
      {"c405 61", "msgpack: binay data truncated,totalen=5,realLen=1"},
      {"c6ffffffff", "msgpack: binay data truncated,totalen=4294967295,realLen=0"},
      {"d605 01", "msgpack: binay data truncated,totalen=5,realLen=2"},
      {"c9ffffffff 05", "msgpack: binay data truncated,totalen=4294967296,realLen=1"},
      {"ddffffffff c0", "msgpack: readCode Error"},
      {"dfffffffff a161 c0", "msgpack: parse Object length Error"},
  };
  for (const Case& c : cases) {
    ValueRef n;
    EXPECT_EQ(UnpackInto(Hex(c.hex), n), c.err) << c.hex;
    ValueRef plain = NewValue(ValueType::Object);
    EXPECT_EQ(ostrel::ErrText(plain->LoadFromMsgPack(Hex(c.hex), false)), c.err) << c.hex;
  }
  // Nesting deeper than any document the system writes.
  ValueRef n;
  EXPECT_EQ(UnpackInto(std::string(600, '\x91') + '\x01', n), "msgpack: exceeded max depth");
  EXPECT_EQ(UnpackInto(std::string(100, '\x91') + '\x01', n), "");
  // The root keeps the pairs read before the error; the map that failed is not attached.
  ASSERT_EQ(UnpackInto(Hex("83 a161 01 a162 81a17801 a163 81a178 c1"), n),
            "msgpack: invalidate msgpack code");
  EXPECT_EQ(CompactJson(n.get()), R"({"a":1,"b":{"x":1}})");
}

TEST(MsgPack, CodePredicates) {
  EXPECT_TRUE(MsgPackCode{0x7F}.IsFixedNum());
  EXPECT_TRUE(MsgPackCode{0xE0}.IsFixedNum());
  EXPECT_FALSE(MsgPackCode{0x80}.IsFixedNum());
  EXPECT_TRUE(MsgPackCode{0xD3}.IsInt());
  EXPECT_FALSE(MsgPackCode{0xD4}.IsInt());
  EXPECT_TRUE(MsgPackCode{0xDB}.IsStr());
  EXPECT_FALSE(MsgPackCode{0xDB}.IsFixedStr());
  EXPECT_TRUE(MsgPackCode{0xC6}.IsBin());
  EXPECT_TRUE(MsgPackCode{0xDD}.IsArray());
  EXPECT_TRUE(MsgPackCode{0xDF}.IsMap());
  EXPECT_TRUE(MsgPackCode{0xD8}.IsExt());
  EXPECT_FALSE(MsgPackCode{0xCA}.IsExt());
  const MsgPackCode* p = new MsgPackCode{0xC7};
  EXPECT_TRUE(p->IsTime(0xFF));
  EXPECT_FALSE(p->IsTime(0x05));
  EXPECT_FALSE(MsgPackCode{0xD4}.IsTime(0xFF));
  delete p;
}

}  // namespace
}  // namespace lumic
