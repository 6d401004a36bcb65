// Escapers for SQL, JSON and URLs. They walk UTF-8 with the core decoder so invalid bytes
// are read as U+FFFD the same way everywhere.
#include "goutils/utils/escape.h"

#include "ostrel/strings.h"
#include "ostrel/unicode.h"

namespace goutils::utils {
namespace {

constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

bool UrlShouldEscape(unsigned char c, int mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case 1:
          return c == '?';
        case 2:
          return c == '@' || c == '/' || c == ':';
        case 4:
          return false;
        default:
          return true;
      }
    default:
      return true;
  }
}

}  // namespace

std::string EscapeSQLStr(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  while (!text.empty()) {
    ostrel::DecodedRune d = ostrel::DecodeRune(text);
    if (d.rune == '\'') {
      out += "''";
    } else if (d.rune == '\\') {
      out += "\\\\";
    } else if (d.rune == ostrel::kRuneError && d.width == 1) {
      ostrel::AppendUtf8(out, ostrel::kRuneError);
    } else {
      out.append(text.substr(0, d.width));
    }
    text.remove_prefix(d.width);
  }
  return out;
}

std::string UnEscapeStr4Line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == text.size()) break;
    int ctl = ostrel::ControlEscape(text[i]);
    out += ctl >= 0 ? static_cast<char>(ctl) : text[i];
  }
  return out;
}

std::string EscapeJsonStr(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  auto append_u = [&out](char32_t v) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
      out += kUpperHexDigits[(v >> shift) & 0xF];
  };
  while (!text.empty()) {
    ostrel::DecodedRune d = ostrel::DecodeRune(text);
    text.remove_prefix(d.width);
    char32_t r = d.rune;
    switch (r) {
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (r < 0x20) {
      append_u(r);  // raw control bytes are not valid inside a JSON string
    } else if (r <= 0xFF) {
      ostrel::AppendUtf8(out, r);
    } else if (r <= 0xFFFF) {
      append_u(r);
    } else {
      char32_t v = r - 0x10000;
      append_u(0xD800 + (v >> 10));
      append_u(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

std::string Binary2Hex(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kUpperHexDigits[c >> 4];
    out += kUpperHexDigits[c & 0xF];
  }
  return out;
}

std::string Binary2Hex(const ostrel::Bytes& data) {
  return Binary2Hex(data.view());
}

std::string EscapeExUrl(std::string_view text, int mode) {
  std::size_t hex = 0;
  bool blank = false;
  for (unsigned char c : text) {
    if (!UrlShouldEscape(c, mode)) continue;
    if (c == ' ' && mode == 3) {
      blank = true;
    } else {
      hex++;
    }
  }
  if (hex == 0 && !blank) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2 * hex);
  for (unsigned char c : text) {
    if (c == ' ' && mode == 3) {
      out += '+';
    } else if (UrlShouldEscape(c, mode)) {
      out += '%';
      out += kUpperHexDigits[c >> 4];
      out += kUpperHexDigits[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string UrlEncodeStr(std::string_view text) {
  return EscapeExUrl(text, 3);
}

}  // namespace goutils::utils
