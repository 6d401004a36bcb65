// The record helper: its connection, small readers and statements, key maps and the reload
// of keyed object maps from rows.
#include "MyProj/PrjDBUtils/dao_helper.h"

#include "MyProj/wrapper/supervalue.h"
#include "goutils/db-utils/datasource.h"
#include "goutils/utils/objfield.h"
#include "goutils/utils/sync_map.h"
#include "ostrel/panic.h"

namespace myproj::prjdbutils {

DAOHelper::DAOHelper(std::string datasource_id)
    : connid(datasource_id),
      datasourceid(std::move(datasource_id)),
      QueryPackLowerFieldName(kQueryPackLowerFieldName),
      KeyFieldMap(std::make_shared<goutils::utils::GSyncMapGroup>()) {}

DAOHelper::DAOHelper(DAOHelper&&) noexcept = default;
DAOHelper& DAOHelper::operator=(DAOHelper&&) noexcept = default;
DAOHelper::~DAOHelper() = default;

ostrel::Result<std::unique_ptr<DBConn>> GetDBConnVarDBName(std::string_view connid,
                                                           std::string_view dsid,
                                                           std::string_view dbname) {
  auto opened = goutils::dbutils::OpenDBConnExWithChangeDNA(connid, dsid, dbname);
  if (opened.err) return {nullptr, std::move(opened.err)};
  auto conn = goutils::dbutils::NewDBConnWithDriverName(
      opened.db, goutils::dbutils::GetDatasourceDriverName(dsid),
      goutils::dbutils::GetDatasourceDBType(dsid));
  conn->CloseDBFlag = 0;
  conn->ConfigChangeDNA(&opened.item->changDNA);
  return {std::move(conn), nullptr};
}

std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(std::string_view dsid) {
  return goutils::dbutils::GetDatasourceFieldPrefixAndSuffix(dsid);
}

ostrel::Error DAOHelper::PrepareDBConn() {
  if (conn_ && !conn_->IsClosed()) return nullptr;
  auto [conn, err] = GetDBConnVarDBName(datasourceid, datasourceid, repl_db_name);
  if (err) return err;
  conn_ = std::move(conn);
  DriverName = conn_->DriverName();
  std::tie(FieldPrefix, FieldSuffix) = GetDBConfigFieldPrefixAndSuffix(datasourceid);
  return nullptr;
}

ostrel::Error DAOHelper::Close() {
  std::unique_ptr<DBConn> conn = std::move(conn_);
  if (!conn) return nullptr;
  (void)conn->AutoDoneTrans();  // the close's own outcome is what callers get
  return conn->Close();
}

SqlRunResult DAOHelper::innerAction(const std::function<SqlRunResult(DBConn& conn)>& fn) {
  if (ostrel::Error err = PrepareDBConn()) return {-1, "", std::move(err)};
  return fn(*conn_);
}

ostrel::Error DAOHelper::innerCheckPrepare() {
  return conn_ ? nullptr : PrepareDBConn();
}

ostrel::Result<std::string> DAOHelper::GetFirstValAsString(std::string_view sql,
                                                           std::string_view def,
                                                           const ostrel::Args& args) {
  if (ostrel::Error err = PrepareDBConn()) return {std::string(def), std::move(err)};
  auto [v, err] = conn_->GetFirstVal(sql, args);
  if (err || !v) return {std::string(def), std::move(err)};
  return {v->AsString(def), nullptr};
}

ostrel::Result<std::int64_t> DAOHelper::GetFirstValAsInt64(std::string_view sql, std::int64_t def,
                                                           const ostrel::Args& args) {
  if (ostrel::Error err = PrepareDBConn()) return {def, std::move(err)};
  auto [v, err] = conn_->GetFirstVal(sql, args);
  if (err || !v) return {def, std::move(err)};
  return {v->AsInt64(def), nullptr};
}

ostrel::Result<SqlRow> DAOHelper::GetFirstRow(std::string_view sql, const ostrel::Args& args) {
  if (ostrel::Error err = PrepareDBConn()) return {{}, std::move(err)};
  return conn_->GetFirstRow(sql, args);
}

ostrel::Result<std::int64_t> DAOHelper::RecordCount(std::string_view sql) {
  if (ostrel::Error err = innerCheckPrepare()) return {-1, std::move(err)};
  return conn_->GetRowCount(sql);
}

ostrel::Error DAOHelper::AssertNoRecord(DBConn& conn, std::string_view message,
                                        std::string_view sql) {
  auto [n, err] = conn.GetRowCount(sql);
  if (err) return err;
  if (n == 0) return nullptr;
  return ostrel::NewError(std::string(message));
}

ostrel::Result<std::int64_t> DAOHelper::RangeRows(std::string_view sql,
                                                  const goutils::dbutils::RangeRowsFunc& fn) {
  if (ostrel::Error err = innerCheckPrepare()) return {-1, std::move(err)};
  return conn_->RangeRows(fn, sql);
}

ostrel::Result<std::int64_t> DAOHelper::RangeRowsEx(std::string_view sql,
                                                    const goutils::dbutils::RangeRowsExFunc& fn) {
  if (ostrel::Error err = innerCheckPrepare()) return {-1, std::move(err)};
  return conn_->RangeRowsEx(fn, sql);
}

SqlRunResult DAOHelper::ExecSQL(std::string_view sql) {
  if (ostrel::Error err = PrepareDBConn()) return {-1, "", std::move(err)};
  auto [n, err] = conn_->ExecSql(sql);
  if (err) return {-1, std::string(sql), std::move(err)};
  return {n, "", nullptr};
}

SqlRunResult DAOHelper::ExecuteBatchSQL(std::span<const std::string> list) {
  if (ostrel::Error err = PrepareDBConn()) return {-1, "", std::move(err)};
  return conn_->ExecuteBatchSQL(list);
}

DAOHelper& DAOHelper::ConfKeyMap(std::span<const std::string> pairs) {
  if (pairs.size() % 2 != 0) throw ostrel::Panic("kv Pairs 长度必须是双数");
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    KeyFieldMap->Store(ostrel::Value(pairs[i]), ostrel::Value(pairs[i + 1]));
  }
  return *this;
}

