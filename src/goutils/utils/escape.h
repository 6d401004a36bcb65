// Escaping of texts for SQL literals, JSON strings, URLs and hexadecimal dumps, and the
// undoing of backslash escapes in a line.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/bytes.h"

namespace goutils::utils {

// The text for use inside a single-quoted SQL literal: "'" and "\" doubled; invalid UTF-8
// becomes U+FFFD.
std::string EscapeSQLStr(std::string_view text);
// Undoes backslash escapes byte by byte (\n \r \t \a \b \f \v; any other escaped byte stands
// for itself); a backslash at the very end is dropped.
std::string UnEscapeStr4Line(std::string_view text);
// The body of a JSON string: the usual escapes, characters up to U+00FF as themselves, others
// as \uXXXX (upper-case digits, surrogate pairs above U+FFFF); invalid UTF-8 counts as U+FFFD.
std::string EscapeJsonStr(std::string_view text);
// Two upper-case hexadecimal digits per byte.
std::string Binary2Hex(const ostrel::Bytes& data);
std::string Binary2Hex(std::string_view data);
// Percent-escaping for URLs by mode: 1 path, 2 user information, 3 query component (blank as
// "+"), 4 fragment, any other value escapes every reserved character.
std::string EscapeExUrl(std::string_view text, int mode);
// EscapeExUrl in the query-component mode.
std::string UrlEncodeStr(std::string_view text);

}  // namespace goutils::utils
