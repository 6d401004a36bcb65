// The data slots of a status or table page: a script string assigned to a name, read back as
// the text it escapes, for tests that check what a page shows.
#pragma once

#include <string>

namespace testutil {

// The script string assigned to `name` in `page`, unescaped (\" \\ \n \r \t, \u00XX and the
// line separators \u2028 and \u2029); "<missing>" when the page has no such slot.
inline std::string SlotText(const std::string& page, const std::string& name) {
  const std::string head = "var " + name + " = \"";
  const std::size_t at = page.find(head);
  if (at == std::string::npos) return "<missing>";
  std::string out;
  for (std::size_t i = at + head.size(); i < page.size() && page[i] != '"'; ++i) {
    if (page[i] != '\\') {
      out += page[i];
      continue;
    }
    const char e = page[++i];
    if (e == 'u') {
      const unsigned cp = std::stoul(page.substr(i + 1, 4), nullptr, 16);
      i += 4;
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else {
        out += "\xE2\x80";
        out += static_cast<char>(0x80 | (cp & 0x3F));
      }
    } else {
      out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    }
  }
  return out;
}

}  // namespace testutil
