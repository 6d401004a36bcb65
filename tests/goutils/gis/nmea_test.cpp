// GGA sentences: reading with the checksum, field setters and writing.
#include "goutils/gis/nmea.h"

#include <gtest/gtest.h>

namespace goutils::gis {
namespace {

const ostrel::Time kAt = ostrel::Time::Date(2024, 5, 6, 12, 34, 56, 0, ostrel::Location::UTC());

TEST(GisNmea, ReadsTheTemplateAndJudgesItsChecksum) {
  const std::string body =
      "GNGGA,010918.00,3025.36715396,N,11427.95302424,E,1,12,0.9,0,M,0,M,1.0,0129";
  EXPECT_EQ(CRC(body), 0x6C);
  EXPECT_EQ(CRC(""), 0);
  struct Case {
    std::string text;
    int result;
    bool check_ok;
  };
  const Case cases[] = {
      {std::string(kNmeaGGATemplate), 0, false},
      {"$" + body + "*6C", 0, true},
      {" \t$" + body + "*6c\r\n", 0, true},
      {"$" + body + "*GG", 0, false},
      {"$A*00", -1, false},
      {"$A,B,C,D,E,F,G,H,I,J,K,L,M,N*00", -1, false},  // 14 fields
      {"GNGGA" + body + "*6C", -1, false},
  };
  for (const Case& c : cases) {
    NMEA n = NewNMEA();
    EXPECT_EQ(n.ParseText(c.text), c.result) << c.text;
    EXPECT_EQ(n.CheckOK, c.check_ok) << c.text;
  }
  NMEA n = NewNMEA();
  n.InitNMEA0183();
  EXPECT_EQ(n.Fields[0], "GNGGA");
  EXPECT_EQ(n.Fields[4], "11427.95302424");
  EXPECT_EQ(n.Fields[14], "0129");
  EXPECT_EQ(n.CheckSum, "71");
  EXPECT_EQ(n.RawText, kNmeaGGATemplate);
}

TEST(GisNmea, RefusedTextKeepsTheFieldsButNotesTheRawText) {
  NMEA n = NewNMEA();
  n.InitNMEA0183();
  EXPECT_EQ(n.ParseText("$A,B*1F"), -1);
  EXPECT_EQ(n.RawText, "$A,B*1F");
  EXPECT_EQ(n.CheckSum, "1F");
  EXPECT_EQ(n.Fields[0], "GNGGA");
}

TEST(GisNmea, EncodesWithItsOwnChecksum) {
  NMEA empty = NewNMEA();
  EXPECT_EQ(empty.Encode(), "$,,,,,,,,,,,,,,*00");
  NMEA refused = NewNMEA();
  EXPECT_EQ(refused.ParseText("$A*00"), -1);
  refused.UpdateUTCTime(kAt);
  EXPECT_EQ(refused.Encode(), "$,123456,,,,,,,,,,,,,*07");
  EXPECT_EQ(refused.EncodeBuf(), "$,123456,,,,,,,,,,,,,*07\r\n");
}

TEST(GisNmea, PositionFromDegrees) {
  NMEA n = NewNMEA();
  n.InitNMEA0183();
  n.SetLat(30.5);
  n.SetLng(114.25);
  n.SetHeight(20);
  n.UpdateUTCTime(kAt);
  EXPECT_EQ(n.Encode(),
            "$GNGGA,123456,3030.00000000,N,11415.00000000,E,1,12,0.9,20.000,M,0,M,1.0,0129*68");

  n.SetLat(-30.5);
  EXPECT_EQ(n.Fields[2], "3030.00000000");
  EXPECT_EQ(n.Fields[3], "S");
  n.SetLng(-9.5);
  EXPECT_EQ(n.Fields[5], "W");
  n.SetLng(9.5);
  (void)n.Encode();
  EXPECT_EQ(n.Fields[4], "00930.00000000");
  EXPECT_EQ(n.Fields[5], "E");
}

TEST(GisNmea, LongitudeGetsFiveCharactersBeforeItsPoint) {
  const std::pair<const char*, const char*> cases[] = {
      {"930.5", "00930.5"},
      {"11427.9", "11427.9"},
      {"123456.7", "123456.7"},  // already more than five: left alone
      {"930", "00930"},          // no point: counted as ending in one
      {"", ""},
  };
  for (auto [in, want] : cases) {
    NMEA n = NewNMEA();
    n.Fields[4] = in;
    n.CheckLngLatDDMM();
    EXPECT_EQ(n.Fields[4], want) << in;
  }
}

}  // namespace
}  // namespace goutils::gis
