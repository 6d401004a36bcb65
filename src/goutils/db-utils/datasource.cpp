// The data-source registry and the handle cache, each behind its own readers-writer lock.
// Both are made on first use and never destroyed; cache items are never removed.
#include "goutils/db-utils/datasource.h"

#include <map>
#include <unordered_map>
#include <vector>

#include "goutils/db-utils/sql_db.h"
#include "goutils/db-utils/sql_driver.h"
#include "goutils/db-utils/sql_literal.h"
#include "ostrel/format.h"
#include "ostrel/host_paths.h"
#include "ostrel/mask.h"

namespace goutils::dbutils {
namespace {

constexpr std::string_view kDBNameMark = "$dbname$";

struct Registry {
  ostrel::SharedMutex mu;
  std::map<std::string, std::shared_ptr<const dbconfig_item>, std::less<>> items PEX_GUARDED_BY(mu);
};

Registry& TheRegistry() {
  static auto* r = new Registry;  // lives for the whole process
  return *r;
}

struct HandleCache {
  ostrel::SharedMutex mu;
  std::unordered_map<std::string, std::unique_ptr<dbconn_item>> items PEX_GUARDED_BY(mu);
};

HandleCache& TheCache() {
  static auto* c = new HandleCache;  // lives for the whole process; items are never removed
  return *c;
}

bool SameDefinition(const dbconfig_item& a, const dbconfig_item& b) {
  return a.connstring == b.connstring && a.drivername == b.drivername && a.dbtype == b.dbtype &&
         a.field_prefix == b.field_prefix && a.field_suffix == b.field_suffix;
}

// Items holding a handle of the data source let it go and count a change.
void InvalidateItems(std::string_view dsid) {
  std::vector<dbconn_item*> items;
  {
    HandleCache& cache = TheCache();
    ostrel::ReaderLock lock(cache.mu);
    for (auto& [id, item] : cache.items)
      items.push_back(item.get());
  }
  for (dbconn_item* item : items) {
    ostrel::WriterLock lock(item->lock);
    if (item->datasourceid != dsid || !item->db) continue;
    item->db = nullptr;
    item->config = nullptr;
    item->changDNA.fetch_add(1);
  }
}

}  // namespace

std::string dbconfig_item::String() const {
  return ostrel::Sprintf("id:%s, drivername:%s, dbtype:%s, connstring:%s", id, drivername, dbtype,
                         ostrel::MaskConnKeyPasswords(connstring));
}

std::string ReplaceDBName(std::string_view connstring, std::string_view dbname) {
  std::string out;
  out.reserve(connstring.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = connstring.find(kDBNameMark, pos);
    if (at == std::string_view::npos) break;
    out.append(connstring.substr(pos, at - pos)).append(dbname);
    pos = at + kDBNameMark.size();
  }
  out.append(connstring.substr(pos));
  return out;
}

ostrel::Error RegisterDatasource(dbconfig_item item) {
  if (item.id.empty()) return ostrel::NewError("datasource: no id");
  const SqlDriver* driver = FindSqlDriver(item.drivername);
  if (!driver) {
    return ostrel::Errorf("datasource[%s]: unknown driver %q", item.id, item.drivername);
  }
  if (item.dbtype.empty()) item.dbtype = driver->Dialect();
  if (item.dbtype != driver->Dialect()) {
    return ostrel::Errorf("datasource[%s]: the driver %s reads dbtype %s, not %s", item.id,
                          item.drivername, driver->Dialect(), item.dbtype);
  }
  if (auto res = driver->Prepare(ReplaceDBName(item.connstring, "db")); res.err) {
    return ostrel::Errorf("datasource[%s]: %s", item.id, res.err->Error());
  }
  // Its files are the host's from now on, whatever database name opens them later.
  ostrel::RegisterHostPath(driver->FileOf(item.connstring), ostrel::HostPathKind::kDatabase,
                           kDBNameMark);
  auto def = std::make_shared<const dbconfig_item>(std::move(item));
  bool replaced = false;
  {
    Registry& r = TheRegistry();
    ostrel::WriterLock lock(r.mu);
    auto it = r.items.find(def->id);
    if (it != r.items.end()) {
      if (SameDefinition(*it->second, *def)) return nullptr;
      replaced = true;
      it->second = def;
    } else {
      r.items.emplace(def->id, def);
    }
  }
  if (replaced) InvalidateItems(def->id);
  return nullptr;
}

bool RegisterDefaultMainDatasource() {
  if (getDatasourceConfig("main")) return false;
  dbconfig_item main{"main", "data/$dbname$.db", "sqlite3", "sqlite", "", ""};
  // A fixed, valid definition: registering it cannot fail.
  (void)RegisterDatasource(std::move(main));
  return true;
}

std::shared_ptr<const dbconfig_item> getDatasourceConfig(std::string_view id) {
  Registry& r = TheRegistry();
  ostrel::ReaderLock lock(r.mu);
  auto it = r.items.find(id);
  return it == r.items.end() ? nullptr : it->second;
}

std::string GetDatasourceDriverName(std::string_view id) {
  auto def = getDatasourceConfig(id);
  return def ? def->drivername : std::string();
}

std::string GetDatasourceDBType(std::string_view id) {
  auto def = getDatasourceConfig(id);
  return def ? def->dbtype : std::string();
}

std::pair<std::string, std::string> GetDatasourceFieldPrefixAndSuffix(std::string_view id) {
  auto def = getDatasourceConfig(id);
  if (!def) return {};
  return {def->field_prefix, def->field_suffix};
}

std::shared_ptr<SqlDB> dbconn_item::Handle() {
  ostrel::ReaderLock l(lock);
  return db;
}

dbconn_item* checkCreateDBConn(std::string_view connid, std::string_view dsid) {
  HandleCache& cache = TheCache();
  const std::string key(connid);
  {
    ostrel::ReaderLock lock(cache.mu);
    auto it = cache.items.find(key);
    if (it != cache.items.end()) return it->second.get();
  }
  ostrel::WriterLock lock(cache.mu);
  auto& slot = cache.items[key];
  if (!slot) slot = std::make_unique<dbconn_item>(key, std::string(dsid));
  return slot.get();
}

DBOpenResult OpenDBConnExWithChangeDNA(std::string_view connid, std::string_view dsid,
                                       std::string_view dbname) {
  dbconn_item* item = checkCreateDBConn(connid, dsid);
  {
    ostrel::ReaderLock lock(item->lock);
    if (item->db && item->datasourceid == dsid && item->repldbname == dbname) {
      return {item->db, item, nullptr};
    }
  }
  ostrel::WriterLock lock(item->lock);
  if (item->db && item->datasourceid == dsid && item->repldbname == dbname) {
    return {item->db, item, nullptr};
  }
  auto def = getDatasourceConfig(dsid);
  if (!def) return {nullptr, item, ostrel::Errorf("Datasource[%s] not config!", dsid)};
  auto [db, err] = SqlDB::Open(def->drivername, ReplaceDBName(def->connstring, dbname));
  if (err) return {nullptr, item, std::move(err)};
  item->db = db;
  item->datasourceid = dsid;
  item->repldbname = dbname;
  item->config = std::move(def);
  return {std::move(db), item, nullptr};
}

}  // namespace goutils::dbutils
