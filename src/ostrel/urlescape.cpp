// Escaping of URL query components: RFC 3986 unreserved bytes stay, a blank is "+", all
// else is "%XX"; unescaping reports the first malformed escape.
#include "ostrel/urlescape.h"

#include "ostrel/format.h"
#include "ostrel/strings.h"

namespace ostrel {
namespace {

bool IsUnreservedByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

EscapeError::EscapeError(std::string escape)
    : ErrorBase("invalid URL escape " + Quote(escape)), escape_(std::move(escape)) {}

std::string QueryEscape(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreservedByte(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) {
  bool plain = true;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') plain = false;
    if (s[i] != '%') continue;
    plain = false;
    if (i + 2 >= s.size() || !IsHexChar(s[i + 1]) || !IsHexChar(s[i + 2])) {
      return {{}, std::make_shared<const EscapeError>(std::string(s.substr(i, 3)))};
    }
    i += 2;
  }
  if (plain) return {std::string(s), nullptr};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      out += static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return {std::move(out), nullptr};
}

}  // namespace ostrel
