// StrMap: the text-to-text map of connection and plug-in settings, with its parsers
// (URL form, key/value lines, command-line words), typed getters and sorted encoders.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/time.h"
#include "ostrel/value.h"

namespace ostrel {

// Keys are kept in byte order (std::string compares bytes as unsigned), which is the
// ascending order every encoder writes. No lock: the owner serialises access. An Object,
// so it travels inside a Value as the argument of factory create functions.
class StrMap : public Object {
 public:
  using Items = std::map<std::string, std::string, std::less<>>;
  // Returns a new key, a new value and whether to keep the pair.
  using MapFunc = std::function<std::optional<std::pair<std::string, std::string>>(
      const std::string& key, const std::string& value)>;
  using Filter = std::function<bool(const std::string& key, const std::string& value)>;

  StrMap() = default;
  StrMap(std::initializer_list<Items::value_type> items) : items_(items) {}

  // Plain map access.
  void Set(std::string key, std::string value) { items_[std::move(key)] = std::move(value); }
  // The stored value, or null when the key is absent.
  const std::string* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  void Delete(std::string_view key);
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Items& items() const { return items_; }

  // Parsers: each adds to what the map holds, a later pair overwriting an earlier one.
  // "k=v&k2=v2", query-unescaped; pieces with an empty or malformed key are skipped.
  void URLFormDecode(std::string_view text);
  // Pairs cut at `pair_sep`, each cut at its first `kv_sep`; keys trimmed, empty ones skipped.
  void ParseKVPairs(std::string_view text, std::string_view kv_sep, std::string_view pair_sep);
  // As ParseKVPairs, keys untrimmed and, with `lower`, turned to lower case.
  void ParseKVPairsEx(std::string_view text, std::string_view kv_sep, std::string_view pair_sep,
                      bool lower);
  // Command-line words "-key=value"; a bare first word is stored under "0", a later bare
  // word under itself ("-v" gives v=v).
  void ParseCmdArgs(std::span<const std::string> args);
  void CopyFrom(const StrMap& other);
  // Removes the keys; returns how many were given.
  std::size_t DeleteByKeylst(std::initializer_list<std::string_view> keys);
  void Reset() { items_.clear(); }

  // Typed getters: the caller's default when the key is absent or the value unreadable.
  std::string StringByName(std::string_view key, std::string_view def) const;
  std::int64_t IntByName(std::string_view key, std::int64_t def) const;
  double Float64ByName(std::string_view key, double def) const;
  std::uint8_t U8ByName(std::string_view key, std::uint8_t def) const;
  std::int8_t Int8ByName(std::string_view key, std::int8_t def) const;
  std::int16_t Int16ByName(std::string_view key, std::int16_t def) const;
  // Unix seconds as a local time; the default when absent, unreadable or -99999.
  Time UnixTimeByName(std::string_view key, const Time& def) const;

  // Encoders, all in ascending key order.
  std::string Encode(std::string_view kv_sep, std::string_view pair_sep) const;
  // Calls fn for each pair; stops right after the first call that returns false.
  void SortRange(const Filter& fn) const;
  std::string SortRangeEncode(std::string_view kv_sep, std::string_view pair_sep,
                              const Filter& filter) const;
  // The pairs that `fn` keeps, written with their new keys and values, sorted by new key.
  std::string SortRangeEncodeEx(std::string_view kv_sep, std::string_view pair_sep,
                                const MapFunc& fn) const;
  // The pairs the filter accepts, query-escaped, sorted by escaped key.
  std::string SortRangeUrlEncode(const Filter& filter) const;
  std::string URLFormEncode() const;
  // The canonical key of a connection: the listed keys that the map holds, in list order,
  // as key=value query-escaped and joined by "&".
  std::string URLFormEncodeKeylst(std::initializer_list<std::string_view> keys) const;
  std::string URLFormEncodeKeylst(std::span<const std::string> keys) const;
  // Pairs joined by "&", escaping only control bytes, "%", "&", "+", "=" and "?".
  std::string URLEncode0() const;
  // The text with every key, letter case ignored, replaced by its value (see ReplaceAll).
  std::string ExecReplace(std::string_view text) const;

 private:
  Items items_;
};

using StrMapRef = std::shared_ptr<StrMap>;

inline StrMapRef NewStrMap() {
  return std::make_shared<StrMap>();
}

}  // namespace ostrel
