// Table backup to the text format and restore from it, row by row.
// Each restored row is its own statement, outside any transaction.
#include "MyProj/PrjDBUtils/dao_backup.h"

#include <algorithm>
#include <ostream>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/db-utils/sql_literal.h"
#include "goutils/utils/files.h"
#include "goutils/utils/json_builder.h"
#include "goutils/utils/logger.h"
#include "ostrel/format.h"
#include "ostrel/unicode.h"

namespace myproj::prjdbutils {
namespace {

constexpr std::string_view kLineEnd = "\r\n";

std::string TimeText(const ostrel::Time& t) {
  if (t.IsZero()) return "\"\"";
  const ostrel::CivilTime c = t.Civil();
  std::string out = ostrel::Sprintf("\"%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day,
                                    c.hour, c.minute, c.second);
  if (c.nsec != 0) {
    std::string frac = ostrel::Sprintf("%09d", c.nsec);
    while (frac.back() == '0')
      frac.pop_back();
    out += '.';
    out += frac;
  }
  return out + '"';
}

std::vector<std::string> SplitAt(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(sep, pos);
    if (at == std::string_view::npos) break;
    out.emplace_back(text.substr(pos, at - pos));
    pos = at + 1;
  }
  out.emplace_back(text.substr(pos));
  return out;
}

// The key list's names are identifiers (empty pieces name nothing).
bool KeysAreIdentifiers(std::string_view keys) {
  for (std::string_view k : goutils::dbutils::SplitKeyList(keys)) {
    if (!k.empty() && !goutils::dbutils::IsSQLIdentifier(k)) return false;
  }
  return true;
}

}  // namespace

std::string BackupCellText(const goutils::dbutils::SqlValue& cell, bool& lossy) {
  const ostrel::Value& raw = cell.Value;
  if (raw.kind() == ostrel::Kind::Bytes && !ostrel::ValidUtf8(raw.AsBytes().view())) lossy = true;
  if (raw.kind() == ostrel::Kind::String && !ostrel::ValidUtf8(raw.AsString())) lossy = true;
  const ostrel::Value v = cell.AsVar(ostrel::Value());
  switch (v.kind()) {
    case ostrel::Kind::Time:
      return TimeText(v.AsTime());
    case ostrel::Kind::Float32:
    case ostrel::Kind::Float64: {
      // The literal rule keeps 2.500000 and writes 1e-07 rather than 0.000000.
      std::string text = goutils::dbutils::ToSQLVal(v);
      return text == "NULL" ? "null" : text;
    }
    default:
      return goutils::utils::ToJSONValString(v);
  }
}

void DataBackup::Write(std::string_view text) {
  if (out_) out_->write(text.data(), static_cast<std::streamsize>(text.size()));
}

void DataBackup::WriteTable(std::string_view table, std::string_view keys,
                            const std::vector<std::string>& columns) {
  table_ = table;
  columns_ = columns;
  warned_.assign(columns.size(), false);
  std::string head(table);
  head += ',';
  head += ostrel::ToLower(keys);
  head += kLineEnd;
  for (std::size_t i = 0; i < columns.size(); i++) {
    if (i > 0) head += ',';
    head += ostrel::ToLower(columns[i]);
  }
  head += kLineEnd;
  Write(head);
}

void DataBackup::WriteRow(const goutils::dbutils::SqlRow& row) {
  std::string line = "[";
  for (std::size_t i = 0; i < row.size(); i++) {
    if (i > 0) line += ',';
    bool lossy = false;
    line += BackupCellText(row[i], lossy);
    if (lossy && i < warned_.size() && !warned_[i]) {
      warned_[i] = true;
      goutils::utils::GlobalLogger().Warnf(
          "备份表[%s]的列[%s]含有不是UTF-8的字节, 已写成U+FFFD, 恢复后不同于原值", table_,
          columns_[i]);
    }
  }
  line += ']';
  line += kLineEnd;
  Write(line);
}

void DataBackup::WriteEnd() {
  Write(kLineEnd);
}

