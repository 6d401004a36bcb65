// The RTCM 3 frame writer and the frame scan.
#include "goutils/gnss/rtcm_frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace goutils::gnss {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Frame(std::uint16_t msgid, std::string data) {
  ostrel::BytesBuilder b;
  EXPECT_GT(EncodeGnssRtcmAny(GnssRtcmAny{msgid, 0, std::move(data)}, b, 0), 0);
  return b.CloneBuf();
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Bytes> Scan(const Bytes& buf, int check, int stop_after = -1) {
  std::vector<Bytes> frames;
  RangeRtcmBuf(buf, check, [&](std::span<const std::uint8_t> f) {
    frames.emplace_back(f.begin(), f.end());
    return static_cast<int>(frames.size()) != stop_after;
  });
  return frames;
}

TEST(GnssRtcmFrame, WritesMessageTenWithItsChecksum) {
  ostrel::BytesBuilder b;
  EXPECT_EQ(EncodeGnssRtcmAny(GnssRtcmAny{10, 1, "abc"}, b, 0), 11);
  EXPECT_EQ(b.CloneBuf(),
            (Bytes{0xD3, 0x00, 0x05, 0x00, 0xA0, 0x61, 0x62, 0x63, 0x70, 0xA6, 0x2B}));
  // Only the low 12 bits of the number are written.
  EXPECT_EQ(Frame(0xF00A, "abc"), b.CloneBuf());
}

TEST(GnssRtcmFrame, PayloadBound) {
  ostrel::BytesBuilder b;
  EXPECT_EQ(EncodeGnssRtcmAny(GnssRtcmAny{4094, 0, std::string(1021, 'x')}, b, 0), 1029);
  EXPECT_EQ(b.Len(), 1029);
  EXPECT_EQ(((b.Byte(1) << 8) | b.Byte(2)) & 0x3FF, 1023);
  EXPECT_EQ(Scan(b.CloneBuf(), 1).size(), 1u);

  ostrel::BytesBuilder none;
  EXPECT_EQ(EncodeGnssRtcmAny(GnssRtcmAny{10, 0, std::string(1022, 'x')}, none, 0), 0);
  EXPECT_EQ(none.Len(), 0);
}

TEST(GnssRtcmFrame, WritesAtAnOffset) {
  ostrel::BytesBuilder b;
  b.Write("ab");
  EXPECT_EQ(EncodeGnssRtcmAny(GnssRtcmAny{10, 0, "abc"}, b, 2), 11);
  EXPECT_EQ(b.String().substr(2),
            std::string(reinterpret_cast<const char*>(Frame(10, "abc").data()), 11));
}

TEST(GnssRtcmFrame, ScanFindsWholeFramesInOrder) {
  const Bytes a = Frame(1005, "station"), b = Frame(1077, "obs"), c = Frame(10, "");
  Bytes bad_crc = b;
  bad_crc.back() ^= 0x01;
  Bytes reserved = c;
  reserved[1] |= 0xFC;  // the six reserved bits set: the length still comes from 10 bits
  struct Case {
    const char* name;
    Bytes buf;
    int check;
    std::vector<Bytes> want;
  };
  const Case cases[] = {
      {"back to back", Cat({a, b}), 0, {a, b}},
      {"noise between", Cat({{0x00, 0xD3}, a, {0x55}, b}), 1, {a, b}},
      {"bad crc tested", Cat({a, bad_crc, c}), 1, {a, c}},
      {"bad crc untested", Cat({a, bad_crc}), 0, {a, bad_crc}},
      {"bad crc with check 2", Cat({bad_crc}), 2, {bad_crc}},
      {"cut inside a frame", Cat({a, Bytes(b.begin(), b.end() - 1)}), 1, {a}},
      {"start byte last", Cat({a, {0xD3}}), 1, {a}},
      {"start byte second to last", Cat({a, {0xD3, 0x00}}), 1, {a}},
      {"reserved bits", reserved, 0, {reserved}},
      {"empty", {}, 1, {}},
  };
  for (const Case& tc : cases)
    EXPECT_EQ(Scan(tc.buf, tc.check), tc.want) << tc.name;
  EXPECT_EQ(Scan(Cat({a, b}), 1, 1), std::vector<Bytes>{a});
}

TEST(GnssRtcmFrame, ScanLooksInsideAnIncompleteFrame) {
  // A frame whose declared length runs past the block, holding a whole frame inside.
  const Bytes inner = Frame(1019, "eph");
  Bytes outer = {0xD3, 0x03, 0xFF};
  outer.insert(outer.end(), inner.begin(), inner.end());
  EXPECT_EQ(Scan(outer, 1), std::vector<Bytes>{inner});
}

}  // namespace
}  // namespace goutils::gnss
