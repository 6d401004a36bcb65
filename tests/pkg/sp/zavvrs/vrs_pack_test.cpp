// VRS request frames, reply decoding and the info packets of the request client.
#include "pkg/sp/zavvrs/vrs_pack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/crc24q.h"

namespace pkg::zavvrs {
namespace {

std::string Text(const std::vector<std::uint8_t>& b) {
  return {b.begin(), b.end()};
}

// A reply frame of the service: header fields, then `rtcm`, then a 4-byte trailer.
std::vector<std::uint8_t> Reply(std::uint32_t id, std::uint32_t dis, std::string_view s1,
                                std::string_view s2, std::string_view s3, std::uint8_t flag,
                                std::string_view rtcm) {
  std::vector<std::uint8_t> b(35, 0);
  b[0] = 0xDA;
  b[3] = 0x68;
  for (int i = 0; i < 4; i++) {
    b[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
    b[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(dis >> (24 - 8 * i));
  }
  auto site = [&](std::size_t at, std::string_view s) {
    for (std::size_t i = 0; i < s.size() && i < 4; i++)
      b[at + i] = static_cast<std::uint8_t>(s[i]);
  };
  site(12, s1);
  site(16, s2);
  site(20, s3);
  b[24] = 0x7F;  // high byte of SysN does not count
  b[25] = 3;
  for (std::size_t i = 26; i < 32; i++)
    b[i] = static_cast<std::uint8_t>(i - 16);  // G 10, R 11, E 12, C3 13, C2 14, J 15
  b[34] = flag;
  b.insert(b.end(), rtcm.begin(), rtcm.end());
  b.insert(b.end(), {0xAA, 0xBB, 0xCC, 0xDD});
  return b;
}

TEST(ZavVrsPack, RequestBodyAndFrame) {
  // GPS second 1.6 of week 2300, 18 s ahead of UTC.
  const ostrel::Time utc =
      ostrel::Time::Unix(315964800 + 2300LL * 604800 - 17, 600000000, ostrel::Location::UTC());
  const std::vector<std::uint8_t> body = MakeVrsRequestBodyAt(1, 0, 30.5, 114.25, 12, utc);
  EXPECT_EQ(Text(body), "e1,2300,2,114.250000000,30.500000000,12.000,0,1");
  EXPECT_EQ(Text(MakeVrsRequestBodyAt(4000000000u, 1, -1.5, 2, -3.25, utc)),
            "e4000000000,2300,2,2.000000000,-1.500000000,-3.250,1,4000000000");

  const std::vector<std::uint8_t> frame = MakeVrsRequestPack(body);
  ASSERT_EQ(frame.size(), body.size() + 7);
  EXPECT_EQ(frame[0], 0xDA);
  EXPECT_EQ(frame[1], 0);
  EXPECT_EQ(frame[2], body.size());
  EXPECT_EQ(std::string(frame.begin() + 3, frame.end() - 4), Text(body));
  EXPECT_EQ(frame[frame.size() - 4], 0x00);
  const std::uint32_t crc = ostrel::CRC24Q(ostrel::ByteView(frame), std::int64_t(body.size() + 3));
  EXPECT_EQ(frame[frame.size() - 3], (crc >> 16) & 0xFF);
  EXPECT_EQ(frame[frame.size() - 2], (crc >> 8) & 0xFF);
  EXPECT_EQ(frame[frame.size() - 1], crc & 0xFF);

  const std::vector<std::uint8_t> big = MakeVrsRequestPack(std::string(300, 'x'));
  EXPECT_EQ(big[1], 1);
  EXPECT_EQ(big[2], 300 - 256);
}

TEST(ZavVrsPack, ReplyDecoding) {
  const std::vector<std::uint8_t> good =
      Reply(7, 12345, "AB", "", "XYZW", 1, std::string_view("\xD3\x00", 2));
  std::optional<VrsPack> p = UnPackAlgBufV1(good);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->RequestVrsID, 7u);
  EXPECT_EQ(p->MainSiteDis, 12345u);
  EXPECT_EQ(p->MainSiteID, std::string("AB\0\0", 4));
  EXPECT_EQ(p->SiteID_0, "");
  EXPECT_EQ(p->SiteID_1, "XYZW");
  EXPECT_EQ(p->SysN, 3);
  EXPECT_EQ(p->SbaN, 0);
  EXPECT_EQ(Text(p->RtcmBuf), std::string("\xD3\x00", 2));
  EXPECT_EQ(p->String(), std::string("AB\0\0,,XYZW,12.35,G:10,R:11,E:12,C3:13,C2:14,J:15,F:1", 52));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> buf;
    bool ok;
  };
  std::vector<std::uint8_t> bad_head = good, bad_mark = good;
  bad_head[0] = 0xD3;
  bad_mark[3] = 0x69;
  const std::vector<std::uint8_t> exact = Reply(1, 0, "", "", "", 0, "");
  const std::vector<std::uint8_t> shorter(exact.begin(), exact.end() - 1);
  for (const Case& c : {Case{"whole", good, true}, Case{"39 bytes", exact, true},
                        Case{"38 bytes", shorter, false}, Case{"byte 0", bad_head, false},
                        Case{"byte 3", bad_mark, false}, Case{"empty", {}, false}}) {
    EXPECT_EQ(UnPackAlgBufV1(c.buf).has_value(), c.ok) << c.name;
  }
  EXPECT_TRUE(UnPackAlgBufV1(exact)->RtcmBuf.empty());
}

TEST(ZavVrsPack, InfoPacketAndItsLimit) {
  std::optional<VrsPack> p = UnPackAlgBufV1(Reply(42, 3000000, "S001", "S002", "", 0, "RT"));
  ASSERT_TRUE(p.has_value());
  p->RespChannel = "vrs/resp";
  const std::string info = VrsInfoText(*p);
  EXPECT_EQ(info,
            "id=42&s1=S001&s2=S002&s3=&d1=3000.00&f=0&G=10&R=11&E=12&C3=13&C2=14&J=15&ch=vrs/resp");
  std::optional<std::vector<std::uint8_t>> pkt = MakeVrsInfoPacket(info, p->RtcmBuf);
  ASSERT_TRUE(pkt.has_value());
  EXPECT_EQ((*pkt)[0], info.size());
  EXPECT_EQ(Text(*pkt).substr(1), info + "RT");

  // 255 bytes fit the length byte; 256 cannot be described and give no packet.
  EXPECT_EQ(MakeVrsInfoPacket(std::string(255, 'i'), p->RtcmBuf)->at(0), 255);
  EXPECT_FALSE(MakeVrsInfoPacket(std::string(256, 'i'), p->RtcmBuf).has_value());
}

TEST(ZavVrsPack, MessageTenFrameOfModeOne) {
  std::optional<VrsPack> p = UnPackAlgBufV1(Reply(9, 1500, "AB", "S2", "", 1, ""));
  ASSERT_TRUE(p.has_value());
  p->RespChannel = "vrs/1";
  const std::vector<std::uint8_t> frame = MakeVrsMsg10Frame(*p);
  // Zero bytes of the site field are dropped from the text; "," and "/" are escaped.
  const std::string text =
      "0=vrs%2F1&1=AB%2CS2%2C%2C1.50%2CG%3A10%2CR%3A11%2CE%3A12%2CC3%3A13%2C"
      "C2%3A14%2CJ%3A15%2CF%3A1&type=alg";
  ASSERT_EQ(frame.size(), text.size() + 8);
  const std::size_t len = text.size() + 2;
  EXPECT_EQ(frame[0], 0xD3);
  EXPECT_EQ(frame[1], len >> 8);
  EXPECT_EQ(frame[2], len & 0xFF);
  EXPECT_EQ(frame[3], 0x00);  // message number 10 in 12 bits, then 4 spare bits
  EXPECT_EQ(frame[4], 0xA0);
  EXPECT_EQ(std::string(frame.begin() + 5, frame.end() - 3), text);
  const std::uint32_t crc =
      ostrel::CRC24Q(ostrel::ByteView(frame), static_cast<std::int64_t>(frame.size() - 3));
  EXPECT_EQ(frame[frame.size() - 1], crc & 0xFF);

  p->RespChannel = std::string(1100, 'c');
  EXPECT_TRUE(MakeVrsMsg10Frame(*p).empty());
}

}  // namespace
}  // namespace pkg::zavvrs
