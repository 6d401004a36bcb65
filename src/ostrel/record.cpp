// Field lookup, setting with a readable error, and the reading of key:"value" tags by these
// rules (blank-separated pairs, values in double quotes with escapes).
#include "ostrel/record.h"

#include "ostrel/format.h"
#include "ostrel/hex_digit.h"
#include "ostrel/strings.h"
#include "ostrel/unicode.h"

namespace ostrel {
namespace {

// The body of a double-quoted tag value with its escapes undone; nullopt when malformed.
std::optional<std::string> UnquoteTagValue(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  out.reserve(q.size());
  for (std::size_t i = 0; i < q.size();) {
    char c = q[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      i++;
      continue;
    }
    if (++i >= q.size()) return std::nullopt;
    char e = q[i++];
    if (int ctl = ControlEscape(e); ctl >= 0) {
      out += static_cast<char>(ctl);
      continue;
    }
    switch (e) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x':
      case 'u':
      case 'U': {
        std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (q.size() - i < n) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < n; k++) {
          int d = HexDigitValue(q[i + k]);
          if (d < 0) return std::nullopt;
          v = v * 16 + static_cast<std::uint32_t>(d);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > kMaxRune || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          AppendUtf8(out, v);
        }
        break;
      }
      default: {
        if (e < '0' || e > '7' || q.size() - i < 2) return std::nullopt;
        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
        for (int k = 0; k < 2; k++) {
          char d = q[i++];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<std::uint32_t>(d - '0');
        }
        if (v > 255) return std::nullopt;
        out += static_cast<char>(v);
        break;
      }
    }
  }
  return out;
}

}  // namespace

Error Field::Set(Record& rec, const Value& v) const {
  if (setter(rec, v)) return nullptr;
  return Errorf("字段[%s]不能存放%s类型的值", name, v.TypeName());
}

std::string Field::Tag(std::string_view key) const {
  return TagGet(tag, key);
}

const Field* FindField(const Record& rec, std::string_view name) {
  for (const Field& f : rec.Fields()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<std::string> TagLookup(std::string_view tag, std::string_view key) {
  while (!tag.empty()) {
    std::size_t i = 0;
    while (i < tag.size() && tag[i] == ' ')
      i++;
    tag.remove_prefix(i);
    if (tag.empty()) break;
    i = 0;
    while (i < tag.size() && static_cast<unsigned char>(tag[i]) > ' ' && tag[i] != ':' &&
           tag[i] != '"' && tag[i] != 0x7f) {
      i++;
    }
    if (i == 0 || i + 1 >= tag.size() || tag[i] != ':' || tag[i + 1] != '"') break;
    std::string_view name = tag.substr(0, i);
    tag.remove_prefix(i + 1);
    i = 1;
    while (i < tag.size() && tag[i] != '"') {
      if (tag[i] == '\\') i++;
      i++;
    }
    if (i >= tag.size()) break;
    std::string_view quoted = tag.substr(0, i + 1);
    tag.remove_prefix(i + 1);
    if (name == key) return UnquoteTagValue(quoted);
  }
  return std::nullopt;
}

std::string TagGet(std::string_view tag, std::string_view key) {
  return TagLookup(tag, key).value_or(std::string());
}

}  // namespace ostrel
