// Small text helpers: splitting, padding, case-insensitive replacement, hexadecimal forms,
// hashes and JSON string bodies. Bad input gives a default, never an error.
#include "ostrel/strings.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <cstdio>

#include "ostrel/panic.h"
#include "ostrel/unicode.h"

namespace ostrel {
namespace {

constexpr char kHexUpperDigits[] = "0123456789ABCDEF";
constexpr char kHexLowerDigits[] = "0123456789abcdef";

bool IsTrimByte(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsQuantifierByte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool IsTemplateNameByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Appends the replacement template with "$0", "${0}" and "$$" expanded; every other "$"
// sequence is copied as written so that values such as "pa$s1" survive.
void ExpandReplacement(std::string& out, std::string_view repl, std::string_view match) {
  std::size_t i = 0;
  while (i < repl.size()) {
    std::size_t dollar = repl.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(repl.substr(i));
      return;
    }
    out.append(repl.substr(i, dollar - i));
    std::string_view rest = repl.substr(dollar + 1);
    if (!rest.empty() && rest[0] == '$') {
      out += '$';
      i = dollar + 2;
      continue;
    }
    if (rest.size() >= 3 && rest.substr(0, 3) == "{0}") {
      out.append(match);
      i = dollar + 4;
      continue;
    }
    std::size_t len = 0;
    while (len < rest.size() && IsTemplateNameByte(rest[len]))
      len++;
    if (rest.substr(0, len) == "0") {
      out.append(match);
      i = dollar + 2;
      continue;
    }
    out += '$';
    i = dollar + 1;
  }
}

std::string PaddingFor(std::string_view s, int width, std::string_view fill) {
  long long missing = static_cast<long long>(width) - static_cast<long long>(s.size());
  if (missing <= 0) return {};
  if (fill.empty()) fill = " ";
  std::string pad;
  pad.reserve(static_cast<std::size_t>(missing));
  while (pad.size() < static_cast<std::size_t>(missing))
    pad.append(fill);
  pad.resize(static_cast<std::size_t>(missing));
  return pad;
}

}  // namespace

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsTrimByte(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && IsTrimByte(s.back()))
    s.remove_suffix(1);
  return s;
}

std::pair<std::string_view, std::string_view> Split2Str(std::string_view s, std::string_view sep) {
  if (s.empty()) return {};
  if (sep.empty()) {
    std::size_t w = DecodeRune(s).width;
    return {s.substr(0, w), s.substr(w)};
  }
  std::size_t at = s.find(sep);
  if (at == std::string_view::npos) return {s, {}};
  return {s.substr(0, at), s.substr(at + sep.size())};
}

std::pair<std::string_view, std::string_view> SplitQuantifiersUnits(std::string_view s) {
  std::string_view t = Trim(s);
  std::string_view number, unit;
  bool cut = false;
  for (std::size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    if (IsQuantifierByte(c)) continue;
    number = t.substr(0, i);
    unit = (c == ' ' || c == '\t' || c == '\n') ? t.substr(i + 1) : t.substr(i);
    cut = true;
    break;
  }
  if (!cut || (number.empty() && unit.empty())) return {s, {}};
  return {number, unit};
}

std::string_view GetBetween(std::string_view s, std::string_view start, std::string_view end,
                            int n) {
  for (int idx = 0;; idx++) {
    std::size_t i = s.find(start);
    if (i == std::string_view::npos) return {};
    s.remove_prefix(i + start.size());
    std::size_t j = s.find(end);
    if (j == std::string_view::npos) return {};
    if (idx == n) return s.substr(0, j);
    s.remove_prefix(j + end.size());
    if (s.size() <= start.size()) return {};
  }
}

std::string_view LeftStr(std::string_view s, int n) {
  std::size_t at = 0;
  for (int i = 0; i < n && at < s.size(); i++)
    at += DecodeRune(s.substr(at)).width;
  return s.substr(0, at);
}

std::string CheckAddSuffix(std::string_view s, std::string_view suffix) {
  std::string out(s);
  if (!s.ends_with(suffix)) out.append(suffix);
  return out;
}

std::pair<std::string_view, bool> CheckTrimPrefix(std::string_view s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return {s, false};
  return {s.substr(prefix.size()), true};
}

std::string_view CheckTrimQuoteChr(std::string_view s, char quote) {
  if (s.size() > 2 && s.front() == quote && s.back() == quote) return s.substr(1, s.size() - 2);
  return s;
}

