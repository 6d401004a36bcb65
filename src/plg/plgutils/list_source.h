// Lists fetched for the row-driven utility plug-ins: SQL queries whose process variables go in
// by the SQL variable rule of the data source when they are configured, and JSON lists from
// URLs that must be https unless allowed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "MyProj/wrapper/supervalue.h"
#include "ostrel/error.h"
#include "ostrel/value.h"

namespace plg::plgutils {

// The first argument of a request as a document: the document itself when one is given
// (not a copy), the pairs of a StrMap, JSON text or bytes ("{...}" or "[...]", longer than
// 2), or query-form text holding "=" (never pooled); none for anything else.
ostrel::Result<std::shared_ptr<myproj::wrapper::SuperValue>> NewSVArgs(bool pool,
                                                                       const ostrel::Args& args);

// "$$name$$" placeholders of process variables replaced by their values.
std::string ExpandVars(std::string_view text);

// "$$name$$" placeholders of process variables replaced by the SQL variable rule of the data
// source's dialect (ExpandSQLVars): an error naming the variable when a value may not stand
// where its placeholder does.
ostrel::Result<std::string> ReplaceVarsInSQL(std::string_view sql, std::string_view datasource);

// The query of a plug-in's configuration: "datasource" (default "main") and "sql" with its
// process variables put in by ReplaceVarsInSQL. None when "sql" is absent or empty (the held
// query stays); when a variable may not stand where it does, an error whose text is the
// query's warning, logged under the plug-in id.
struct ConfSql {
  std::string datasource;
  std::string sql;
};
ostrel::Result<std::optional<ConfSql>> ConfiguredSql(const myproj::wrapper::SuperValue& conf,
                                                     std::string_view plug_id);

// The query a plug-in holds: that of its last configuration giving "sql". A refused one
// leaves no query held, so none runs, and keeps its warning for the status page and for the
// loads, which take it as their source and deliver nothing; the rest of the configuration
// applies as usual.
struct HeldSql {
  std::string datasource;
  std::string sql;
  std::string refused;
  // Takes what ConfiguredSql gave; true when it holds a query other than before.
  bool Take(ostrel::Result<std::optional<ConfSql>> given);
  // Status 99: "sql" as "[datasource]:sql" (masked) while a query is held, else
  // "sql-refused" with the warning while the last one was refused.
  void Show(myproj::wrapper::SuperValue& status) const;
};

// The rows of the query on the data source (its variables in already, see ConfiguredSql),
// with the application and time placeholders put in: lower-case field names, at most 20000
// rows; the connection is let go in every case.
ostrel::Result<myproj::wrapper::SuperValue> QueryList(std::string_view datasource,
                                                      std::string_view sql);

// The JSON document of the URL (application and time placeholders replaced). Plain http is
// refused unless allowed, since the document turns into plug-ins or process variables.
ostrel::Result<myproj::wrapper::SuperValue> FetchUrlList(std::string_view url, bool allow_insecure);

// The JSON file (application and time placeholders replaced).
ostrel::Result<myproj::wrapper::SuperValue> ReadJsonFile(std::string_view name);

}  // namespace plg::plgutils
