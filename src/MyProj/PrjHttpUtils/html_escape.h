// Escaping of texts for string literals inside a script of a page (HTML text and attribute
// values: goutils::gohttp::HtmlEscape).
#pragma once

#include <string>
#include <string_view>

namespace myproj::prjhttputils {

// The body of a double-quoted script string: \ ' " < > & as escapes, line and paragraph
// separators and control characters as \u escapes, so the text cannot end the string or
// the script element.
std::string JSStringEscape(std::string_view text);

}  // namespace myproj::prjhttputils
