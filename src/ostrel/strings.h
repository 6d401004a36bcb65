// Small text helpers shared by the whole program: splitting, trimming, padding,
// case-insensitive replacement, hexadecimal forms, hashes and JSON string bodies.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/hex_digit.h"

namespace ostrel {

// The text without blanks, tabs, carriage returns and line feeds at both ends.
std::string_view Trim(std::string_view s);

// The text cut at the first separator: (before, after). A missing separator gives
// (s, ""); an empty separator cuts after the first UTF-8 character.
std::pair<std::string_view, std::string_view> Split2Str(std::string_view s, std::string_view sep);

// A number and its unit word: "1.5h" gives ("1.5", "h"), "2 分钟" gives ("2", "分钟").
std::pair<std::string_view, std::string_view> SplitQuantifiersUnits(std::string_view s);

// The n-th (from 0) text between a start marker and the next end marker, or "".
std::string_view GetBetween(std::string_view s, std::string_view start, std::string_view end,
                            int n);

// The first n UTF-8 characters of the text.
std::string_view LeftStr(std::string_view s, int n);

std::string CheckAddSuffix(std::string_view s, std::string_view suffix);
// The rest after the prefix and true, or the text unchanged and false.
std::pair<std::string_view, bool> CheckTrimPrefix(std::string_view s, std::string_view prefix);
// The text without a quote character at both ends, when it is longer than two bytes.
std::string_view CheckTrimQuoteChr(std::string_view s, char quote);

// Every occurrence of `old_text`, letter case ignored, replaced by `repl`. In `repl`, "$0"
// and "${0}" stand for the text matched and "$$" for one "$"; any other "$" is copied.
std::string ReplaceAll(std::string_view s, std::string_view old_text, std::string_view repl);

// The text padded after (Suffix) or before (Prefix) with copies of `fill` to `width` bytes.
std::string AddSuffixForWidth(std::string_view s, int width, std::string_view fill);
std::string AddPrefixForWidth(std::string_view s, int width, std::string_view fill);

// The first n bytes (all when n <= 0) as upper-case hexadecimal pairs, each followed by sep.
std::string BufToHexStr(std::string_view buf, int n, std::string_view sep);
// For log lines: at most `max` bytes as BufToHexStr writes them, then "…" when the buffer
// was longer.
std::string HexForLog(std::string_view buf, std::size_t max, std::string_view sep);
// Hands the bytes written in hexadecimal (blanks, CR and LF ignored) to `fn` until it
// returns false or a pair is not hexadecimal; returns how many were handed over.
int RangeByteFromHexStr(std::string_view hex, const std::function<bool(std::uint8_t)>& fn);
bool CheckByteIn(char c, std::string_view list);
std::string_view TrimRightBytes(std::string_view buf, std::string_view list);

// MD5 digest as 32 lower-case hexadecimal digits.
std::string MD5Buf(std::string_view buf);
// The sum of the bytes modulo n, for spreading items over n groups; n must not be 0.
int HashStr(std::string_view s, int n);
// "0x" and the address in lower-case hexadecimal; a unique id for an object.
std::string ObjectHexAddr(const void* p);

// The body of a JSON string for the text; invalid UTF-8 becomes U+FFFD.
std::string EscapeJsonStrSimple(std::string_view s);
// The control character that a backslash before `e` stands for: a, b, f, n, r, t and v
// give bell, backspace, form feed, line feed, carriage return, tab and vertical tab; -1
// for any other character.
int ControlEscape(char e);

}  // namespace ostrel
