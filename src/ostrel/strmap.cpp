// StrMap parsers, getters and encoders. The encoders' byte-exact output is the canonical
// key that shared connections are stored under, so their order and escaping are fixed.
#include "ostrel/strmap.h"

#include <algorithm>
#include <vector>

#include "ostrel/numconv.h"
#include "ostrel/strings.h"
#include "ostrel/unicode.h"
#include "ostrel/urlescape.h"

namespace ostrel {
namespace {

// Calls fn for every piece of the text cut at each separator; an empty separator cuts
// after each UTF-8 character.
template <class Fn>
void ForEachPiece(std::string_view text, std::string_view sep, Fn&& fn) {
  if (sep.empty()) {
    while (!text.empty()) {
      std::size_t w = DecodeRune(text).width;
      fn(text.substr(0, w));
      text.remove_prefix(w);
    }
    return;
  }
  while (true) {
    std::size_t at = text.find(sep);
    if (at == std::string_view::npos) {
      fn(text);
      return;
    }
    fn(text.substr(0, at));
    text.remove_prefix(at + sep.size());
  }
}

// Escapes the bytes that would break a "k=v&k=v" text, and leaves all others as they are.
std::string UrlEncode0Text(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x20 || c == '%' || c == '&' || c == '+' || c == '=' || c == '?') {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void AppendPair(std::string& out, std::string_view kv_sep, std::string_view pair_sep,
                std::string_view key, std::string_view value) {
  if (!out.empty()) out.append(pair_sep);
  out.append(key);
  out.append(kv_sep);
  out.append(value);
}

}  // namespace

const std::string* StrMap::Find(std::string_view key) const {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : &it->second;
}

void StrMap::Delete(std::string_view key) {
  auto it = items_.find(key);
  if (it != items_.end()) items_.erase(it);
}

void StrMap::URLFormDecode(std::string_view text) {
  ForEachPiece(text, "&", [&](std::string_view piece) {
    auto eq = piece.find('=');
    std::string_view raw_key = piece.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
    auto key = QueryUnescape(raw_key);
    if (key.err || key.value.empty()) return;
    auto value = QueryUnescape(raw_value);
    Set(std::move(key.value), value.err ? std::string() : std::move(value.value));
  });
}

void StrMap::ParseKVPairs(std::string_view text, std::string_view kv_sep,
                          std::string_view pair_sep) {
  ForEachPiece(text, pair_sep, [&](std::string_view piece) {
    auto [key, value] = Split2Str(piece, kv_sep);
    key = Trim(key);
    if (!key.empty()) Set(std::string(key), std::string(value));
  });
}

void StrMap::ParseKVPairsEx(std::string_view text, std::string_view kv_sep,
                            std::string_view pair_sep, bool lower) {
  ForEachPiece(text, pair_sep, [&](std::string_view piece) {
    auto [key, value] = Split2Str(piece, kv_sep);
    if (key.empty()) return;
    Set(lower ? ToLower(key) : std::string(key), std::string(value));
  });
}

void StrMap::ParseCmdArgs(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); i++) {
    auto [key, value] = Split2Str(args[i], "=");
    if (key.empty()) continue;
    if (key.starts_with('-')) key.remove_prefix(1);
    value = CheckTrimQuoteChr(value, '"');
    if (!value.empty()) {
      Set(std::string(key), std::string(value));
    } else if (i == 0) {
      Set("0", std::string(key));
    } else {
      Set(std::string(key), std::string(key));
    }
  }
}

void StrMap::CopyFrom(const StrMap& other) {
  if (&other == this) return;
  for (const auto& [k, v] : other.items_)
    items_[k] = v;
}

std::size_t StrMap::DeleteByKeylst(std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    Delete(k);
  return keys.size();
}

std::string StrMap::StringByName(std::string_view key, std::string_view def) const {
  const std::string* v = Find(key);
  return v ? *v : std::string(def);
}

std::int64_t StrMap::IntByName(std::string_view key, std::int64_t def) const {
  const std::string* v = Find(key);
  return v ? StrToIntDef(*v, def) : def;
}

double StrMap::Float64ByName(std::string_view key, double def) const {
  const std::string* v = Find(key);
  return v ? StrToFloat64Def(*v, def) : def;
}

std::uint8_t StrMap::U8ByName(std::string_view key, std::uint8_t def) const {
  return static_cast<std::uint8_t>(IntByName(key, def));
}

std::int8_t StrMap::Int8ByName(std::string_view key, std::int8_t def) const {
  return static_cast<std::int8_t>(IntByName(key, def));
}

std::int16_t StrMap::Int16ByName(std::string_view key, std::int16_t def) const {
  return static_cast<std::int16_t>(IntByName(key, def));
}

Time StrMap::UnixTimeByName(std::string_view key, const Time& def) const {
  constexpr std::int64_t kMissing = -99999;
  std::int64_t sec = IntByName(key, kMissing);
  if (sec == kMissing) return def;
  return Time::Unix(sec, 0, Location::Local());
}

std::string StrMap::Encode(std::string_view kv_sep, std::string_view pair_sep) const {
  std::string out;
  for (const auto& [k, v] : items_)
    AppendPair(out, kv_sep, pair_sep, k, v);
  return out;
}

void StrMap::SortRange(const Filter& fn) const {
  for (const auto& [k, v] : items_) {
    if (!fn(k, v)) return;
  }
}

std::string StrMap::SortRangeEncode(std::string_view kv_sep, std::string_view pair_sep,
                                    const Filter& filter) const {
  std::string out;
  for (const auto& [k, v] : items_) {
    if (filter(k, v)) AppendPair(out, kv_sep, pair_sep, k, v);
  }
  return out;
}

std::string StrMap::SortRangeEncodeEx(std::string_view kv_sep, std::string_view pair_sep,
                                      const MapFunc& fn) const {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& [k, v] : items_) {
    if (auto pair = fn(k, v)) kept.push_back(std::move(*pair));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : kept)
    AppendPair(out, kv_sep, pair_sep, k, v);
  return out;
}

std::string StrMap::SortRangeUrlEncode(const Filter& filter) const {
  return SortRangeEncodeEx(
      "=", "&",
      [&](const std::string& k,
          const std::string& v) -> std::optional<std::pair<std::string, std::string>> {
        if (!filter(k, v)) return std::nullopt;
        return std::make_pair(QueryEscape(k), QueryEscape(v));
      });
}

std::string StrMap::URLFormEncode() const {
  std::string out;
  for (const auto& [k, v] : items_)
    AppendPair(out, "=", "&", QueryEscape(k), QueryEscape(v));
  return out;
}

std::string StrMap::URLFormEncodeKeylst(std::initializer_list<std::string_view> keys) const {
  std::string out;
  for (std::string_view k : keys) {
    if (const std::string* v = Find(k)) AppendPair(out, "=", "&", QueryEscape(k), QueryEscape(*v));
  }
  return out;
}

std::string StrMap::URLFormEncodeKeylst(std::span<const std::string> keys) const {
  std::string out;
  for (const std::string& k : keys) {
    if (const std::string* v = Find(k)) AppendPair(out, "=", "&", QueryEscape(k), QueryEscape(*v));
  }
  return out;
}

std::string StrMap::URLEncode0() const {
  std::string out;
  for (const auto& [k, v] : items_) {
    AppendPair(out, "=", "&", UrlEncode0Text(k), UrlEncode0Text(v));
  }
  return out;
}

std::string StrMap::ExecReplace(std::string_view text) const {
  std::string out(text);
  for (const auto& [k, v] : items_)
    out = ReplaceAll(out, k, v);
  return out;
}

}  // namespace ostrel
