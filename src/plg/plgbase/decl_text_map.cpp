// A tolerant scan of JSON text for the values of "sql" members and the strings of texts that
// hold JSON (templates), followed through their escapes, and the "$$" pairs outside SQL.
#include "plg/plgbase/decl_text_map.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "ostrel/strings.h"
#include "ostrel/unicode.h"

namespace plg::plgbase {
namespace {

// What a scan of one text finds, in that text's positions.
struct TextScan {
  std::vector<DeclTextMap::SqlField> sql;
  std::vector<std::tuple<std::size_t, std::size_t, int>> inner_strings;  // with their level
};

// Texts holding JSON are followed this many levels deep.
constexpr int kMaxSqlFieldNesting = 4;
constexpr std::string_view kSqlMember = "sql";
constexpr std::string_view kDatasourceMember = "datasource";

// The position of the quote that ends the JSON string opened at `open`, or the text's end.
std::size_t JsonStringEnd(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); i++) {
    if (text[i] == '\\') {
      i++;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return text.size();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hexadecimal digits at `at`, or -1.
int Hex4(std::string_view raw, std::size_t at) {
  if (at + 4 > raw.size()) return -1;
  int v = 0;
  for (std::size_t k = at; k < at + 4; k++) {
    const int h = HexValue(raw[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

std::string DecodeJsonText(std::string_view raw, std::vector<std::size_t>* where) {
  std::string out;
  auto emit = [&](std::string_view bytes, std::size_t from) {
    out += bytes;
    if (where) where->insert(where->end(), bytes.size(), from);
  };
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t from = i;
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      emit(raw.substr(i, 1), from);
      i++;
      continue;
    }
    const char e = raw[i + 1];
    i += 2;
    if (e != 'u') {
      // \b \f \n \r \t as their control characters; a quote, backslash or slash as itself
      const int ctl = ostrel::ControlEscape(e);
      const char c = ctl >= 0 ? static_cast<char>(ctl) : e;
      emit(std::string_view(&c, 1), from);
      continue;
    }
    int cp = Hex4(raw, i);
    if (cp < 0) {
      emit(raw.substr(from, 2), from);
      continue;
    }
    i += 4;
    if (cp >= 0xD800 && cp < 0xDC00 && raw.substr(i, 2) == "\\u") {
      const int low = Hex4(raw, i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
    }
    std::string bytes;
    ostrel::AppendUtf8(bytes, static_cast<char32_t>(cp));
    emit(bytes, from);
  }
  if (where) where->push_back(raw.size());
  return out;
}

namespace {

bool LooksLikeJson(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '{' || c == '[';
  }
  return false;
}

// `depth` counts the texts held in strings around this one (0 for the declaration itself).
void ScanSqlFields(std::string_view text, int depth, TextScan& out) {
  struct Frame {
    bool object;
    bool key_next;                        // in an object: the next text is a key
    std::string key;                      // the key of the member whose value comes
    bool sql_value;                       // this container is the value of an "sql" member
    std::size_t begin;                    // where it opened
    std::vector<std::size_t> sql_fields;  // in an object: its "sql" members (in out.sql)
    std::optional<std::pair<std::size_t, std::size_t>> datasource;  // its "datasource" text
  };
  std::vector<Frame> stack;
  auto member_next = [&](std::string_view key) {
    return !stack.empty() && stack.back().object && !stack.back().key_next &&
           stack.back().key == key;
  };
  auto add_sql_field = [&](DeclTextMap::SqlField field) {
    if (!stack.empty()) stack.back().sql_fields.push_back(out.sql.size());
    out.sql.push_back(field);
  };
  // An object ends: its SQL fields learn where the data source beside them is written.
  auto close_frame = [&](const Frame& f) {
    for (std::size_t k : f.sql_fields)
      out.sql[k].datasource = f.datasource;
  };
  for (std::size_t i = 0; i < text.size(); i++) {
    switch (text[i]) {
      case '"': {
        const std::size_t end = JsonStringEnd(text, i);
        const std::string_view raw = text.substr(i + 1, end - i - 1);
        if (depth > 0) out.inner_strings.emplace_back(i + 1, end, depth + 1);
        if (!stack.empty() && stack.back().object && stack.back().key_next) {
          stack.back().key = DecodeJsonText(raw, nullptr);
        } else if (member_next(kSqlMember)) {
          add_sql_field({i + 1, end, true, std::nullopt});
        } else if (member_next(kDatasourceMember)) {
          stack.back().datasource.emplace(i + 1, end);
        } else if (depth < kMaxSqlFieldNesting && LooksLikeJson(DecodeJsonText(raw, nullptr))) {
          std::vector<std::size_t> where;
          const std::string inner = DecodeJsonText(raw, &where);
          TextScan nested;
          ScanSqlFields(inner, depth + 1, nested);
          const std::size_t at = i + 1;
          auto outer = [&](std::size_t pos) { return at + where[pos]; };
          for (const DeclTextMap::SqlField& f : nested.sql) {
            DeclTextMap::SqlField mapped{outer(f.begin), outer(f.end), f.text, std::nullopt};
            if (f.datasource) {
              mapped.datasource.emplace(outer(f.datasource->first), outer(f.datasource->second));
            }
            out.sql.push_back(mapped);
          }
          for (const auto& [b, e, level] : nested.inner_strings)
            out.inner_strings.emplace_back(outer(b), outer(e), level);
        }
        i = end;
        break;
      }
      case '{':
      case '[': {
        const bool sql_value = member_next(kSqlMember);
        stack.push_back(Frame{text[i] == '{', true, "", sql_value, i, {}, std::nullopt});
        break;
      }
      case '}':
      case ']': {
        if (stack.empty()) break;
        const Frame f = std::move(stack.back());
        stack.pop_back();
        close_frame(f);
        if (f.sql_value) add_sql_field({f.begin, i + 1, false, std::nullopt});
        break;
      }
      case ':':
        if (!stack.empty() && stack.back().object) stack.back().key_next = false;
        break;
      case ',':
        if (!stack.empty() && stack.back().object) {
          stack.back().key_next = true;
          stack.back().key.clear();
        }
        break;
      default:
        break;
    }
  }
  // An SQL value left open reaches the end of the text.
  while (!stack.empty()) {
    const Frame f = std::move(stack.back());
    stack.pop_back();
    close_frame(f);
    if (f.sql_value) add_sql_field({f.begin, text.size(), false, std::nullopt});
  }
}

}  // namespace

DeclTextMap::DeclTextMap(std::string_view text) {
  TextScan scan;
  ScanSqlFields(text, 0, scan);
  sql_ = std::move(scan.sql);
  for (const auto& [b, e, level] : scan.inner_strings)
    inner_strings_.push_back(Span{b, e, level});
}

bool DeclTextMap::Overlaps(std::size_t pos, std::size_t len) const {
  for (const SqlField& s : sql_) {
    if (pos < s.end && s.begin < pos + len) return true;
  }
  return false;
}

const DeclTextMap::SqlField* DeclTextMap::SqlFieldAt(std::size_t pos) const {
  for (const SqlField& s : sql_) {
    if (s.begin <= pos && pos < s.end) return &s;
  }
  return nullptr;
}

std::vector<std::size_t> DeclTextMap::SqlFieldBegins() const {
  std::vector<std::size_t> begins;
  for (const SqlField& s : sql_)
    begins.push_back(s.begin);
  std::sort(begins.begin(), begins.end());
  return begins;
}

int DeclTextMap::TextLevel(std::size_t pos) const {
  int level = 1;
  for (const Span& s : inner_strings_) {
    if (s.begin <= pos && pos < s.end) level = std::max(level, s.level);
  }
  return level;
}

std::string EscapeJsonLevels(std::string_view text, int levels) {
  std::string out = ostrel::EscapeJsonStrSimple(text);
  for (int i = 1; i < levels; i++)
    out = ostrel::EscapeJsonStrSimple(out);
  return out;
}

std::string DecodeJsonLevels(std::string_view raw, int levels) {
  std::string out(raw);
  for (int i = 0; i < levels; i++)
    out = DecodeJsonText(out, nullptr);
  return out;
}

std::optional<PlaceholderAt> NthPlaceholderOutsideSql(std::string_view text, const DeclTextMap& sql,
                                                      int n) {
  int seen = 0;
  for (std::size_t from = 0;;) {
    const std::size_t open = text.find("$$", from);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = text.find("$$", open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    from = close + 2;
    if (sql.Overlaps(open, from - open)) continue;
    PlaceholderAt at{open, std::string(text.substr(open + 2, close - open - 2))};
    if (at.name.empty()) return std::nullopt;
    if (seen++ == n) return at;
  }
}

std::string ReplaceOutsideSql(std::string_view text, const DeclTextMap& sql, std::string_view from,
                              const std::function<std::string(std::size_t pos)>& to) {
  std::string out;
  std::size_t last = 0;
  for (std::size_t pos = text.find(from); pos != std::string_view::npos;
       pos = text.find(from, pos + from.size())) {
    if (sql.Overlaps(pos, from.size())) continue;
    out.append(text, last, pos - last).append(to(pos));
    last = pos + from.size();
  }
  out.append(text, last);
  return out;
}

}  // namespace plg::plgbase
