// Separated lists and cutting at characters; every walk is over UTF-8 characters, so a
// separator never matches inside a multi-byte character.
#include "goutils/utils/strlist.h"

#include "ostrel/unicode.h"

namespace goutils::utils {
namespace {

// The width of the first character, or 0 for the empty text.
std::size_t StrListFirstCharWidth(std::string_view s) {
  return ostrel::DecodeRune(s).width;
}

template <class IsSep>
int RangePieces(std::string_view text, const PieceFunc& fn, IsSep is_sep) {
  int count = 0;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    ostrel::DecodedRune d = ostrel::DecodeRune(text.substr(i));
    if (is_sep(d.rune)) {
      bool go_on = fn(count, text.substr(start, i - start));
      count++;
      if (!go_on) return count;
      start = i + d.width;
    }
    i += d.width;
  }
  if (start < text.size()) {
    fn(count, text.substr(start));
    count++;
  }
  return count;
}

// The byte offset and width of the character accepted for the time numbered n, or npos.
std::pair<std::size_t, std::size_t> FindNthAccepted(std::string_view text, int n,
                                                    const std::function<bool(char32_t)>& test) {
  int seen = 0;
  for (std::size_t i = 0; i < text.size();) {
    ostrel::DecodedRune d = ostrel::DecodeRune(text.substr(i));
    if (test(d.rune) && seen++ == n) return {i, d.width};
    i += d.width;
  }
  return {std::string_view::npos, 0};
}

std::pair<std::string_view, std::string_view> CutAtAccepted(
    std::string_view text, int mode, std::pair<std::size_t, std::size_t> at) {
  auto [idx, width] = at;
  if (idx == std::string_view::npos || (idx == 0 && mode != 1)) return {text.substr(0, 0), text};
  std::size_t cut = mode == 1 ? idx + width : idx;
  return {text.substr(0, cut), text.substr(cut)};
}

}  // namespace

std::tuple<std::string_view, std::string_view, std::string_view> Split3Str(std::string_view text,
                                                                           std::string_view sep) {
  if (text.empty()) return {};
  std::string_view parts[3];
  int n = 0;
  while (n < 2) {
    std::size_t at = 0, skip = 0;
    if (sep.empty()) {
      at = StrListFirstCharWidth(text);
      if (at == 0 || at == text.size()) break;
    } else {
      at = text.find(sep);
      if (at == std::string_view::npos) break;
      skip = sep.size();
    }
    parts[n++] = text.substr(0, at);
    text.remove_prefix(at + skip);
  }
  parts[n] = text;
  return {parts[0], parts[1], parts[2]};
}

int RangeStringSep(std::string_view text, char32_t sep, const PieceFunc& fn) {
  return RangePieces(text, fn, [sep](char32_t r) { return r == sep; });
}

int RangeStringSep2(std::string_view text, const PieceFunc& fn, char32_t sep1, char32_t sep2) {
  return RangePieces(text, fn, [sep1, sep2](char32_t r) { return r == sep1 || r == sep2; });
}

bool ContainElement(std::string_view list, std::string_view piece, char32_t sep) {
  bool found = false;
  RangeStringSep(list, sep, [&](int, std::string_view p) {
    found = p == piece;
    return !found;
  });
  return found;
}

std::string FindNonElement(std::string_view list, std::string_view candidates, char32_t sep) {
  std::string out;
  bool first = true;
  RangeStringSep(candidates, sep, [&](int, std::string_view p) {
    if (!ContainElement(list, p, sep)) {
      if (!first) ostrel::AppendUtf8(out, sep);
      out.append(p);
      first = false;
    }
    return true;
  });
  return out;
}

std::vector<std::string> DeleteStrlstEle(std::vector<std::string> list,
                                         const std::function<bool(const std::string&)>& pred) {
  std::vector<bool> drop(list.size());
  for (std::size_t i = list.size(); i-- > 0;)
    drop[i] = pred(list[i]);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); i++) {
    if (drop[i]) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    kept++;
  }
  list.resize(kept);
  return list;
}

int StrIndex(std::string_view text, const std::vector<std::string>& list) {
  for (std::size_t i = 0; i < list.size(); i++) {
    if (list[i] == text) return static_cast<int>(i);
  }
  return -1;
}

int StrIndexIgnoreCase(std::string_view text, const std::vector<std::string>& list) {
  const std::string lower = ostrel::ToLower(text);
  for (std::size_t i = 0; i < list.size(); i++) {
    if (ostrel::ToLower(list[i]) == lower) return static_cast<int>(i);
  }
  return -1;
}

std::string CheckGetStrlist(const std::vector<std::string>& list, int index, std::string_view def) {
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return std::string(def);
  return list[static_cast<std::size_t>(index)];
}

std::pair<std::string_view, std::string_view> CutPrefixFunc(
    std::string_view text, int mode, const std::function<bool(char32_t)>& test) {
  return CutAtAccepted(text, mode, FindNthAccepted(text, 0, test));
}

std::pair<std::string_view, std::string_view> CutNPrefixFunc(
    std::string_view text, int n, int mode, const std::function<bool(char32_t)>& test) {
  return CutAtAccepted(text, mode, FindNthAccepted(text, n, test));
}

std::pair<std::string_view, std::string_view> CutPrefixByRune(std::string_view text, int n,
                                                              int mode, char32_t ch) {
  return CutNPrefixFunc(text, n, mode, [ch](char32_t r) { return r == ch; });
}

std::string CheckAddPrefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) return std::string(text);
  std::string out(prefix);
  out.append(text);
  return out;
}

std::pair<std::string_view, bool> CheckTrimSuffix(std::string_view text, std::string_view suffix) {
  if (!text.ends_with(suffix)) return {text, false};
  return {text.substr(0, text.size() - suffix.size()), true};
}

std::string CombineIfNotEmpty(std::string_view prefix, std::string_view text) {
  if (text.empty()) return "";
  std::string out(prefix);
  out.append(text);
  return out;
}

}  // namespace goutils::utils
