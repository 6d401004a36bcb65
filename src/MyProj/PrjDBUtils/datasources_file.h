// Registration of data sources at start-up from "datasources.json" beside the declaration
// file, with SQLite as the default "main".
#pragma once

#include <string>
#include <string_view>

#include "ostrel/error.h"

namespace myproj::prjdbutils {

// Registers the definitions of a JSON file: an array of objects (or an object whose "list"
// is one) with "id", "connstring", "drivername", "dbtype", "field_prefix", "field_suffix".
// Every valid definition is registered; the first failure is returned.
ostrel::Error LoadDatasourcesFile(const std::string& path);

// The start-up step: loads "datasources.json" from the folder of the declaration file (the
// working folder when none is named) when it exists, then registers the default "main"
// (SQLite at data/$dbname$.db) unless the file defined one.
ostrel::Error InitDatasources(std::string_view declaration_file);

}  // namespace myproj::prjdbutils
