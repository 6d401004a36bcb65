// SQL literals: escaping of texts for the dialects the layer knows, the literal of one value,
// and the identifier test that names from outside input must pass before they enter SQL.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/value.h"

namespace goutils::dbutils {

// Dialect names, as data sources give them in `dbtype`.
inline constexpr std::string_view kDialectMySQL = "mysql";
inline constexpr std::string_view kDialectMSSQL = "mssql";
inline constexpr std::string_view kDialectSQLite = "sqlite";

// "'" and "\" doubled; invalid UTF-8 becomes U+FFFD.
std::string EscapeMySQLStr(std::string_view text);
// "'" doubled, backslashes kept; invalid UTF-8 becomes U+FFFD.
std::string EscapeMSSQLStr(std::string_view text);
// "'" doubled, backslashes kept, and a zero byte (which ends an SQLite statement) written as
// '||char(0)||', so the quoted text stays one value; invalid UTF-8 becomes U+FFFD.
std::string EscapeSQLiteStr(std::string_view text);
// The escaping of the dialect: "mssql" and "sqlite" (exact case) double quotes only, which
// is what those engines read; every other kind gets the MySQL escaping.
std::string EscapeSQLStr(std::string_view text, std::string_view dbtype);

// The value as an SQL literal of the dialect: NULL; texts quoted and escaped; 16- and 32-bit
// integers quoted, the others bare; floats "%f" when they are below 1e15 in magnitude and
// that reads back as the same value, else the shortest form that does (NaN and the
// infinities have no literal: NULL); booleans 1 or
// 0; bytes 0x.. in upper-case hexadecimal (X'..' for "sqlite" and for an empty string);
// times 'yyyy-MM-dd HH:mm:ss' in their own zone, with the fraction when it is not zero;
// anything else its "%v" text, quoted and escaped.
std::string ToSQLValEx(const ostrel::Value& v, std::string_view dbtype);
// The literal with the MySQL escaping.
std::string ToSQLVal(const ostrel::Value& v);

// [A-Za-z_][A-Za-z0-9_]*
bool IsSQLIdentifier(std::string_view name);
// An identifier, or two joined by "." (database.table).
bool IsSQLTableName(std::string_view name);

}  // namespace goutils::dbutils
