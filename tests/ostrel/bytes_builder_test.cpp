// The byte buffer: growth, appends, edits, endian integers, bit fields, hex, Base64 and
// CRC-24Q, against known values.
#include "ostrel/bytes_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <type_traits>

#include "ostrel/crc24q.h"
#include "ostrel/panic.h"
#include "ostrel/unicode.h"
#include "testutil/files.h"

namespace ostrel {
namespace {

// A builder copied by value would silently split one buffer into two.
static_assert(!std::is_copy_constructible_v<BytesBuilder>);
static_assert(!std::is_copy_assignable_v<BytesBuilder>);
static_assert(std::is_nothrow_move_constructible_v<BytesBuilder>);

std::string BuilderHex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto c : b)
    s += Sprintf("%02X", c);
  return s;
}

std::string BuilderPanicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Panic& p) {
    return p.Message();
  }
  return "no panic";
}

BytesBuilder BuilderOf(std::string_view s) {
  BytesBuilder b;
  b.AppendStr(s);
  return b;
}

TEST(BytesBuilder, EmptyBuilder) {
  BytesBuilder b = NewBytesBuilder();
  EXPECT_EQ(b.Len(), 0);
  EXPECT_EQ(b.Cap(), 0);
  EXPECT_EQ(b.String(), "");
  EXPECT_EQ(b.HexString(" "), "");
  EXPECT_EQ(b.StatusString(), "0/0");
  EXPECT_EQ(b.Base64String(), "");
}

TEST(BytesBuilder, GrowArithmetic) {
  BytesBuilder b;
  EXPECT_EQ(BuilderPanicText([&] { b.Grow(-1); }), "utils.BytesBuilder.Grow: negative count");
  b.Grow(10);
  EXPECT_EQ(b.Cap(), 10);
  b.Reset();
  b.Grow(8);
  b.AppendStr("abcdef");  // length 6, capacity 8
  b.Grow(2);              // fits: unchanged
  EXPECT_EQ(b.Cap(), 8);
  b.Grow(5);
  EXPECT_EQ(b.Cap(), 21);
  EXPECT_EQ(b.String(), "abcdef");
  EXPECT_EQ(b.StatusString(), "6/21");

  // WriteRune beyond ASCII grows to 2 x capacity + 4 when fewer than 4 bytes are free.
  BytesBuilder r;
  r.Grow(3);
  r.AppendStr("ab");
  EXPECT_EQ(r.WriteRune(0xE9), 2);
  EXPECT_EQ(r.Cap(), 10);
}

