// Request targets: the path and query of a request URL, their escaping, lexical cleaning
// of slash-separated paths and parsing of query texts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/error.h"

namespace goutils::gohttp {

// A query parsed into keys with their values in order of appearance.
using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

struct Url {
  std::string Path;      // unescaped
  std::string RawPath;   // the escaped form when it differs from EscapePath(Path), else empty
  std::string RawQuery;  // without the "?"

  // RawPath when it is a valid encoding of Path, else Path escaped.
  std::string EscapedPath() const;
  // EscapedPath, then "?" and the query when there is one.
  std::string RequestURI() const;
  Values Query() const;
};

// Whether the URL's scheme is https, in any letter case (schemes are case-insensitive).
bool IsHttpsUrl(std::string_view url);

// Parses an origin-form ("/p?q"), absolute-form ("http://h/p?q") or asterisk-form target.
ostrel::Result<Url> ParseRequestTarget(std::string_view target);

// "%XX" decoded; "+" stays. An error for a malformed escape.
ostrel::Result<std::string> PathUnescape(std::string_view s);
// Every byte but letters, digits and - _ . ~ $ & + , / : ; = @ as "%XX" (upper case).
std::string EscapePath(std::string_view s);

// Keys and values split at "&" and "=", unescaped with "+" as a blank; pairs holding ";" or a
// malformed escape are skipped.
Values ParseQuery(std::string_view query);

// The shortest path that names the same element: repeated slashes collapsed, "." elements
// dropped, ".." elements resolved (never above the root of a rooted path), no trailing
// slash; "." for an empty result of a relative path and "/" for a rooted one.
std::string CleanPath(std::string_view p);

// Whether a "/"-separated path holds a ".." element.
bool ContainsDotDot(std::string_view p);

}  // namespace goutils::gohttp