std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view repl) {
  if (!ValidUtf8(old_text)) return std::string(s);
  RE2::Options opts;
  opts.set_literal(true);
  opts.set_case_sensitive(false);
  opts.set_log_errors(false);
  RE2 re(re2::StringPiece(old_text.data(), old_text.size()), opts);
  if (!re.ok()) return std::string(s);

  // Matches left to right without overlap; an empty match advances by one character and
  // is not replaced right after another match.
  std::string out;
  const re2::StringPiece text(s.data(), s.size());
  std::size_t search = 0, last_end = 0;
  while (search <= s.size()) {
    re2::StringPiece m;
    if (!re.Match(text, search, s.size(), RE2::UNANCHORED, &m, 1)) break;
    std::size_t m0 = static_cast<std::size_t>(m.data() - s.data());
    std::size_t m1 = m0 + m.size();
    out.append(s.substr(last_end, m0 - last_end));
    if (m1 > last_end || m0 == 0) ExpandReplacement(out, repl, s.substr(m0, m1 - m0));
    last_end = m1;
    std::size_t width = search < s.size() ? DecodeRune(s.substr(search)).width : 0;
    if (search + width > m1) {
      search += width;
    } else if (search + 1 > m1) {
      search++;
    } else {
      search = m1;
    }
  }
  out.append(s.substr(last_end));
  return out;
}

std::string AddSuffixForWidth(std::string_view s, int width, std::string_view fill) {
  std::string out(s);
  out.append(PaddingFor(s, width, fill));
  return out;
}

std::string AddPrefixForWidth(std::string_view s, int width, std::string_view fill) {
  std::string out = PaddingFor(s, width, fill);
  out.append(s);
  return out;
}

std::string BufToHexStr(std::string_view buf, int n, std::string_view sep) {
  // A count beyond the buffer takes the whole buffer instead of reading past it.
  if (n > 0 && static_cast<std::size_t>(n) < buf.size()) buf = buf.substr(0, n);
  std::string out;
  out.reserve(buf.size() * (2 + sep.size()));
  for (unsigned char c : buf) {
    out += kHexUpperDigits[c >> 4];
    out += kHexUpperDigits[c & 0xF];
    out.append(sep);
  }
  return out;
}

std::string HexForLog(std::string_view buf, std::size_t max, std::string_view sep) {
  std::string hex = BufToHexStr(buf.substr(0, max), 0, sep);
  if (buf.size() > max) hex += "…";
  return hex;
}

int RangeByteFromHexStr(std::string_view hex, const std::function<bool(std::uint8_t)>& fn) {
  std::string digits;
  digits.reserve(hex.size());
  for (char c : hex) {
    if (c != ' ' && c != '\r' && c != '\n') digits += c;
  }
  int n = 0;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    if (!IsHexChar(digits[i]) || !IsHexChar(digits[i + 1])) break;
    n++;
    if (!fn(static_cast<std::uint8_t>(HexValue(digits[i]) << 4 | HexValue(digits[i + 1])))) break;
  }
  return n;
}

bool CheckByteIn(char c, std::string_view list) {
  return list.find(c) != std::string_view::npos;
}

std::string_view TrimRightBytes(std::string_view buf, std::string_view list) {
  while (!buf.empty() && CheckByteIn(buf.back(), list))
    buf.remove_suffix(1);
  return buf;
}

std::string MD5Buf(std::string_view buf) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(buf.data(), buf.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    throw Panic("MD5 digest failed");
  }
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; i++) {
    out += kHexLowerDigits[digest[i] >> 4];
    out += kHexLowerDigits[digest[i] & 0xF];
  }
  return out;
}

int HashStr(std::string_view s, int n) {
  if (n == 0) throw Panic("runtime error: integer divide by zero");
  long long sum = 0;
  for (unsigned char c : s)
    sum += c;
  return static_cast<int>(sum % n);
}

std::string ObjectHexAddr(const void* p) {
  char buf[2 + 2 * sizeof(std::uintptr_t) + 1];
  std::snprintf(buf, sizeof buf, "0x%jx",
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(p)));
  return buf;
}

std::string EscapeJsonStrSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    DecodedRune r = DecodeRune(s);
    if (r.width == 1 && static_cast<unsigned char>(s[0]) < 0x80) {
      switch (char c = s[0]) {
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            // Raw control bytes are not valid inside a JSON string.
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += "\\u00";
            out += kHex[(c >> 4) & 0xF];
            out += kHex[c & 0xF];
          } else {
            out += c;
          }
      }
    } else if (r.rune == kRuneError && r.width == 1) {
      AppendUtf8(out, kRuneError);
    } else {
      out.append(s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

int ControlEscape(char e) {
  switch (e) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    default:
      return -1;
  }
}

}  // namespace ostrel
