// The backends by driver name, and the test that tells database errors from network ones.
// Network errors are the SqlNetError subclass that the backends make.
#include "goutils/db-utils/sql_driver.h"

namespace goutils::dbutils {

const SqlDriver* FindSqlDriver(std::string_view name) {
  if (name == "mysql") return &MySQLDriver();
  if (name == "sqlite3") return &SQLiteDriver();
  return nullptr;
}

bool IsDBError(const ostrel::Error& err) {
  return err && !std::dynamic_pointer_cast<const SqlNetError>(err);
}

}  // namespace goutils::dbutils
