// DAOHelper: the record helper over one named data source. It prepares its DBConn lazily,
// turns query results into documents, writes documents as rows, answers paged queries and
// backs tables up to the table backup text format and restores them.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MyProj/PrjDBUtils/dao_rows_json.h"
#include "MyProj/wrapper/supervalue_handle.h"
#include "goutils/db-utils/dbconn.h"
#include "goutils/db-utils/rec_update_builder.h"
#include "ostrel/error.h"
#include "ostrel/value.h"

namespace goutils::utils {
class GSyncMapGroup;
}  // namespace goutils::utils

namespace goutils::dbutils {
class SQLBuilder;
}  // namespace goutils::dbutils

namespace ostrel {
class Reader;
}  // namespace ostrel

namespace myproj::prjdbutils {

using goutils::dbutils::DBConn;
using goutils::dbutils::RecUpdateUpbuilder;
using goutils::dbutils::SQLBuilder;
using goutils::dbutils::SqlRunResult;
using goutils::dbutils::SqlValue;

class DAOHelper;

// The document the rows go into; called once per query, after the rows are read.
using TargetFunc = std::function<SuperValue()>;
using SQLTextFunc = std::function<std::string()>;
// The SQL text by reference; 1 for a count text, 0 for a list text.
using SQLTextHook = std::function<void(std::string& sql, int which)>;
using CountFunc = std::function<void(std::int64_t count)>;

// The report of one executed INSERT or UPDATE to AfterUpdateFuncEx, which may replace SQL and
// set Err.
struct DaoUpdateRecord {
  DAOHelper* Sender = nullptr;
  SuperValue Data;
  std::string UpdateTable;
  int Uptype = 0;  // 1 UPDATE, 2 INSERT
  std::int64_t Upcnt = 0;
  std::string SQL;
  ostrel::Error Err;
};

// A helper is used by one thread at a time. Move-only: it owns its DBConn.
class DAOHelper {
 public:
  using ConnCheck = std::function<bool(DBConn& conn)>;
  using BuilderCheck = std::function<bool(DBConn& conn, RecUpdateUpbuilder& builder)>;
  using DeleteFunc = std::function<void(RecUpdateUpbuilder& builder)>;
  using BatchFunc = std::function<bool(RecUpdateUpbuilder& builder, int kind, SuperValue& record)>;
  using UpOrInsertFunc = std::function<bool(DBConn& conn, int kind, RecUpdateUpbuilder& builder)>;
  using ErrorFunc = std::function<void(std::string_view sql, const ostrel::Error& err)>;
  using AfterUpdateExFunc = std::function<void(DaoUpdateRecord& rec)>;
  using AfterUpdateFuncT =
      std::function<void(DAOHelper& helper, SuperValue& record, int kind, std::int64_t rows,
                         std::string_view sql, const ostrel::Error& err)>;
  using ParamFunc = std::function<std::pair<bool, ostrel::Value>(std::string_view name)>;
  using KeyFunc = std::function<ostrel::Value(const SqlRow& row)>;
  using MakerFunc = std::function<ostrel::Value()>;
  // Paged queries.
  using BuilderFunc = std::function<void(SQLBuilder& builder)>;
  using SearchFunc = std::function<void(SQLBuilder& builder, std::string_view search)>;
  using WindowFunc = std::function<std::pair<std::int64_t, std::int64_t>()>;
  using RestoreColumnsFunc = std::function<bool(DAOHelper& helper, std::vector<std::string>& cols)>;
  using RestoreErrorFunc = std::function<bool(std::string_view text, const ostrel::Error& err)>;

  // NewDAOHelper: connid and datasourceid the id, keys lower-cased, 20000 rows per document.
  explicit DAOHelper(std::string datasource_id);
  DAOHelper(DAOHelper&&) noexcept;
  DAOHelper& operator=(DAOHelper&&) noexcept;
  // An open transaction rolls back (Close commits or rolls back by the last outcome).
  ~DAOHelper();

  std::string connid;
  std::string datasourceid;
  std::string repl_db_name;
  std::string Keyfields;
  std::string Updatetable;
  std::string IngoreInsertFields;
  std::string IngoreUpdateFields;
  std::string FieldPrefix;
  std::string FieldSuffix;
  bool QueryPackLowerFieldName = true;
  // Record member name to column name.
  std::shared_ptr<goutils::utils::GSyncMapGroup> KeyFieldMap;
  // Most rows a query may put into a document; 0 or less: no limit.
  std::int64_t MaxPackageRowCount = 20000;
  // Handed to the statement builders of the writes.
  RecUpdateUpbuilder::SetValueHook OnRecUpSetValue;
  RecUpdateUpbuilder::ConvertHook OnConvertSQLValueFunc;
  ParamFunc OnGetParamFunc;
  // After every successful INSERT or UPDATE; after every executed write.
  AfterUpdateExFunc AfterUpdateFuncEx;
  AfterUpdateFuncT AfterUpdateFunc;
  // Lower-case columns of the last table written; present but empty turns the column test
  // of the writes off.
  std::optional<std::vector<std::string>> TableColumns;
  // When longer than one character, the only columns written (names each followed by ";").
  std::string Fields;
  std::string DriverName;

