// Named data sources and the handle cache: one open database handle per connection id,
// reopened when the data source or the database name asked for changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/error.h"
#include "ostrel/mutex.h"

namespace goutils::dbutils {

class SqlDB;

// A data-source definition. Every "$dbname$" in connstring is replaced by the database name
// asked for. Connection texts: "mysql" takes key=value pairs joined by "&" (host, port,
// user, password, dbname, socket, charset, timeout in seconds; values URL-escaped);
// "sqlite3" takes a file path, a "file:" URI or ":memory:".
struct dbconfig_item {
  std::string id;
  std::string connstring;
  std::string drivername;
  // "mysql" for the driver "mysql", "sqlite" for "sqlite3" (filled in when empty).
  std::string dbtype;
  std::string field_prefix;
  std::string field_suffix;

  // For status texts and logs: the password of the connection text shown as "****".
  std::string String() const;
};

// Adds or replaces a definition after checking its driver, dialect and connection text.
// Replacing a definition bumps the change counter of the cache items that hold a handle of
// it and drops their handle, so their DBConn objects report themselves closed and the next
// open uses the new definition.
ostrel::Error RegisterDatasource(dbconfig_item item);
// Registers "main" as SQLite at "data/$dbname$.db" unless a "main" exists; true when it did.
bool RegisterDefaultMainDatasource();

std::shared_ptr<const dbconfig_item> getDatasourceConfig(std::string_view id);
std::string GetDatasourceDriverName(std::string_view id);
std::string GetDatasourceDBType(std::string_view id);
std::pair<std::string, std::string> GetDatasourceFieldPrefixAndSuffix(std::string_view id);

// A cache item, made on the first request for its connection id and never removed.
struct dbconn_item {
  explicit dbconn_item(std::string connid, std::string dsid)
      : id(std::move(connid)), datasourceid(std::move(dsid)) {}

  std::atomic<std::int32_t> changDNA{0};
  ostrel::SharedMutex lock;
  const std::string id;
  std::string datasourceid PEX_GUARDED_BY(lock);
  std::string repldbname PEX_GUARDED_BY(lock);
  std::shared_ptr<SqlDB> db PEX_GUARDED_BY(lock);
  std::shared_ptr<const dbconfig_item> config PEX_GUARDED_BY(lock);

  // The handle held now, or null.
  std::shared_ptr<SqlDB> Handle();
};

dbconn_item* checkCreateDBConn(std::string_view connid, std::string_view dsid);

struct [[nodiscard]] DBOpenResult {
  std::shared_ptr<SqlDB> db;
  dbconn_item* item = nullptr;
  ostrel::Error err;
};

// The item's handle for the data source and database name, opened when needed; an unknown
// data source gives "Datasource[id] not config!".
DBOpenResult OpenDBConnExWithChangeDNA(std::string_view connid, std::string_view dsid,
                                       std::string_view dbname);

// Every "$dbname$" of the text replaced by the name.
std::string ReplaceDBName(std::string_view connstring, std::string_view dbname);

}  // namespace goutils::dbutils
