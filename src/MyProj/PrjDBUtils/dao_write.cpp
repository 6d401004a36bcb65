// Record writes of the helper: the collection of a record's members into a statement builder,
// single inserts, updates, update-or-inserts and deletes, and their reports.
#include <algorithm>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/PrjDBUtils/dao_write_steps.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/db-utils/sql_literal.h"
#include "goutils/utils/sync_map.h"
#include "ostrel/unicode.h"

namespace myproj::prjdbutils {
namespace {

bool HasMembers(const SuperValue& record) {
  return (record.IsObject() || record.IsArray()) && record.Count() > 0;
}

}  // namespace

const ostrel::Error& ErrNoTable() {
  static const ostrel::Error err = ostrel::NewError("请指定更新表名");
  return err;
}

std::string WithSemicolon(std::string_view list) {
  std::string out(list);
  if (!out.empty() && out.back() != ';') out += ';';
  return out;
}

void AddMarkerValues(RecUpdateUpbuilder& builder, const SuperValue& holder,
                     std::string_view marker) {
  auto extras = holder.ValueByName(marker);
  if (!extras || !extras->IsObject()) return;
  extras->Range([&](std::string_view name, SuperValue& value) {
    builder.SetValue(name, value.Variant());
    return true;
  });
}

ostrel::Error DAOHelper::ReadTableColumns(std::string_view table) {
  if (TableColumns && TableColumns->empty()) return nullptr;  // the caller turned it off
  TableColumns.reset();
  auto [cols, err] = conn_->GetColumnsByTable(table);
  if (err) return err;
  for (std::string& c : cols)
    c = ostrel::ToLower(c);
  TableColumns = std::move(cols);
  return nullptr;
}

SqlRunResult DAOHelper::Collect(
    const SuperValue& record, std::string_view table, bool read_columns, std::string_view ignore,
    const ConnCheck& conn_check, const BuilderCheck& builder_check,
    const std::function<SqlRunResult(DBConn&, RecUpdateUpbuilder&)>& step) {
  if (ostrel::Error err = PrepareDBConn()) return {-1, "", std::move(err)};
  if (conn_check && !conn_check(*conn_)) return {0, "", nullptr};
  // Without the table's columns a member name could be anything: the write stops.
  if (read_columns) {
    if (ostrel::Error err = ReadTableColumns(table)) return {-1, "", std::move(err)};
  }
  const std::string ignore_list = WithSemicolon(ignore);
  RecUpdateUpbuilder builder;
  builder.DbType = conn_->DbType();
  builder.FieldPrefix = FieldPrefix;
  builder.FieldSuffix = FieldSuffix;
  if (OnRecUpSetValue) builder.OnSetValue = OnRecUpSetValue;
  if (OnConvertSQLValueFunc) builder.OnConvertSQLValueFunc = OnConvertSQLValueFunc;
  const bool known = TableColumns && !TableColumns->empty();
  if (known) builder.SetKnownColumns(*TableColumns);
  if (record.IsObject()) {
    record.Range([&](std::string_view member, SuperValue&) {
      if (ignore_list.size() > 1 && goutils::dbutils::NameInList(ignore_list, member)) return true;
      std::string column(member);
      if (auto [mapped, ok] = KeyFieldMap->Load(ostrel::Value(member));
          ok && mapped.kind() == ostrel::Kind::String) {
        column = mapped.AsString();
      }
      if (known &&
          std::none_of(TableColumns->begin(), TableColumns->end(),
                       [&](const std::string& c) { return ostrel::EqualFold(c, column); })) {
        return true;
      }
      if (Fields.size() > 1 && !goutils::dbutils::NameInList(Fields, column)) return true;
      CheckSetUpdateVal2(builder, record, column, member);
      return true;
    });
  }
  if (builder_check && !builder_check(*conn_, builder)) return {0, "", nullptr};
  return step(*conn_, builder);
}

SqlRunResult DAOHelper::Report(DaoUpdateRecord& rec, SuperValue& record, int kind,
                               std::int64_t rows, std::string sql, ostrel::Error err) {
  if (AfterUpdateFunc) AfterUpdateFunc(*this, record, kind, rows, sql, err);
  if (err || !AfterUpdateFuncEx) return {rows, std::move(sql), std::move(err)};
  rec.SQL = std::move(sql);
  rec.Uptype = kind;
  rec.Data = record;
  rec.Err = nullptr;
  rec.Upcnt = rows;
  AfterUpdateFuncEx(rec);
  return {rows, rec.SQL, rec.Err};
}

SqlRunResult RunBuilt(DBConn& conn, const RecUpdateUpbuilder& builder, std::string sql) {
  if (sql.empty() && builder.Err()) return {0, "", builder.Err()};
  auto [n, err] = conn.ExecSql(sql);
  return {n, std::move(sql), std::move(err)};
}

SqlRunResult DAOHelper::InsertEx2(SuperValue record, std::string_view table,
                                  std::string_view ignore, const ConnCheck& conn_check,
                                  const BuilderCheck& builder_check) {
  if (table.empty()) return {0, "", ErrNoTable()};
  if (!HasMembers(record)) return {0, "", ostrel::NewError("请指定更新的数据")};
  DaoUpdateRecord rec = UpdateRecordFor(this, table);
  return Collect(record, table, true, ignore, conn_check, builder_check,
                 [&](DBConn& conn, RecUpdateUpbuilder& b) {
                   b.SetIgnoreInsertFields(ignore);
                   AddMarkerValues(b, record, "__insert");
                   SqlRunResult r = RunBuilt(conn, b, b.BuildInsert(table));
                   return Report(rec, record, 2, r.rows, std::move(r.sql), std::move(r.err));
                 });
}

SqlRunResult DAOHelper::InsertEx(SuperValue record, std::string_view ignore,
                                 const ConnCheck& conn_check, const BuilderCheck& builder_check) {
  return InsertEx2(std::move(record), Updatetable, ignore, conn_check, builder_check);
}

SqlRunResult DAOHelper::Insert(SuperValue record, std::string_view ignore,
                               const BuilderCheck& builder_check) {
  return InsertEx2(std::move(record), Updatetable, ignore, nullptr, builder_check);
}

SqlRunResult DAOHelper::UpdateEx2(SuperValue record, std::string_view table, std::string_view keys,
                                  std::string_view ignore, const ConnCheck& conn_check,
                                  const BuilderCheck& builder_check) {
  if (table.empty()) return {0, "", ErrNoTable()};
  DaoUpdateRecord rec = UpdateRecordFor(this, table);
  return Collect(record, table, true, ignore, conn_check, builder_check,
                 [&](DBConn& conn, RecUpdateUpbuilder& b) {
                   AddMarkerValues(b, record, "__update");
                   SqlRunResult r = RunBuilt(conn, b, b.BuildUpdate(table, keys));
                   return Report(rec, record, 1, r.rows, std::move(r.sql), std::move(r.err));
                 });
}

SqlRunResult DAOHelper::UpdateEx(SuperValue record, std::string_view ignore,
                                 const ConnCheck& conn_check, const BuilderCheck& builder_check) {
  return UpdateEx2(std::move(record), Updatetable, Keyfields, ignore, conn_check, builder_check);
}

SqlRunResult DAOHelper::InsertOrUpdate(SuperValue record, std::string_view update_ignore,
                                       std::string_view ignore, const ConnCheck& conn_check,
                                       const BuilderCheck& builder_check) {
  if (Updatetable.empty()) return {0, "", ErrNoTable()};
  DaoUpdateRecord rec = UpdateRecordFor(this, Updatetable);
  return Collect(record, Updatetable, true, ignore, conn_check, builder_check,
                 [&](DBConn& conn, RecUpdateUpbuilder& b) {
                   b.KeyFields = Keyfields;
                   b.Uptablename = Updatetable;
                   if (!update_ignore.empty()) {
                     b.SetIgnoreUpdateFields(update_ignore);
                   } else if (!IngoreUpdateFields.empty()) {
                     b.SetIgnoreUpdateFields(IngoreUpdateFields);
                   }
                   b.SetIgnoreInsertFields(IngoreInsertFields);
                   b.BeforeBuildFunc = [&](RecUpdateUpbuilder& self, int kind) {
                     if (kind == 2) AddMarkerValues(self, record, "__insert");
                     if (kind == 1) AddMarkerValues(self, record, "__update");
                     return true;
                   };
                   goutils::dbutils::UpsertResult r =
                       conn.ExecuteUpOrInsertByDBEx(b, Keyfields, Updatetable);
                   return Report(rec, record, r.kind, r.rows, std::move(r.sql), std::move(r.err));
                 });
}

SqlRunResult DAOHelper::InsertOrUpdateEx2(SuperValue record, std::string_view table,
                                          std::string_view keys, std::string_view update_ignore,
                                          std::string_view insert_ignore,
                                          const UpOrInsertFunc& fn) {
  if (table.empty()) return {0, "", ErrNoTable()};
  DaoUpdateRecord rec = UpdateRecordFor(this, table);
  return Collect(record, table, true, "", nullptr, nullptr,
                 [&](DBConn& conn, RecUpdateUpbuilder& b) {
                   b.KeyFields = keys;
                   b.Uptablename = table;
                   if (!update_ignore.empty()) b.SetIgnoreUpdateFields(update_ignore);
                   b.SetIgnoreInsertFields(insert_ignore);
                   b.BeforeBuildFunc = [&](RecUpdateUpbuilder& self, int kind) {
                     return fn ? fn(conn, kind, self) : true;
                   };
                   goutils::dbutils::UpsertResult r = conn.ExecuteUpOrInsertByDBEx(b, keys, table);
                   return Report(rec, record, r.kind, r.rows, std::move(r.sql), std::move(r.err));
                 });
}

SqlRunResult DAOHelper::InsertOrUpdateEx(SuperValue record, const UpOrInsertFunc& fn) {
  return InsertOrUpdateEx2(std::move(record), Updatetable, Keyfields, IngoreUpdateFields,
                           IngoreInsertFields, fn);
}

SqlRunResult DAOHelper::DeleteEx2(SuperValue record, std::string_view table, std::string_view keys,
                                  const DeleteFunc& fn) {
  // The members are matched against the table's columns, as for the other writes.
  return Collect(
      record, table, true, "", nullptr,
      [&](DBConn&, RecUpdateUpbuilder& b) {
        if (fn) fn(b);
        return true;
      },
      [&](DBConn& conn, RecUpdateUpbuilder& b) -> SqlRunResult {
        std::string sql = b.BuildDelete(table, keys);
        if (sql.empty()) {
          return {0, "", b.Err() ? b.Err() : ostrel::NewError("没有指定删除条件")};
        }
        auto [n, err] = conn.ExecSql(sql);
        if (AfterUpdateFunc) AfterUpdateFunc(*this, record, 3, n, sql, err);
        return {n, std::move(sql), std::move(err)};
      });
}

SqlRunResult DAOHelper::Delete(SuperValue record, std::string_view keys, const DeleteFunc& fn) {
  return DeleteEx2(std::move(record), Updatetable, keys, fn);
}

void DAOHelper::ConfigFields(std::string_view fields) {
  std::string f = WithSemicolon(fields);
  if (!f.empty()) f = WithSemicolon(f + Keyfields);
  Fields = std::move(f);
}

}  // namespace myproj::prjdbutils
