// GGA sentences: reading, field setters, checksum and writing.
#include "goutils/gis/nmea.h"

#include "goutils/gis/grid.h"
#include "ostrel/format.h"
#include "ostrel/hex_digit.h"
#include "ostrel/strings.h"

namespace goutils::gis {

std::uint8_t CRC(std::string_view text) {
  std::uint8_t c = 0;
  for (char ch : text)
    c ^= static_cast<std::uint8_t>(ch);
  return c;
}

int NMEA::ParseText(std::string_view text) {
  CheckOK = false;
  text = ostrel::Trim(text);
  if (text.size() < 6 || text.front() != '$' || text[text.size() - 3] != '*') return -1;
  RawText = std::string(text);
  CheckSum = std::string(text.substr(text.size() - 2));
  const std::string_view body = text.substr(1, text.size() - 4);
  std::array<std::string_view, kFieldCount> parts;
  std::size_t n = 0;
  std::size_t start = 0;
  while (n < kFieldCount) {
    const std::size_t comma = body.find(',', start);
    parts[n++] = body.substr(start, comma == std::string_view::npos ? body.npos : comma - start);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (n < kFieldCount) return -1;
  for (std::size_t i = 0; i < kFieldCount; ++i)
    Fields[i] = std::string(parts[i]);
  const int hi = ostrel::HexDigitValue(CheckSum[0]);
  const int lo = ostrel::HexDigitValue(CheckSum[1]);
  CheckOK = hi >= 0 && lo >= 0 && CRC(body) == ((hi << 4) | lo);
  CheckLngLatDDMM();
  return 0;
}

void NMEA::InitNMEA0183() {
  (void)ParseText(kNmeaGGATemplate);  // the template always reads
}

void NMEA::UpdateUTCTime() {
  UpdateUTCTime(ostrel::Time::Now());
}

void NMEA::UpdateUTCTime(const ostrel::Time& t) {
  const ostrel::CivilTime c = t.UTC().Civil();
  Fields[1] = ostrel::Sprintf("%02d%02d%02d", c.hour, c.minute, c.second);
}

void NMEA::SetLat(double x) {
  Fields[3] = x < 0 ? "S" : "N";
  Fields[2] = Deg2DDMM(x < 0 ? -x : x);
}

void NMEA::SetLng(double x) {
  Fields[5] = x < 0 ? "W" : "E";
  Fields[4] = Deg2DDMM(x < 0 ? -x : x);
}

void NMEA::SetHeight(double h) {
  Fields[9] = ostrel::Sprintf("%.3f", h);
  Fields[10] = "M";
  Fields[11] = "0";
}

void NMEA::CheckLngLatDDMM() {
  std::string& lng = Fields[4];
  if (lng.empty()) return;
  const std::size_t dot = lng.find('.');
  const std::size_t p = dot == std::string::npos ? lng.size() : dot;
  if (p > 4) return;
  lng = ostrel::AddPrefixForWidth(lng, static_cast<int>(lng.size() - p + 5), "0");
}

std::string NMEA::Encode() {
  CheckLngLatDDMM();
  std::string text;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (i > 0) text += ',';
    text += Fields[i];
  }
  return ostrel::Sprintf("$%s*%02X", text, static_cast<int>(CRC(text)));
}

std::string NMEA::EncodeBuf() {
  return Encode() + "\r\n";
}

}  // namespace goutils::gis