TEST(BytesBuilder, Appends) {
  struct Case {
    std::function<void(BytesBuilder&)> fill;
    std::string want;
  };
  std::vector<Case> cases = {
      {[](BytesBuilder& b) { b.AppendLine("x"); }, "x\r\n"},
      {[](BytesBuilder& b) { b.AppendIfNotEmpty(","); }, ""},
      {[](BytesBuilder& b) { b.AppendStr("a").AppendIfNotEmpty(","); }, "a,"},
      {[](BytesBuilder& b) { b.AppendStrsWithSpliter(",", "a", "b", "c"); }, "a,b,c"},
      {[](BytesBuilder& b) { b.AppendStrsWithSpliter(","); }, ""},
      {[](BytesBuilder& b) { b.AppendStrs("a", std::string("b"), std::string_view("c")); }, "abc"},
      {[](BytesBuilder& b) { b.AppendFixedStrWithZeroByte("abc", 5); }, std::string("abc\0\0", 5)},
      {[](BytesBuilder& b) { b.AppendFixedStrWithZeroByte("abcdef", 3); }, "abc"},
      {[](BytesBuilder& b) { b.AppendRinexV(1.5, 3, 14, false); }, "         1.500"},
      {[](BytesBuilder& b) { b.AppendRinexV(0, 3, 14, true); }, std::string(14, ' ')},
      {[](BytesBuilder& b) { b.AppendRinexV(-0.0, 3, 14, true); }, std::string(14, ' ')},
      {[](BytesBuilder& b) { b.AppendRinexV(0, 3, 14, false); }, "         0.000"},
      {[](BytesBuilder& b) { b.AppendRinexV(123456.789, 3, 5, false); }, "123456.789"},
      {[](BytesBuilder& b) { b.Appendf("%d-%s", 7, "x").Appendf("%%"); }, "7-x%"},
      {[](BytesBuilder& b) { b.AppendFixedStr("abcdef", 4, " "); }, "abcdef"},
      {[](BytesBuilder& b) { b.AppendFixedStr("ab", 5, ""); }, "ab   "},
      {[](BytesBuilder& b) { b.AppendStrSuffixForWidth("abcdef", 4, " "); }, "abcd"},
      {[](BytesBuilder& b) { b.AppendStrSuffixForWidth("ab", 5, "xy"); }, "abxyx"},
      {[](BytesBuilder& b) { b.AppendStrSuffixForWidth("\xC3\xA9", 1, " "); }, "\xC3"},
      {[](BytesBuilder& b) { b.AppendStrPrefixForWidth("7", 3, "0"); }, "007"},
      {[](BytesBuilder& b) { b.Appendf_PrefixFixed(6, "*", "%d.%d", 3, 25); }, "**3.25"},
      {[](BytesBuilder& b) { EXPECT_EQ(b.WriteWithHexStr("01 0a\r\nFF", 0), 3); }, "\x01\x0A\xFF"},
      {[](BytesBuilder& b) { EXPECT_EQ(b.WriteWithHexStr("010203", 2), 2); }, "\x01\x02"},
      {[](BytesBuilder& b) { EXPECT_EQ(b.WriteWithHexStr("01zz02", 0), 1); }, "\x01"},
      {[](BytesBuilder& b) { b.WriteBytes("ab", std::vector<std::uint8_t>{'c'}); }, "abc"},
      {[](BytesBuilder& b) { EXPECT_EQ(b.WriteRune(0xE9), 2); }, "\xC3\xA9"},
      {[](BytesBuilder& b) { EXPECT_EQ(b.WriteRune(0xD800), 3); }, "\xEF\xBF\xBD"},
      {[](BytesBuilder& b) { EXPECT_EQ(b.WriteRune(-1), 3); }, "\xEF\xBF\xBD"},
      {[](BytesBuilder& b) { EXPECT_EQ(b.WriteRune(0x1F600), 4); }, "\xF0\x9F\x98\x80"},
      {[](BytesBuilder& b) { b.AppendStr("ab").AppendBuilder(BuilderOf("cd")); }, "abcd"},
      {[](BytesBuilder& b) {
         b.AppendStr("abc");
         b.Write(b.Bytes());  // a view of itself, across a reallocation
         b.Write(b.Bytes());
       },
       "abcabcabcabc"},
  };
  for (std::size_t i = 0; i < cases.size(); i++) {
    BytesBuilder b;
    cases[i].fill(b);
    EXPECT_EQ(b.String(), cases[i].want) << "case " << i;
  }
}

TEST(BytesBuilder, Edits) {
  struct Case {
    std::string start;
    std::function<void(BytesBuilder&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"abcd", [](BytesBuilder& b) { b.Replace(3, "XY"); }, "abcXY"},
      {"abcd", [](BytesBuilder& b) { b.Replace(9, "Z"); }, "abcdZ"},
      {"abcd", [](BytesBuilder& b) { b.Replace(1, "XY"); }, "aXYd"},
      {"abcd", [](BytesBuilder& b) { b.Replace(2, b.Bytes()); }, "ababcd"},
      {"abcd", [](BytesBuilder& b) { b.Delete(1, 2); }, "ad"},
      {"abcd", [](BytesBuilder& b) { b.Delete(2, 10); }, "ab"},
      {"abcd", [](BytesBuilder& b) { b.DeleteStart2End(1, 2); }, "ad"},
      {"abcd", [](BytesBuilder& b) { b.DeleteStart2End(1, 9); }, "a"},
      {"abcd", [](BytesBuilder& b) { b.Delete2End(9); }, "abcd"},
      {"abcd", [](BytesBuilder& b) { b.Delete2End(1); }, "a"},
      {"ab", [](BytesBuilder& b) { b.InsertByte(0, 'x'); }, "xab"},
      {"ab", [](BytesBuilder& b) { b.Insert(2, "yz"); }, "abyz"},
      {"ab", [](BytesBuilder& b) { b.Insert(1, b.Bytes()); }, "aabb"},
      {"abc", [](BytesBuilder& b) { b.CheckSize(2, 4); }, std::string("abc\0\0\0", 6)},
      {"abc", [](BytesBuilder& b) { b.CheckSize(0, 2); }, "abc"},
      {"ab", [](BytesBuilder& b) { EXPECT_EQ(b.ByteOr(1, 0x01), 'c'); }, "ac"},
      {"abcd", [](BytesBuilder& b) { b.ReplaceUInt16_BE(1, 0x4142); }, "aABd"},
      {"abcd", [](BytesBuilder& b) { b.ReplaceUInt32_LE(2, 0x44434241); }, "abABCD"},
  };
  for (std::size_t i = 0; i < cases.size(); i++) {
    BytesBuilder b = BuilderOf(cases[i].start);
    cases[i].edit(b);
    EXPECT_EQ(b.String(), cases[i].want) << "case " << i;
  }
}