DAOHelper& DAOHelper::ConfigKeyMapEx(std::string_view pairs) {
  KeyFieldMap->BatchSetFromStr(pairs);
  return *this;
}

std::pair<bool, ostrel::Value> DAOHelper::GetParamVal(std::string_view name) const {
  if (!OnGetParamFunc) return {false, ostrel::Value()};
  return OnGetParamFunc(name);
}

ostrel::Error DAOHelper::ReloadPojoListMap(std::string_view sql, const MakerFunc& maker,
                                           const KeyFunc& key, goutils::utils::GSyncMapGroup& map) {
  const std::string flag = goutils::utils::GetObjectFieldNameByTag(maker(), "type", {"loadflag"});
  if (!flag.empty()) {
    map.Range([&](const ostrel::Value&, const ostrel::Value& obj) {
      // A map entry that holds no record keeps no mark.
      (void)goutils::utils::SetObjectVal(obj, flag, ostrel::Value(-1));
      return true;
    });
  }
  auto [n, err] = RangeRowsEx(
      sql, [&](std::int64_t, const SqlRow& row, const Columns& cols, const ostrel::Error&) {
        const ostrel::Value obj = map.LoadOrStoreFunc2(key(row), maker).first;
        // Fields that do not fit are left as they were, as the copy does for unknown kinds.
        (void)goutils::dbutils::AssignObjFromRec(obj, row, cols);
        // As above: an entry that holds no record keeps no mark.
        if (!flag.empty()) (void)goutils::utils::SetObjectVal(obj, flag, ostrel::Value(0));
        return true;
      });
  if (err) return err;
  if (!flag.empty()) {
    std::vector<ostrel::Value> gone;
    map.Range([&](const ostrel::Value& k, const ostrel::Value& obj) {
      if (goutils::utils::GetObjectVal(obj, flag, ostrel::Value()) == ostrel::Value(-1)) {
        gone.push_back(k);
      }
      return true;
    });
    for (const ostrel::Value& k : gone)
      map.Remove(k);
  }
  return nullptr;
}

void DAOHelper::CheckSetUpdateVal2(RecUpdateUpbuilder& builder, const SuperValue& record,
                                   std::string_view column, std::string_view member) {
  const ostrel::Value v = record.VarByName(member.empty() ? column : member);
  if (!v.IsNull()) builder.SetValue(column, v);
}

}  // namespace myproj::prjdbutils
