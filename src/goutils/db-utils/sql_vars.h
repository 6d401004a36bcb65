// The one rule by which variables and row values reach SQL text: escaped inside quotes, and
// outside quotes only values that cannot change what the statement does.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/error.h"

namespace goutils::dbutils {

// The text of the variable of that name; none when there is no such variable.
using SQLVarLookup = std::function<std::optional<std::string>(std::string_view name)>;

// What IsSQLBareValue takes, for the errors that refuse a value.
inline constexpr std::string_view kSQLBareForms =
    "a number, a plain name (with or without asc or desc), or a list of numbers or of quoted "
    "texts";

// A value that may stand as it is outside quotes: a number ("12", "-1.5", "2e3"), numbers
// joined by commas ("1, 2,3"), a plain name (parts of letters of any script, digits and "_"
// joined by ".", as "t1", "db.t" or "站点"), such a name followed by "asc" or "desc", or
// single-quoted texts joined by commas ("'a','b'") whose quotes inside are doubled, with no
// backslash in the dialects that read one as an escape and no zero byte; blanks around the
// items are allowed.
bool IsSQLBareValue(std::string_view value, std::string_view dbtype);

// Where a point of SQL text stands, by the dialect's quotes and comments.
enum class SQLSpot {
  kCode,
  kSingleQuoted,
  kDoubleQuoted,
  kBackQuoted,
  kLineComment,
  kBlockComment
};

// Where the end of `sql` stands, what follows being a placeholder (no quote nor comment mark).
SQLSpot SQLSpotAfter(std::string_view sql, std::string_view dbtype);

// What `value` becomes at `spot`, after the SQL text `before`: inside quotes, the value escaped
// for them; outside quotes, the value as it is when IsSQLBareValue (after a blank when "-"
// would follow "-" and start a comment). None when it may not stand there (outside quotes
// otherwise, or in a comment).
std::optional<std::string> SQLValueAt(SQLSpot spot, std::string_view before, std::string_view value,
                                      std::string_view dbtype);

// Every "$$name$$" of a variable replaced by SQLValueAt where it stands; a value that may not
// stand there is an error naming the variable, and nothing is returned (the statement must not
// run). Placeholders in comments and names without a variable keep their marks; "$$$$" ends
// the replacements; inserted values are not scanned again.
ostrel::Result<std::string> ExpandSQLVars(std::string_view sql, std::string_view dbtype,
                                          const SQLVarLookup& lookup);

}  // namespace goutils::dbutils
