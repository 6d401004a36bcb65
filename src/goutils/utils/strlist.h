// Splitting of separated lists, searches in lists of texts and cutting of texts at a
// character, as configuration values and request paths need them. Helpers that only cut
// return views into their input.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace goutils::utils {

// The text cut at the first two separators; missing parts are empty, the third keeps any
// further separators. An empty separator cuts after the first and the second character.
std::tuple<std::string_view, std::string_view, std::string_view> Split3Str(std::string_view text,
                                                                           std::string_view sep);

// Called with (index from 0, piece); returning false stops the walk.
using PieceFunc = std::function<bool(int, std::string_view)>;
// Delivers each piece before a separator (empty pieces too), then what follows the last
// separator when it is not empty; returns the number of pieces delivered.
int RangeStringSep(std::string_view text, char32_t sep, const PieceFunc& fn);
// The same with two separators, either of which cuts.
int RangeStringSep2(std::string_view text, const PieceFunc& fn, char32_t sep1, char32_t sep2);

// Whether a piece of `list` equals `piece`.
bool ContainElement(std::string_view list, std::string_view piece, char32_t sep);
// The pieces of `candidates` that are not pieces of `list`, in order, joined by `sep`.
std::string FindNonElement(std::string_view list, std::string_view candidates, char32_t sep);
// The list without the elements the predicate accepts; the predicate sees each element once,
// from the last to the first.
std::vector<std::string> DeleteStrlstEle(std::vector<std::string> list,
                                         const std::function<bool(const std::string&)>& pred);
// The index of the first element equal to the text, else -1.
int StrIndex(std::string_view text, const std::vector<std::string>& list);
// StrIndex with both sides in lower case.
int StrIndexIgnoreCase(std::string_view text, const std::vector<std::string>& list);
// The element at the index, or `def` outside the list.
std::string CheckGetStrlist(const std::vector<std::string>& list, int index, std::string_view def);

// Cuts the text at the first character the test accepts: mode 1 keeps that character at the
// end of the first part, other modes at the start of the second. Nothing accepted, or the
// first character accepted outside mode 1, gives ("", text).
std::pair<std::string_view, std::string_view> CutPrefixFunc(
    std::string_view text, int mode, const std::function<bool(char32_t)>& test);
// CutPrefixFunc at the character accepted for the time numbered n (from 0).
std::pair<std::string_view, std::string_view> CutNPrefixFunc(
    std::string_view text, int n, int mode, const std::function<bool(char32_t)>& test);
// CutNPrefixFunc at occurrences of `ch`; ("a", "/b/c") for "a/b/c", 0, 0, '/'.
std::pair<std::string_view, std::string_view> CutPrefixByRune(std::string_view text, int n,
                                                              int mode, char32_t ch);

// The text with the prefix in front unless it already begins with it.
std::string CheckAddPrefix(std::string_view text, std::string_view prefix);
// (text without the suffix, true) when it ends with it, else (text, false).
std::pair<std::string_view, bool> CheckTrimSuffix(std::string_view text, std::string_view suffix);
// The empty text for an empty text, else prefix + text.
std::string CombineIfNotEmpty(std::string_view prefix, std::string_view text);

}  // namespace goutils::utils
