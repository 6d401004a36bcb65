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
  // The value of an "sql" member.
  struct SqlField {
    std::size_t begin, end;  // [begin, end) in the text: a string's content, or the container
    bool text;               // a JSON string (else an object or array)
    // The content of the "datasource" string of the same object, when it has one.
    std::optional<std::pair<std::size_t, std::size_t>> datasource;
  };

  explicit DeclTextMap(std::string_view text);
  // Whether [pos, pos + len) touches an SQL field.
  bool Overlaps(std::size_t pos, std::size_t len) const;
  // The SQL field that holds `pos`, or null.
  const SqlField* SqlFieldAt(std::size_t pos) const;
  // Where the SQL fields begin, in order.
  std::vector<std::size_t> SqlFieldBegins() const;
  // How many JSON strings a value put in at `pos` must survive: 2 inside a string of a JSON
  // text held in a string, and so on; 1 elsewhere.
  int TextLevel(std::size_t pos) const;

 private:
  struct Span {
    std::size_t begin, end;  // [begin, end) in the text
    int level;               // for strings of inner texts
  };
  std::vector<SqlField> sql_;
  std::vector<Span> inner_strings_;
};

// The text of a JSON string's content (without its quotes), read leniently: a backslash before
// any other character gives that character, a "\u" without four digits stays. `where` (when given)
// receives, for every byte of the result, the offset in `raw` of the character or escape it came
// from, and raw.size() last.
std::string DecodeJsonText(std::string_view raw, std::vector<std::size_t>* where);
// The content decoded `levels` times: what EscapeJsonLevels wrote.
std::string DecodeJsonLevels(std::string_view raw, int levels);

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