  // The prepared connection, or null.
  DBConn* Conn() const { return conn_.get(); }

  // --- connection (dao_helper.cpp) ---
  // Keeps a connection that does not report itself closed; else makes a new one over the
  // data source's cached handle ("Datasource[id] not config!" for an unknown source).
  ostrel::Error PrepareDBConn();
  // Ends an open transaction by the last outcome and lets the connection go; the shared
  // handle stays open. Nothing without a connection.
  ostrel::Error Close();
  SqlRunResult innerAction(const std::function<SqlRunResult(DBConn& conn)>& fn);
  // Prepares only when no connection is held.
  ostrel::Error innerCheckPrepare();

  // --- documents from queries (dao_query.cpp) ---
  ostrel::Result<std::int64_t> QueryData(std::string_view sql, SuperValue target,
                                         const TPreProcessRecCB& cb = nullptr);
  SqlRunResult QueryCustomEx(const SQLTextFunc& count_text, const SQLTextFunc& list_text,
                             const TPreProcessRecCB& cb, const SQLTextHook& hook,
                             const TargetFunc& target, const CountFunc& count);
  ostrel::Result<std::int64_t> ListEx(std::string_view sql, const TargetFunc& target,
                                      const TPreProcessRecCB& cb = nullptr);
  bool List(std::string_view sql, const TargetFunc& target,
            const std::function<void(const ostrel::Error&)>& on_error,
            const TPreProcessRecCB& cb = nullptr);
  ostrel::Result<std::int64_t> FirstRecordAsJSON(std::string_view sql, const TargetFunc& target,
                                                 const TPreProcessRecCB& cb = nullptr);

  // --- readers and statements (dao_helper.cpp) ---
  ostrel::Result<std::string> GetFirstValAsString(std::string_view sql, std::string_view def,
                                                  const ostrel::Args& args = {});
  ostrel::Result<std::int64_t> GetFirstValAsInt64(std::string_view sql, std::int64_t def,
                                                  const ostrel::Args& args = {});
  ostrel::Result<SqlRow> GetFirstRow(std::string_view sql, const ostrel::Args& args = {});
  // The number of rows the query returns; -1 when no connection could be prepared.
  ostrel::Result<std::int64_t> RecordCount(std::string_view sql);
  // None when the query returns no row; the message as an error when it returns one.
  ostrel::Error AssertNoRecord(DBConn& conn, std::string_view message, std::string_view sql);
  ostrel::Result<std::int64_t> RangeRows(std::string_view sql,
                                         const goutils::dbutils::RangeRowsFunc& fn);
  ostrel::Result<std::int64_t> RangeRowsEx(std::string_view sql,
                                           const goutils::dbutils::RangeRowsExFunc& fn);
  SqlRunResult ExecSQL(std::string_view sql);
  SqlRunResult ExecuteBatchSQL(std::span<const std::string> list);

  // --- configuration and objects (dao_helper.cpp) ---
  // Member, column, member, column...; an odd count throws Panic("kv Pairs 长度必须是双数").
  DAOHelper& ConfKeyMap(std::span<const std::string> pairs);
  DAOHelper& ConfKeyMap(std::initializer_list<std::string> pairs) {
    return ConfKeyMap(std::span<const std::string>(pairs.begin(), pairs.size()));
  }
  // "member=column;member=column".
  DAOHelper& ConfigKeyMapEx(std::string_view pairs);
  std::pair<bool, ostrel::Value> GetParamVal(std::string_view name) const;
  // Fills the map from the rows: objects are kept per key and updated in place; with a field
  // tagged type:"loadflag", objects whose row is gone are removed.
  ostrel::Error ReloadPojoListMap(std::string_view sql, const MakerFunc& maker, const KeyFunc& key,
                                  goutils::utils::GSyncMapGroup& map);
  // The record's member (of the column's name when the member name is empty) stored in the
  // builder under the column when it is present and not null.
  void CheckSetUpdateVal2(RecUpdateUpbuilder& builder, const SuperValue& record,
                          std::string_view column, std::string_view member);

  // --- backup and restore (dao_backup.cpp) ---
  // Writes "select * from <table>" in the table backup format; a table of no rows is the
  // closing empty line alone.
  ostrel::Error BackupTable(std::ostream& out, std::string_view table, std::string_view keys);
  ostrel::Result<std::int64_t> RestoreTable(ostrel::Reader& in,
                                            const RestoreColumnsFunc& on_columns,
                                            const RestoreErrorFunc& on_error);

