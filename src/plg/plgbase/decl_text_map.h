// What placeholders meet in a declaration's text: SQL fields, whose placeholders keep their
// marks until the plug-in makes its SQL by the SQL variable rule, and texts that hold JSON.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plg::plgbase {

// A JSON text scanned for the values of members named "sql", at any depth, also in texts
// that hold JSON themselves (a maker's template inside a declaration), up to 4 texts deep,
// and for the strings of those inner texts. The text need not be valid JSON: a template is
// scanned before its fields are put in.
class DeclTextMap {
 public:
  explicit DeclTextMap(std::string_view text);
  // Whether [pos, pos + len) touches an SQL field.
  bool Overlaps(std::size_t pos, std::size_t len) const;
  // How many JSON strings a value put in at `pos` must survive: 2 inside a string of a JSON
  // text held in a string, and so on; 1 elsewhere.
  int TextLevel(std::size_t pos) const;

 private:
  struct Span {
    std::size_t begin, end;  // [begin, end) in the text
    int level;               // for strings of inner texts
  };
  std::vector<Span> sql_;
  std::vector<Span> inner_strings_;
};

// The text escaped for a JSON string `levels` times (at least once), so that it stays one
// string value through every level of texts held in strings.
std::string EscapeJsonLevels(std::string_view text, int levels);

// The n-th (from 0) pair of "$$" marks, pairs taken left to right without overlap, that lies
// outside the SQL fields: the position of its first mark and the name between the marks.
// None when there is no such pair or its name is empty ("$$$$" ends the placeholders).
struct PlaceholderAt {
  std::size_t pos = 0;
  std::string name;
};
std::optional<PlaceholderAt> NthPlaceholderOutsideSql(std::string_view text, const DeclTextMap& sql,
                                                      int n);

// The text with every occurrence of `from` outside the SQL fields replaced by `to` of its
// position.
std::string ReplaceOutsideSql(std::string_view text, const DeclTextMap& sql, std::string_view from,
                              const std::function<std::string(std::size_t pos)>& to);

}  // namespace plg::plgbase
