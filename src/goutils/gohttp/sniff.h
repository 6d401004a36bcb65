// Content types: detection from the first bytes of a body (the WHATWG MIME sniffing rules)
// and lookup by file-name extension.
#pragma once

#include <string>
#include <string_view>

namespace goutils::gohttp {

// Looks at no more than the first 512 bytes; answers "application/octet-stream" when no
// rule fits.
std::string DetectContentType(std::string_view data);

// The media type registered for an extension such as ".html" (case-insensitive), the
// empty text when there is none. Built-in types first, then /etc/mime.types; text types get
// "; charset=utf-8".
std::string TypeByExtension(std::string_view ext);

}  // namespace goutils::gohttp
