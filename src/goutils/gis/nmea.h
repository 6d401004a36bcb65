// NMEA: one GGA sentence held as its fields, read from text, changed field by field and
// written back with its checksum; the sentence an NTRIP client posts to its caster.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/time.h"

namespace goutils::gis {

// The GGA sentence the NTRIP clients start from; its checksum does not match its text.
inline constexpr std::string_view kNmeaGGATemplate =
    "$GNGGA,010918.00,3025.36715396,N,11427.95302424,E,1,12,0.9,0,M,0,M,1.0,0129*71";

// The XOR of every byte of the text (0 for the empty text).
std::uint8_t CRC(std::string_view text);

struct NMEA {
  static constexpr std::size_t kFieldCount = 15;

  // The GGA fields in sentence order, without "$", commas and checksum.
  std::array<std::string, kFieldCount> Fields;
  // The two characters after "*" of the last text read.
  std::string CheckSum;
  // The last text read, trimmed.
  std::string RawText;
  // Whether the checksum of the last text read matched.
  bool CheckOK = false;

  // 0 when read; -1 when the trimmed text is shorter than 6, does not start with "$", has
  // no "*" third from the end, or has fewer than 15 fields (the fields then stay as they
  // were). A checksum that is not two hexadecimal digits never matches.
  int ParseText(std::string_view text);
  // Reads kNmeaGGATemplate.
  void InitNMEA0183();
  // Field 1 becomes the current UTC time as hhmmss.
  void UpdateUTCTime();
  // The same for a given time.
  void UpdateUTCTime(const ostrel::Time& t);
  // Signed degrees into fields 2 and 3 ("N"/"S"), 4 and 5 ("E"/"W").
  void SetLat(double x);
  void SetLng(double x);
  // Field 9 "%.3f" of h, field 10 "M", field 11 "0".
  void SetHeight(double h);
  // Puts "0"s before the longitude field so that five characters precede its point (a
  // field without a point counts as ending in one).
  void CheckLngLatDDMM();
  // "$", the fields joined by ",", "*" and the checksum as two upper-case hex digits.
  std::string Encode();
  // Encode() followed by "\r\n".
  std::string EncodeBuf();
};

inline NMEA NewNMEA() {
  return NMEA{};
}

}  // namespace goutils::gis