TEST(BytesBuilder, BadPositionsPanic) {
  BytesBuilder b = BuilderOf("abc");
  EXPECT_EQ(BuilderPanicText([&] { b.Byte(3); }),
            "runtime error: index out of range [3] with length 3");
  EXPECT_EQ(BuilderPanicText([&] { b.ByteOr(-1, 1); }),
            "runtime error: index out of range [-1] with length 3");
  EXPECT_EQ(BuilderPanicText([&] { b.InsertByte(4, 'x'); }),
            "runtime error: slice bounds out of range [4:3]");
  EXPECT_EQ(BuilderPanicText([&] { b.Uint16_BE(2); }),
            "runtime error: index out of range [1] with length 1");
  EXPECT_EQ(BuilderPanicText([&] { b.Index(4, "a"); }),
            "runtime error: slice bounds out of range [4:3]");
  EXPECT_EQ(BuilderPanicText([&] { b.Buff(0, 1000); }),
            "runtime error: slice bounds out of range [:1000] with capacity 16");
  EXPECT_EQ(BuilderPanicText([&] { b.GetBitU(0, 20, 8); }),
            "runtime error: index out of range [3] with length 3");
  EXPECT_EQ(BuilderPanicText([&] { b.AppendFixedStrWithZeroByte("x", -1); }),
            "runtime error: makeslice: len out of range");
  EXPECT_EQ(BuilderPanicText([&] { b.AppendStrSuffixForWidth("x", -1, " "); }),
            "runtime error: slice bounds out of range [:-1] with length 1");
  EXPECT_EQ(BuilderPanicText([&] { b.Delete(17, 1); }),
            "runtime error: slice bounds out of range [:17] with capacity 16");
  EXPECT_EQ(b.String(), "abc");
}

TEST(BytesBuilder, ViewsAndSearch) {
  BytesBuilder b = BuilderOf("ab\r\n\r\n");
  EXPECT_EQ(b.BuffTrimRight(0, 0, "\r\n").size(), 2u);
  EXPECT_EQ(b.BuffTrimRight(2, 0, "\r\n").size(), 0u);
  EXPECT_EQ(b.BuffTrimRight(0, 0, "").size(), 6u);
  EXPECT_EQ(b.Buff(1, 2)[0], 'b');
  EXPECT_EQ(b.BuffEx(0, b.Cap()).size(), static_cast<std::size_t>(b.Cap()));
  EXPECT_EQ(b.Index(0, "\r\n"), 2);
  EXPECT_EQ(b.Index(3, "\r\n"), 4);
  EXPECT_EQ(b.Index(5, ""), 5);
  EXPECT_EQ(b.Index(0, "x"), -1);
  EXPECT_EQ(b.IndexByte(1, '\n'), 3);
  EXPECT_TRUE(b.HasSuffix("\r\n"));
  EXPECT_FALSE(b.HasSuffix("a"));

  BytesBuilder u = BuilderOf("a\xFF\xC3\xA9z");
  EXPECT_EQ(u.IndexFunc(0, [](char32_t r) { return r == 0xE9; }), 2);
  EXPECT_EQ(u.IndexFunc(0, [](char32_t r) { return r == kRuneError; }), 1);
  EXPECT_EQ(u.IndexFunc(3, [](char32_t r) { return r == 'z'; }), 4);

  // Views share the storage: in-place edits show through.
  auto view = b.String();
  b.Replace(0, "AB");
  EXPECT_EQ(view.substr(0, 2), "AB");
}

