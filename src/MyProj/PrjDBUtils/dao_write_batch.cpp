// The two batch forms of the record writes: a list with per-record kinds, and the request
// document with table, keys, fields, error handling and an optional transaction.
#include <utility>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/PrjDBUtils/dao_write_steps.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/db-utils/sql_literal.h"
#include "ostrel/format.h"

namespace myproj::prjdbutils {
namespace {

// The first name of the list ("," or ";" separated) that is not an identifier, or none.
std::optional<std::string> BadName(std::string_view list) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t at = list.find_first_of(",;", pos);
    if (at == std::string_view::npos) at = list.size();
    const std::string_view name = list.substr(pos, at - pos);
    if (!name.empty() && !goutils::dbutils::IsSQLIdentifier(name)) return std::string(name);
    pos = at + 1;
  }
  return std::nullopt;
}

// The records of a batch: the document itself when it is an array, else its "list".
std::optional<SuperValue> RecordList(const SuperValue& doc) {
  if (doc.IsArray()) return doc;
  return doc.ValueByName("list");
}

}  // namespace

SqlRunResult DAOHelper::BatchUpdate(SuperValue batch, std::string_view table, std::string_view keys,
                                    std::string_view update_ignore, std::string_view insert_ignore,
                                    int kind, const BatchFunc& fn) {
  if (table.empty()) return {0, "", ErrNoTable()};
  std::optional<SuperValue> list = RecordList(batch);
  if (!list) return {0, "", nullptr};
  DaoUpdateRecord rec = UpdateRecordFor(this, table);
  std::int64_t total = 0;
  std::string last;
  ostrel::Error failed;
  bool first = true;  // the table's columns are read once per batch (again after a failure)
  list->Range([&](std::string_view, SuperValue& record) {
    const int k = kind != 0 ? kind : static_cast<int>(record.AsInt64("__uptype", 0));
    auto step = [&](DBConn& conn, RecUpdateUpbuilder& b) {
      b.BeforeBuildFunc = [&](RecUpdateUpbuilder& self, int build_kind) {
        if (build_kind == 2) {
          self.SetIgnoreInsertFields(insert_ignore);
          AddMarkerValues(self, batch, "__insert");
        } else if (build_kind == 1) {
          self.SetIgnoreUpdateFields(update_ignore);
          AddMarkerValues(self, batch, "__update");
        }
        return fn ? fn(self, build_kind, record) : true;
      };
      if (k == 2 || k == 1) {
        SqlRunResult s =
            RunBuilt(conn, b, k == 2 ? b.BuildInsert(table) : b.BuildUpdate(table, keys));
        return Report(rec, record, k, s.rows, std::move(s.sql), std::move(s.err));
      }
      goutils::dbutils::UpsertResult u = conn.ExecuteUpOrInsertByDBEx(b, keys, table);
      return Report(rec, record, u.kind, u.rows, std::move(u.sql), std::move(u.err));
    };
    const bool read_columns = std::exchange(first, false) || !TableColumns;
    SqlRunResult r = Collect(record, table, read_columns, "", nullptr, nullptr, step);
    total += r.rows;
    last = std::move(r.sql);
    failed = std::move(r.err);
    return !failed;
  });
  return {total, std::move(last), std::move(failed)};
}

SqlRunResult DAOHelper::BatchUpdateEx(SuperValue batch, std::string_view ignore, int kind,
                                      const BatchFunc& fn) {
  return BatchUpdate(std::move(batch), Updatetable, Keyfields, ignore, ignore, kind, fn);
}

SqlRunResult DAOHelper::UpdateBatch(SuperValue request, const ErrorFunc& on_error) {
  if (ostrel::Error err = PrepareDBConn()) return {0, "", std::move(err)};
  const std::string table = request.StringByName("table", Updatetable);
  const std::string keys = request.StringByName("keyfields", Keyfields);
  const std::string fields = request.StringByName("fields", Fields);
  const std::string ignore = request.StringByName("ignoreupfields", IngoreUpdateFields);
  const std::int64_t ignoreerr = request.AsInt64("ignoreerr", 0);
  std::optional<SuperValue> list = request.ValueByName("list");
  if (!list) {
    // Nothing is written, so no name reaches SQL: the request only sets the field filter.
    ConfigFields(fields);
    return {0, "", nullptr};
  }
  // Names from the request go into SQL: only identifiers are taken, before anything runs.
  if (!goutils::dbutils::IsSQLTableName(table)) {
    return {0, "", ostrel::Errorf("非法的表名:%s", table)};
  }
  for (std::string_view names :
       {std::string_view(keys), std::string_view(fields), std::string_view(ignore)}) {
    if (auto bad = BadName(names)) return {0, "", ostrel::Errorf("非法的字段名:%s", *bad)};
  }
  ConfigFields(fields);
  const bool trans = request.AsInt64("trans", 0) == 1;
  if (trans) {
    if (ostrel::Error err = conn_->BeginTrans()) return {0, "", std::move(err)};
  }
  std::int64_t total = 0;
  std::string failed_sql;
  ostrel::Error failed;
  bool first = true;  // the table's columns are read once per batch (again after a failure)
  list->Range([&](std::string_view, SuperValue& record) {
    const std::int64_t upflag = record.AsInt64("____upflag", 0);
    if (record.IsObject()) record.RemoveKey("____upflag");
    auto step = [&](DBConn& conn, RecUpdateUpbuilder& b) {
      if (upflag == 1) return RunBuilt(conn, b, b.BuildInsert(table));
      if (upflag == 2) return RunBuilt(conn, b, b.BuildUpdate(table, keys));
      b.KeyFields = keys;
      b.Uptablename = table;
      b.SetIgnoreUpdateFields(ignore);
      return conn.ExecuteUpOrInsertByRecUp(b);
    };
    const bool read_columns = std::exchange(first, false) || !TableColumns;
    SqlRunResult r = Collect(record, table, read_columns, "", nullptr, nullptr, step);
    if (!r.err) {
      total += r.rows;
      return true;
    }
    if (trans) {
      total = 0;
    } else if (ignoreerr != 0) {
      if (on_error) on_error(r.sql, r.err);
      return true;
    }
    failed_sql = std::move(r.sql);
    failed = std::move(r.err);
    return false;
  });
  if (trans && failed) {
    // The transaction is let go either way; the walk's error is the one the caller gets.
    (void)conn_->RollBack();
  } else if (trans) {
    // A batch whose commit failed wrote nothing.
    if (ostrel::Error err = conn_->Commit()) return {0, "", std::move(err)};
  }
  return {total, std::move(failed_sql), std::move(failed)};
}

}  // namespace myproj::prjdbutils
