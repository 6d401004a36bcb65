// Escaping of URL query components ("a b&c" <-> "a+b%26c"), used by the string map's
// URL-form encoders and decoders.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/error.h"

namespace ostrel {

// The malformed escape that unescaping met; its text is "invalid URL escape " and the
// escape in double quotes.
class EscapeError : public ErrorBase {
 public:
  explicit EscapeError(std::string escape);
  const std::string& Escape() const { return escape_; }

 private:
  std::string escape_;
};

// Letters, digits, "-", "_", "." and "~" stay; a blank becomes "+"; every other byte
// becomes "%" and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);
// The inverse of QueryEscape; an EscapeError for "%" not followed by two hex digits.
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace ostrel