TEST(BytesBuilder, CopiesAndMoves) {
  BytesBuilder a = BuilderOf("abc");
  BytesBuilder c = a.Clone();
  c.AppendStr("d");
  EXPECT_EQ(a.String(), "abc");
  EXPECT_EQ(c.String(), "abcd");
  BytesBuilder m = std::move(c);
  EXPECT_EQ(m.String(), "abcd");
  EXPECT_EQ(c.Len(), 0);  // NOLINT(bugprone-use-after-move): moved-from builders are empty
  c.AppendStr("new");
  EXPECT_EQ(c.String(), "new");
  m.CopyFrom(a);
  EXPECT_EQ(m.String(), "abc");
  auto buf = a.CloneBuf();
  EXPECT_EQ(buf.size(), buf.capacity());
  EXPECT_EQ(CloneBytesEx(std::string_view("xy")).capacity(), 2u);
  a.Cleanup();
  EXPECT_EQ(a.Len(), 0);
  EXPECT_GT(a.Cap(), 0);
  EXPECT_EQ(BytesBuilder::Str2FixedBytes("ab", 4), (std::vector<std::uint8_t>{'a', 'b', 0, 0}));
}

TEST(BytesBuilder, EndianIntegers) {
  BytesBuilder b;
  b.WriteUInt16_BE(0x1234).WriteUInt16_LE(0x1234);
  EXPECT_EQ(BuilderHex(b.Bytes()), "12343412");
  b.Reset();
  b.WriteUInt32_BE(1);
  EXPECT_EQ(b.Uint32_LE(0), 0x01000000u);
  EXPECT_EQ(b.Uint32_BE(0), 1u);
  b.WriteUInt32_LE(0xA1B2C3D4).WriteUInt64_BE(0x0102030405060708).UInt64_BE(9);
  EXPECT_EQ(b.Uint32_LE(4), 0xA1B2C3D4u);
  EXPECT_EQ(b.Uint16_LE(4), 0xC3D4u);
  EXPECT_EQ(b.Uint16_BE(4), 0xD4C3u);
  EXPECT_EQ(b.Uint64_BE(8), 0x0102030405060708u);
  EXPECT_EQ(b.Uint64_BE(16), 9u);
  EXPECT_EQ(BuilderHex(b.Buff(8, 8)), "0102030405060708");
}

