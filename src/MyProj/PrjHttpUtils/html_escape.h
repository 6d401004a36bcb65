// Escaping of texts for the contexts of a page: HTML text and attribute values, and string
// literals inside a script.
#pragma once

#include <string>
#include <string_view>

namespace myproj::prjhttputils {

// & < > " ' as character references.
std::string HtmlEscape(std::string_view text);
// The body of a double-quoted script string: \ ' " < > & as escapes, line and paragraph
// separators and control characters as \u escapes, so the text cannot end the string or
// the script element.
std::string JSStringEscape(std::string_view text);

}  // namespace myproj::prjhttputils
