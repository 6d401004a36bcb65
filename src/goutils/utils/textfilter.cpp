// Character filters and UTF-8 trimming. The core decoder rejects overlong forms, surrogates
// and values above U+10FFFF, so (U+FFFD, width 1) marks exactly one invalid byte.
#include "goutils/utils/textfilter.h"

#include "ostrel/unicode.h"

namespace goutils::utils {
namespace {

bool IsKeptFilterChar(char32_t r) {
  return IsAsciiPrintChar(r) || IsChineseChar(r);
}

std::string TrimUtf8To(std::string_view text, std::size_t max) {
  std::string out;
  while (!text.empty()) {
    ostrel::DecodedRune d = ostrel::DecodeRune(text);
    std::string_view ch = text.substr(0, d.width);
    text.remove_prefix(d.width);
    if (d.rune == ostrel::kRuneError && d.width == 1) continue;
    if (out.size() + ch.size() > max) break;
    out.append(ch);
  }
  return out;
}

}  // namespace

bool IsChineseChar(char32_t r) {
  return r >= 0x4E00 && r <= 0x9FA5;
}

bool IsAsciiPrintChar(char32_t r) {
  return r == '\t' || r == '\n' || r == '\r' || (r >= 0x20 && r <= 0x7E);
}

std::string DelNonChineseCharEx(std::string_view text, char32_t replacement) {
  std::string out;
  out.reserve(text.size());
  bool last_kept = false;
  while (!text.empty()) {
    ostrel::DecodedRune d = ostrel::DecodeRune(text);
    if (IsKeptFilterChar(d.rune)) {
      out.append(text.substr(0, d.width));
      last_kept = true;
    } else if (last_kept) {
      ostrel::AppendUtf8(out, replacement);
      last_kept = false;
    }
    text.remove_prefix(d.width);
  }
  return out;
}

std::string DelNonChineseChar(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    ostrel::DecodedRune d = ostrel::DecodeRune(text);
    if (IsKeptFilterChar(d.rune)) out.append(text.substr(0, d.width));
    text.remove_prefix(d.width);
  }
  return out;
}

ostrel::Bytes TrimUtf8Buf(const ostrel::Bytes& data, std::size_t max) {
  return ostrel::Bytes::Own(TrimUtf8To(data.view(), max));
}

std::string TrimUtf8Str(std::string_view text, std::size_t max) {
  return TrimUtf8To(text, max);
}

}  // namespace goutils::utils