TEST(BytesBuilder, BitFields) {
  const std::uint8_t d3[] = {0xD3, 0x00};
  EXPECT_EQ(GetBitU64(std::span(d3), 0, 12), 3376u);
  EXPECT_EQ(GetBitU64(std::span(d3), 0, 0), 0u);
  EXPECT_EQ(GetBitU(std::span(d3), 1, 3), 5u);

  struct ICase {
    std::uint8_t byte;
    std::int64_t pos, n;
    std::int32_t want;
  };
  for (const ICase& c : std::vector<ICase>{{0xF0, 0, 4, -1},
                                           {0x70, 0, 4, 7},
                                           {0x80, 0, 1, -1},
                                           {0x0F, 4, 4, -1},
                                           {0xFF, 0, 0, 0}}) {
    const std::uint8_t one[] = {c.byte};
    EXPECT_EQ(GetBitI32(std::span(one), c.pos, c.n), c.want) << int(c.byte) << " " << c.n;
  }
  const std::uint8_t ff[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(GetBitI32(std::span(ff), 0, 32), -1);
  EXPECT_EQ(GetBitI32(std::span(ff), 0, 31), -1);
  const std::uint8_t big[] = {0x80, 0, 0, 0, 0x01};
  EXPECT_EQ(GetBitI32(std::span(big), 0, 40), 1);  // beyond 32: the low 32 bits, unextended

  BytesBuilder b;
  b.WriteByte(0x00);
  b.SetBitI64(0, 0, 4, -1);
  EXPECT_EQ(b.Byte(0), 0xF0);
  b.SetBitI64(0, 4, 4, 3);
  EXPECT_EQ(b.Byte(0), 0xF3);
  b.SetBitU64(0, 0, 0, 0xFF);
  b.SetBitU64(0, 0, 65, 0);
  EXPECT_EQ(b.Byte(0), 0xF3);
  EXPECT_EQ(b.GetBitI(0, 0, 4), -1);
  EXPECT_EQ(b.GetBitUAsInt(0, 0, 4), 15);

  // A 12-bit message number and a signed 22-bit field across byte borders, read back.
  BytesBuilder f;
  f.CheckSize(0, 6);
  f.SetBitU16(0, 0, 12, 1005);
  f.SetBitI32(0, 12, 22, -123456);
  f.SetBitU8(0, 34, 6, 0xFF);  // only the low 6 bits
  EXPECT_EQ(f.GetBitU16(0, 0, 12), 1005);
  EXPECT_EQ(f.GetBitI(0, 12, 22), -123456);
  EXPECT_EQ(f.GetBitU(0, 34, 6), 63u);
  EXPECT_EQ(f.GetBitU64(1, 4, 22), f.GetBitU64(0, 12, 22));
  // A value too wide for its field keeps its low bits and the right sign.
  f.SetBitI16(0, 0, 4, 9);
  EXPECT_EQ(f.GetBitI(0, 0, 4), 1);
}

TEST(BytesBuilder, HexText) {
  BytesBuilder b;
  b.WriteBytes(std::vector<std::uint8_t>{0x0A, 0xFF});
  EXPECT_EQ(b.HexString(" "), "0A FF");
  EXPECT_EQ(b.HexString(""), "0AFF");
  BytesBuilder c;
  c.WriteBytes(std::vector<std::uint8_t>{0x01, 0x02, 0x03});
  EXPECT_EQ(c.BufAsHexStr(1, 0, "-"), "02-03");
  EXPECT_EQ(c.BufAsHexStr(1, 10, ""), "0203");
  EXPECT_EQ(c.BufAsHexStr(0, 2, ":"), "01:02");
  EXPECT_EQ(c.BufAsHexStr(5, 1, ""), "");
}

TEST(BytesBuilder, Base64) {
  struct Case {
    std::string text;
    std::string want;  // decoded bytes, or the error text
  };
  std::vector<Case> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9v\r\nYmFy", "foobar"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYg=", "illegal base64 data at input byte 7"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zm9v!mFy", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zg=x", "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    BytesBuilder b;
    b.AppendStr("<");
    auto [n, err] = b.AppendBufFromBase64Str(c.text);
    if (err) {
      EXPECT_EQ(err->Error(), c.want) << c.text;
      EXPECT_EQ(n, 0);
      EXPECT_EQ(b.String(), "<") << c.text;
    } else {
      EXPECT_EQ(b.String().substr(1), c.want) << c.text;
      EXPECT_EQ(n, static_cast<std::int64_t>(c.want.size()));
    }
  }
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    BytesBuilder b = BuilderOf(s);
    BytesBuilder back;
    EXPECT_EQ(back.AppendBufFromBase64Str(b.Base64String()).err, nullptr);
    EXPECT_EQ(back.String(), s);
  }
  EXPECT_EQ(BuilderOf("foobar").Base64String(), "Zm9vYmFy");
  EXPECT_EQ(BuilderOf("fooba").Base64String(), "Zm9vYmE=");
}

TEST(BytesBuilder, Crc24q) {
  EXPECT_EQ(CRC24QBuf(""), 0u);
  EXPECT_EQ(CRC24QBuf("123456789"), 0xCDE703u);
  EXPECT_EQ(CRC24QContinue(CRC24QBuf("12345"), "6789"), 0xCDE703u);
  EXPECT_EQ(CRC24QContinue(0, "123456789"), 0xCDE703u);
  EXPECT_EQ(CRC24Q("123456789xyz", 9), 0xCDE703u);
  // Continuing over any split of a frame gives the one-shot value.
  std::string frame =
      "\xD3\x00\x13\x3E\xD7\xD3\x02\x02\x98\x0E\xDE\xEF\x34\xB4\xBD\x62\xAC\x09\x41\x98\x6F\x33";
  std::uint32_t whole = CRC24QBuf(frame);
  for (std::size_t cut = 0; cut <= frame.size(); cut++) {
    std::string_view f(frame);
    EXPECT_EQ(CRC24QContinue(CRC24QBuf(f.substr(0, cut)), f.substr(cut)), whole) << cut;
  }
  EXPECT_EQ(BuilderPanicText([] { CRC24Q("12", 3); }),
            "runtime error: slice bounds out of range [:3] with length 2");
}

TEST(BytesBuilder, SaveToFile) {
  testutil::TempFolder tmp;
  const std::filesystem::path& dir = tmp.Dir();
  auto file = (dir / "out.bin").string();
  BytesBuilder b = BuilderOf("hello\r\n");
  EXPECT_EQ(b.SaveToFile(file), nullptr);
  EXPECT_EQ(testutil::ReadWholeFile(file), "hello\r\n");
  Error err = b.SaveToFile((dir / "missing" / "x").string());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(),
            "open " + (dir / "missing" / "x").string() + ": no such file or directory");
}

}  // namespace
}  // namespace ostrel
