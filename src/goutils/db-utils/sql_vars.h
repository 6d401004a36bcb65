// The one rule by which variables reach SQL text: escaped inside quotes, and outside quotes
// only numbers, lists of numbers and plain names; any other value fails the statement.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/error.h"

namespace goutils::dbutils {

// The text of the variable of that name; none when there is no such variable.
using SQLVarLookup = std::function<std::optional<std::string>(std::string_view name)>;

// A value that may stand as it is outside quotes: a number ("12", "-1.5", "2e3"), numbers
// joined by commas ("1, 2,3"), or a plain name (parts of letters, digits and "_" joined by
// ".", as "t1" or "db.t"); blanks around the numbers and the name are allowed.
bool IsSQLBareValue(std::string_view value);

// Every "$$name$$" of a variable replaced by SQL of the dialect, by where it stands: inside
// a quoted text or name, the value escaped for those quotes; outside quotes, the value as it
// is when IsSQLBareValue, else an error naming the variable and nothing is returned (the
// statement must not run). Placeholders in comments and names without a variable keep their
// marks; "$$$$" ends the replacements; inserted values are not scanned again.
ostrel::Result<std::string> ExpandSQLVars(std::string_view sql, std::string_view dbtype,
                                          const SQLVarLookup& lookup);

}  // namespace goutils::dbutils
