// Where the SQL fields stand in a declaration's text: placeholders there keep their marks
// until the plug-in makes its SQL by the SQL variable rule of its data source.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plg::plgbase {

// The values of members named "sql" in a JSON text, at any depth, also in texts that hold
// JSON themselves (a maker's template inside a declaration), up to 4 texts deep. The text
// need not be valid JSON: a template is scanned before its fields are put in.
class DeclSqlFields {
 public:
  explicit DeclSqlFields(std::string_view text);
  // Whether [pos, pos + len) touches an SQL field.
  bool Overlaps(std::size_t pos, std::size_t len) const;

 private:
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // [begin, end) in the text
};

// The n-th (from 0) pair of "$$" marks, pairs taken left to right without overlap, that lies
// outside the SQL fields: the position of its first mark and the name between the marks.
// None when there is no such pair or its name is empty ("$$$$" ends the placeholders).
struct PlaceholderAt {
  std::size_t pos = 0;
  std::string name;
};
std::optional<PlaceholderAt> NthPlaceholderOutsideSql(std::string_view text,
                                                      const DeclSqlFields& sql, int n);

// The text with every occurrence of `from` outside the SQL fields replaced by `to`.
std::string ReplaceOutsideSql(std::string_view text, const DeclSqlFields& sql,
                              std::string_view from, std::string_view to);

}  // namespace plg::plgbase