ostrel::Error DAOHelper::BackupTable(std::ostream& out, std::string_view table,
                                     std::string_view keys) {
  if (ostrel::Error err = PrepareDBConn()) return err;
  DataBackup backup;
  backup.ConfigWriter(&out);
  auto [n, err] = conn_->RangeRowsEx(
      [&](std::int64_t i, const SqlRow& row, const Columns& cols, const ostrel::Error&) {
        if (i == 0) backup.WriteTable(table, keys, cols);
        backup.WriteRow(row);
        return true;
      },
      ostrel::Sprintf("select * from %s", table));
  backup.WriteEnd();
  out.flush();
  if (err) return err;
  if (!out) return ostrel::Errorf("备份表[%s]写入失败", table);
  return nullptr;
}

ostrel::Result<std::int64_t> DAOHelper::RestoreTable(ostrel::Reader& in,
                                                     const RestoreColumnsFunc& on_columns,
                                                     const RestoreErrorFunc& on_error) {
  if (ostrel::Error err = PrepareDBConn()) return {-1, std::move(err)};
  RecUpdateUpbuilder builder;
  builder.DbType = conn_->DbType();
  std::int64_t total = 0;
  std::int64_t count = 0;  // lines of the block: 1 after the header, 2 after the columns
  std::vector<std::string> cols;
  ostrel::Error last;
  bool refused = false;  // the block's header named no table or keys that may enter SQL

  auto restore_row = [&](std::string_view line) {
    auto [doc, perr] = myproj::wrapper::NewSVFromBufCache(line, true);
    if (perr) return on_error ? on_error(line, perr) : true;
    builder.Clear();
    for (std::size_t i = 0; i < cols.size(); i++) {
      if (cols[i].empty()) continue;
      // Stored as read: a text "$now$" stays that text.
      builder.SetValues({ostrel::Value(cols[i]), doc->VarByIdx(static_cast<std::int64_t>(i))});
    }
    doc->Clear();
    std::string sql;
    ostrel::Error err;
    if (!Keyfields.empty()) {
      goutils::dbutils::UpsertResult r =
          conn_->ExecuteUpOrInsertByDBEx(builder, Keyfields, Updatetable);
      sql = std::move(r.sql);
      err = std::move(r.err);
    } else {
      sql = builder.BuildInsert(Updatetable);
      err = sql.empty() ? builder.Err() : conn_->ExecSql(sql).err;
    }
    if (!err) {
      count++;
      return true;
    }
    last = err;
    return on_error ? on_error(sql, err) : true;
  };

  // A read failure ends the restore as the end of the input does.
  (void)goutils::utils::ReadPerLineEx(in, [&](std::int64_t, std::string_view line) {
    if (line.empty()) {
      if (count > 2) total += count - 2;
      count = 0;
      refused = false;
      return true;
    }
    if (count == 0) {
      const std::size_t comma = line.find(',');
      Updatetable = std::string(line.substr(0, comma));
      if (comma != std::string_view::npos) Keyfields = std::string(line.substr(comma + 1));
      count = 1;
      if (!goutils::dbutils::IsSQLTableName(Updatetable) || !KeysAreIdentifiers(Keyfields)) {
        refused = true;
        last = ostrel::Errorf("非法的表名或主键:%s", line);
        Updatetable.clear();
        return on_error ? on_error(line, last) : true;
      }
      return true;
    }
    if (count == 1) {
      cols = SplitAt(line, ',');
      count = 2;
      if (!refused) {
        if (auto [table_cols, cerr] = conn_->GetColumnsByTable(Updatetable); !cerr) {
          for (std::string& c : table_cols)
            c = ostrel::ToLower(c);
          for (std::string& c : cols) {
            if (std::find(table_cols.begin(), table_cols.end(), c) == table_cols.end()) c.clear();
          }
          builder.SetKnownColumns(std::move(table_cols));
        }
      }
      return on_columns ? on_columns(*this, cols) : true;
    }
    if (refused || Updatetable.empty()) return true;
    return restore_row(line);
  });
  if (count > 2) total += count - 2;
  return {total, std::move(last)};
}

}  // namespace myproj::prjdbutils