  // --- record writes (dao_write.cpp, dao_write_batch.cpp) ---
  SqlRunResult InsertEx2(SuperValue record, std::string_view table, std::string_view ignore,
                         const ConnCheck& conn_check, const BuilderCheck& builder_check);
  SqlRunResult InsertEx(SuperValue record, std::string_view ignore, const ConnCheck& conn_check,
                        const BuilderCheck& builder_check);
  SqlRunResult Insert(SuperValue record, std::string_view ignore,
                      const BuilderCheck& builder_check);
  SqlRunResult UpdateEx2(SuperValue record, std::string_view table, std::string_view keys,
                         std::string_view ignore, const ConnCheck& conn_check,
                         const BuilderCheck& builder_check);
  SqlRunResult UpdateEx(SuperValue record, std::string_view ignore, const ConnCheck& conn_check,
                        const BuilderCheck& builder_check);
  SqlRunResult InsertOrUpdate(SuperValue record, std::string_view update_ignore,
                              std::string_view ignore, const ConnCheck& conn_check,
                              const BuilderCheck& builder_check);
  SqlRunResult InsertOrUpdateEx2(SuperValue record, std::string_view table, std::string_view keys,
                                 std::string_view update_ignore, std::string_view insert_ignore,
                                 const UpOrInsertFunc& fn);
  SqlRunResult InsertOrUpdateEx(SuperValue record, const UpOrInsertFunc& fn);
  SqlRunResult DeleteEx2(SuperValue record, std::string_view table, std::string_view keys,
                         const DeleteFunc& fn);
  SqlRunResult Delete(SuperValue record, std::string_view keys, const DeleteFunc& fn);
  SqlRunResult BatchUpdate(SuperValue batch, std::string_view table, std::string_view keys,
                           std::string_view update_ignore, std::string_view insert_ignore, int kind,
                           const BatchFunc& fn);
  SqlRunResult BatchUpdateEx(SuperValue batch, std::string_view ignore, int kind,
                             const BatchFunc& fn);
  // "table", "keyfields", "fields", "ignoreupfields", "ignoreerr", "trans" and "list" of the
  // request; names must be identifiers.
  SqlRunResult UpdateBatch(SuperValue request, const ErrorFunc& on_error);
  void ConfigFields(std::string_view fields);
  void ResetForUpdate() {}

  // --- paged queries (dao_paged.cpp) ---
  SqlRunResult QueryCustom(const SQLTextFunc& count_text, const BuilderFunc& select,
                           const BuilderFunc& condition, const BuilderFunc& order,
                           const WindowFunc& window, const TPreProcessRecCB& cb,
                           const std::function<void(std::string& sql)>& hook,
                           const TargetFunc& target, const CountFunc& count);
  SqlRunResult QueryEx(const SQLTextFunc& count_text, const BuilderFunc& select,
                       const BuilderFunc& condition, const WindowFunc& window,
                       const TPreProcessRecCB& cb, const TargetFunc& target,
                       const CountFunc& count);
  // "recid", "recfield" (an identifier), "searchval", "reqcnt", "posi", "num" of the
  // request; "cnt" and "list" of the reply.
  SqlRunResult QueryOrderby(const SuperValue& request, SuperValue reply,
                            const SQLTextFunc& count_text, const BuilderFunc& select,
                            const SearchFunc& search, const BuilderFunc& condition,
                            const BuilderFunc& order, const TPreProcessRecCB& cb);
  SqlRunResult Query(const SuperValue& request, SuperValue reply, const SQLTextFunc& count_text,
                     const BuilderFunc& select, const SearchFunc& search,
                     const BuilderFunc& condition, const TPreProcessRecCB& cb);

 private:
  // The shared first steps of every write: the connection, the checks, the columns, the
  // builder and the record's members.
  SqlRunResult Collect(const SuperValue& record, std::string_view table, bool read_columns,
                       std::string_view ignore, const ConnCheck& conn_check,
                       const BuilderCheck& builder_check,
                       const std::function<SqlRunResult(DBConn&, RecUpdateUpbuilder&)>& step);
  SqlRunResult Report(DaoUpdateRecord& rec, SuperValue& record, int kind, std::int64_t rows,
                      std::string sql, ostrel::Error err);
  ostrel::Error ReadTableColumns(std::string_view table);

  std::unique_ptr<DBConn> conn_;
};

inline DAOHelper NewDAOHelper(std::string datasource_id) {
  return DAOHelper(std::move(datasource_id));
}

// The data source's connection over its cached handle, shared (CloseDBFlag 0) and bound to
// the cache item's change counter.
ostrel::Result<std::unique_ptr<DBConn>> GetDBConnVarDBName(std::string_view connid,
                                                           std::string_view dsid,
                                                           std::string_view dbname);
std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(std::string_view dsid);

}  // namespace myproj::prjdbutils
