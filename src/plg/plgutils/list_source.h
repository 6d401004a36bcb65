// Lists fetched for the row-driven utility plug-ins: SQL queries whose process variables go in
// by the SQL variable rule of the data source, and JSON lists from URLs that must be https unless
// allowed.
#pragma once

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

// The rows of the query on the data source, its process variables put in by
// ReplaceVarsInSQL (no SQL runs when that fails), then the application and time
// placeholders: lower-case field names, at most 20000 rows; the connection is let go in
// every case.
ostrel::Result<myproj::wrapper::SuperValue> QueryList(std::string_view datasource,
                                                      std::string_view sql);

// The JSON document of the URL (application and time placeholders replaced). Plain http is
// refused unless allowed, since the document turns into plug-ins or process variables.
ostrel::Result<myproj::wrapper::SuperValue> FetchUrlList(std::string_view url, bool allow_insecure);

// The JSON file (application and time placeholders replaced).
ostrel::Result<myproj::wrapper::SuperValue> ReadJsonFile(std::string_view name);

}  // namespace plg::plgutils
