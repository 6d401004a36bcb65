// Cell packets taken apart: the length byte and the frames checked before use, the info
// keys read with their defaults, the frames walked up to the first epoch, the published
// buffer byte for byte, and the station records in a total order.
#include "pkg/cellpull/cell_unpack_packet.h"

#include <gtest/gtest.h>

#include <optional>

#include "goutils/gnss/gps_time.h"
#include "pkg/cellpull/cell_unpack_stations.h"
#include "pkg/cellpull/cell_unpack_test_frames.h"

namespace pkg::cellpull {
namespace {

using namespace unpacktest;

TEST(CellUnpackPacket, SplitChecksLengthAndFrames) {
  const Buf msm = MsmFrame(1000);
  const Buf sta = StationFrame();
  Buf bad_crc = msm;
  bad_crc.back() ^= 1;
  const Buf cut(msm.begin(), msm.end() - 1);
  struct Case {
    const char* name;
    Buf buf;
    CellPacketFault fault;
    std::string info;
    std::size_t rtcm;
  };
  const Case cases[] = {
      {"empty", {}, CellPacketFault::kEmpty, "", 0},
      {"length byte 0 alone", {0}, CellPacketFault::kNone, "", 0},
      {"exactly L + 1", Packet("s1=A"), CellPacketFault::kNone, "s1=A", 0},
      {"one byte short", {5, 'a', 'b', 'c', 'd'}, CellPacketFault::kShort, "", 0},
      {"two frames", Packet("s1=A", {sta, msm}), CellPacketFault::kNone, "s1=A",
       sta.size() + msm.size()},
      {"checksum wrong", Packet("s1=A", {sta, bad_crc}), CellPacketFault::kFrames, "", 0},
      {"frame cut short", Packet("s1=A", {sta, cut}), CellPacketFault::kFrames, "", 0},
      {"byte before the frames", Packet("s1=A", {{0x00}, msm}), CellPacketFault::kFrames, "", 0},
      {"byte between frames", Packet("s1=A", {sta, {0xD3}, msm}), CellPacketFault::kFrames, "", 0},
      {"byte after the frames", Packet("s1=A", {msm, {0x7F}}), CellPacketFault::kFrames, "", 0},
      {"length byte past a frame", Cat({{200}, msm}), CellPacketFault::kShort, "", 0},
  };
  for (const Case& c : cases) {
    const CellPacketSplit got = SplitCellPacket(c.buf);
    EXPECT_EQ(got.fault, c.fault) << c.name;
    EXPECT_EQ(got.packet.info, c.info) << c.name;
    EXPECT_EQ(got.packet.rtcm.size(), c.rtcm) << c.name;
  }
}

TEST(CellUnpackPacket, InfoKeysAndThePublishRule) {
  struct Case {
    const char* info;
    std::string s1;
    double d1;
    std::int64_t f;
    bool publish;
  };
  const Case cases[] = {
      {"s1=A&d1=3000&f=1", "A", 3000, 1, true},    {"s1=A&d1=3000.01&f=1", "A", 3000.01, 1, false},
      {"s1=A&d1=2.5&f=1", "A", 2.5, 1, true},      {"s1=A&f=1", "A", 9999, 1, false},
      {"s1=A&d1=far&f=1", "A", 9999, 1, false},    {"s1=A&d1=NaN&f=1", "A", 9999, 1, false},
      {"s1=A&d1=1&f=0", "A", 1, 0, false},         {"s1=A&d1=1", "A", 1, 0, false},
      {"s1=A&d1=1&f=yes", "A", 1, 0, false},       {"d1=1&f=1", "", 1, 1, true},
      {"s1=%E7%AB%99&d1=1&f=1", "站", 1, 1, true},
  };
  for (const Case& c : cases) {
    const CellInfo got = DecodeCellInfo(c.info);
    EXPECT_EQ(got.s1, c.s1) << c.info;
    EXPECT_EQ(got.d1, c.d1) << c.info;
    EXPECT_EQ(got.f, c.f) << c.info;
    EXPECT_EQ(got.Publishable(), c.publish) << c.info;
  }
  // The record keeps the info with its keys sorted and unescaped.
  EXPECT_EQ(DecodeCellInfo("s1=A&id=7&d1=1.50&ch=a%2Fb&f=1").form.Encode("=", "&"),
            "ch=a/b&d1=1.50&f=1&id=7&s1=A");
}

TEST(CellUnpackPacket, FramesWalkedUpToTheFirstEpoch) {
  const Buf sta = StationFrame();
  const Buf other_sta = StationFrame(-22590000000LL);
  struct Case {
    const char* name;
    std::vector<Buf> frames;
    std::int64_t epoch;
    std::optional<double> x;
  };
  const Case cases[] = {
      {"1005 before the MSM message", {sta, MsmFrame(5000)}, 5000, kStaX},
      {"1005 after the MSM message", {MsmFrame(5000), sta}, 5000, std::nullopt},
      {"the last 1005 before the epoch", {other_sta, sta, MsmFrame(7), other_sta}, 7, kStaX},
      {"epoch 0 does not end the walk", {MsmFrame(0), sta, MsmFrame(9)}, 9, kStaX},
      {"no MSM message", {sta}, 0, kStaX},
      {"1006 too short to decode", {Frame({0x3E, 0xE0, 0x00})}, 0, std::nullopt},
      {"nothing", {}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    Buf all;
    for (const Buf& f : c.frames)
      all.insert(all.end(), f.begin(), f.end());
    const CellStationScan got = ScanCellFrames(all);
    EXPECT_EQ(got.epoch, c.epoch) << c.name;
    ASSERT_EQ(got.station.has_value(), c.x.has_value()) << c.name;
    if (c.x) {
      EXPECT_DOUBLE_EQ(got.station->X, *c.x) << c.name;
      EXPECT_DOUBLE_EQ(got.station->Y, kStaY) << c.name;
      EXPECT_DOUBLE_EQ(got.station->Z, kStaZ) << c.name;
    }
  }
}

TEST(CellUnpackPacket, OutputIsMessage10ThenTheRtcmPart) {
  const std::string info = "id=7&s1=A&d1=2.50&f=1";
  const Buf msm = MsmFrame(5000);
  Buf msg10 = {0x00, 0xA0};  // number 10 in 12 bits, 4 spare bits
  msg10.insert(msg10.end(), info.begin(), info.end());
  EXPECT_EQ(MakeCellOutput(info, msm).str(), Str(Cat({Frame(msg10), msm})));
  // The writer's own example, "abc": D3 00 05 00 A0 61 62 63 and the checksum.
  const Buf abc = {0xD3, 0x00, 0x05, 0x00, 0xA0, 0x61, 0x62, 0x63};
  const std::uint32_t crc = BitwiseCrc24q(abc);
  EXPECT_EQ(MakeCellOutput("abc", {}).str(),
            Str(Cat({abc,
                     {static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8),
                      static_cast<std::uint8_t>(crc)}})));
  // The longest info text a length byte allows still fits the message.
  EXPECT_EQ(MakeCellOutput(std::string(255, 'x'), {}).size(), 255u + 8);
}

TEST(CellUnpackStations, RecordsUpdateAndListInATotalOrder) {
  CellStationTable table;
  const ostrel::Time now = ostrel::Time::Date(2024, 5, 8, 12, 0, 0, 0, ostrel::Location::UTC());
  auto scan = [](std::int64_t epoch) {
    CellStationScan s;
    s.epoch = epoch;
    return s;
  };
  // Feed in an order that differs from every listing.
  table.Update("E", "e", scan(3600000), now);
  table.Update("B", "b", scan(0), now);
  table.Update("A", "a", scan(7200000), now);
  table.Update("D", "d", scan(0), now);
  table.Update("C", "c", scan(3600000), now);
  auto ids = [&](std::string_view search, std::int64_t sortflag, std::int64_t n) {
    std::string out;
    for (const auto& st : table.List(search, CellStationOrderOf(sortflag), n))
      out += st->id;
    return out;
  };
  EXPECT_EQ(ids("", 0, 100), "ABCDE");
  EXPECT_EQ(ids("", 7, 100), "ABCDE");
  EXPECT_EQ(ids("", 1, 100), "ACEBD");  // newest first, without an epoch last
  EXPECT_EQ(ids("", 2, 100), "CEABD");  // oldest first, without an epoch last
  EXPECT_EQ(ids("", 2, 3), "CEA");
  EXPECT_EQ(ids("", 1, 0), "A");
  EXPECT_EQ(ids("", 1, -5), "A");
  EXPECT_EQ(ids("C", 0, 100), "C");
  EXPECT_EQ(ids("X", 0, 100), "");

  // A later packet without an epoch or a position keeps both, and takes the new info.
  CellStationScan with_pos = scan(0);
  with_pos.station = goutils::gnss::GnssStation{};
  with_pos.station->X = kStaX;
  with_pos.station->Y = kStaY;
  with_pos.station->Z = kStaZ;
  table.Update("A", "a2", with_pos, now.Add(ostrel::kSecond));
  table.Update("A", "a3", scan(0), now.Add(2 * ostrel::kSecond));
  const auto a = table.List("A", CellStationOrder::kById, 1).at(0);
  EXPECT_EQ(a->data, "a3");
  EXPECT_TRUE(a->recvT.Equal(now.Add(2 * ostrel::kSecond)));
  EXPECT_TRUE(a->rtcmT.Equal(goutils::gnss::TOW2Time(now, 7200000)));
  EXPECT_DOUBLE_EQ(a->xyz1005[0], kStaX);
  EXPECT_NEAR(a->blh1005[0], 30.5, 1e-8);
  EXPECT_NEAR(a->blh1005[1], 114.25, 1e-8);
  EXPECT_NEAR(a->blh1005[2], 20, 1e-3);
}

}  // namespace
}  // namespace pkg::cellpull
