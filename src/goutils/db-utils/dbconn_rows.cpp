// Readers of DBConn: rows, first rows and values, columns, typed first-column lists, walks.
// Each reader closes its result set on every way out.
#include <cstdint>

#include "goutils/db-utils/dbconn.h"
#include "goutils/db-utils/sql_literal.h"
#include "ostrel/format.h"
#include "ostrel/numconv.h"

namespace goutils::dbutils {
namespace {

constexpr std::size_t kListRoom = 1024;

std::string ScanError(const Columns& cols, std::string_view inner) {
  return ostrel::Sprintf("sql: Scan error on column index 0, name %q: %s",
                         cols.empty() ? std::string() : cols[0], inner);
}

std::string DestCountError(std::size_t cols) {
  return ostrel::Sprintf("sql: expected %d destination arguments in Scan, not 1", cols);
}

// The cell as a text, as a scan into a text does; false for NULL.
bool CellText(const ostrel::Value& v, std::string& out) {
  switch (v.kind()) {
    case ostrel::Kind::Null:
      return false;
    case ostrel::Kind::String:
      out = v.AsString();
      return true;
    case ostrel::Kind::Bytes:
      out = v.AsBytes().str();
      return true;
    case ostrel::Kind::Time:
      out = v.AsTime().Format("2006-01-02T15:04:05.999999999Z07:00");
      return true;
    case ostrel::Kind::Float32:
      out = ostrel::FormatFloat(v.AsFloat(), 'g', -1, 32);
      return true;
    case ostrel::Kind::Float64:
      out = ostrel::FormatFloat(v.AsFloat(), 'g', -1, 64);
      return true;
    default:
      out = ostrel::ToString(v);
      return true;
  }
}

// One-column lists: each row's only cell converted by `conv`, which gives the text of a
// failed conversion.
template <class T, class Conv>
ostrel::Result<std::vector<T>> FirstColumn(ostrel::Result<SqlRows> q, Conv conv) {
  std::vector<T> out;
  out.reserve(kListRoom);
  if (q.err) return {std::move(out), std::move(q.err)};
  SqlRows& rows = q.value;
  const Columns cols = rows.Columns().value;
  if (cols.size() != 1 && rows.Next()) {
    return {std::move(out), ostrel::NewError(DestCountError(cols.size()))};
  }
  ostrel::Value cell[1];
  while (rows.Next()) {
    if (ostrel::Error err = rows.Scan(cell)) return {std::move(out), std::move(err)};
    T v{};
    if (std::string why = conv(cell[0], v); !why.empty()) {
      return {std::move(out), ostrel::NewError(ScanError(cols, why))};
    }
    out.push_back(std::move(v));
  }
  return {std::move(out), rows.Err()};
}

}  // namespace

ostrel::Result<std::vector<SqlRow>> DBConn::GetRowList(std::string_view sql,
                                                       const ostrel::Args& args) {
  RowsWithColumns r = GetRowListWithColumns(sql, args);
  if (!r.err) lastRows_ = r.rows;
  return {std::move(r.rows), std::move(r.err)};
}

RowsWithColumns DBConn::GetRowListWithColumns(std::string_view sql, const ostrel::Args& args) {
  RowsWithColumns out;
  auto [rows, err] = Query(sql, args);
  if (err) {
    out.err = std::move(err);
    return out;
  }
  out.columns = rows.Columns().value;
  out.rows.reserve(kListRoom);
  while (rows.Next()) {
    SqlRow row;
    if (ostrel::Error serr = rows.ScanRow(row)) {
      out.err = std::move(serr);
      return out;
    }
    out.rows.push_back(std::move(row));
  }
  out.err = rows.Err();
  return out;
}

ostrel::Result<SqlRow> DBConn::GetFirstRow(std::string_view sql, const ostrel::Args& args) {
  RowWithColumns r = GetFirstRowWithColumns(sql, args);
  return {std::move(r.row), std::move(r.err)};
}

RowWithColumns DBConn::GetFirstRowWithColumns(std::string_view sql, const ostrel::Args& args) {
  RowWithColumns out;
  auto [rows, err] = Query(sql, args);
  if (err) {
    out.err = std::move(err);
    return out;
  }
  out.columns = rows.Columns().value;
  if (!rows.Next()) {
    out.err = rows.Err();
    return out;
  }
  SqlRow row;
  if (ostrel::Error serr = rows.ScanRow(row)) {
    out.err = std::move(serr);
    return out;
  }
  out.row = std::move(row);
  return out;
}

ostrel::Result<std::optional<SqlValue>> DBConn::GetFirstVal(std::string_view sql,
                                                            const ostrel::Args& args) {
  auto [row, err] = GetFirstRow(sql, args);
  if (err || row.empty()) return {std::nullopt, std::move(err)};
  return {std::move(row[0]), nullptr};
}

std::string DBConn::GetFirstValAsStr(std::string_view def, std::string_view sql,
                                     const ostrel::Args& args) {
  auto [v, err] = GetFirstVal(sql, args);
  if (err || !v) return std::string(def);
  return v->AsString(def);
}

std::int64_t DBConn::GetFirstValAsInt64(std::int64_t def, std::string_view sql,
                                        const ostrel::Args& args) {
  auto [v, err] = GetFirstVal(sql, args);
  if (err || !v) return def;
  return v->AsInt64(def);
}

ostrel::Result<std::vector<SqlValue>> DBConn::GetColumnIdxVals(std::size_t index,
                                                               std::string_view sql,
                                                               const ostrel::Args& args) {
  std::vector<SqlValue> out;
  auto [rows, err] = Query(sql, args);
  if (err) return {std::move(out), std::move(err)};
  const std::size_t ncols = rows.ColumnCount();
  if (index >= ncols) {
    return {std::move(out),
            ostrel::Errorf("column index %d out of range (%d columns)", index, ncols)};
  }
  SqlRow row;
  while (rows.Next()) {
    if (ostrel::Error serr = rows.ScanRow(row)) return {std::move(out), std::move(serr)};
    out.push_back(std::move(row[index]));
  }
  return {std::move(out), rows.Err()};
}

ostrel::Result<std::vector<std::string>> DBConn::GetFirstColAsStringList(std::string_view sql,
                                                                         const ostrel::Args& args) {
  return FirstColumn<std::string>(Query(sql, args), [](const ostrel::Value& v, std::string& out) {
    return CellText(v, out) ? std::string()
                            : std::string("converting NULL to string is unsupported");
  });
}

ostrel::Result<std::vector<ostrel::Time>> DBConn::GetFirstColAsTimeList(std::string_view sql,
                                                                        const ostrel::Args& args) {
  return FirstColumn<ostrel::Time>(Query(sql, args), [](const ostrel::Value& v, ostrel::Time& out) {
    if (v.kind() == ostrel::Kind::Time) {
      out = v.AsTime();
      return std::string();
    }
    return ostrel::Sprintf("unsupported Scan, storing driver.Value type %s into type *time.Time",
                           v.TypeName());
  });
}

ostrel::Result<std::vector<std::int64_t>> DBConn::GetFirstColAsInt64List(std::string_view sql,
                                                                         const ostrel::Args& args) {
  return FirstColumn<std::int64_t>(Query(sql, args), [](const ostrel::Value& v, std::int64_t& out) {
    if (v.IsSigned()) {
      out = v.AsInt();
      return std::string();
    }
    if (v.IsNull()) return std::string("converting NULL to int64 is unsupported");
    if (v.kind() == ostrel::Kind::Time) {
      return std::string("unsupported Scan, storing driver.Value type time.Time into type *int64");
    }
    std::string text;
    CellText(v, text);
    if (auto n = ostrel::ParseInt64(text, 10)) {
      out = *n;
      return std::string();
    }
    return ostrel::Sprintf("converting driver.Value type %s (%q) to a int64: invalid syntax",
                           v.TypeName(), text);
  });
}

ostrel::Result<std::int64_t> DBConn::GetRowCount(std::string_view sql, const ostrel::Args& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {0, std::move(err)};
  std::int64_t n = 0;
  while (rows.Next())
    n++;
  return {n, rows.Err()};
}

ostrel::Result<Columns> DBConn::GetColumns(std::string_view sql, const ostrel::Args& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {{}, std::move(err)};
  return rows.Columns();
}

ostrel::Result<std::int64_t> DBConn::RangeRows(const RangeRowsFunc& fn, std::string_view sql,
                                               const ostrel::Args& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {0, std::move(err)};
  std::int64_t n = 0;
  while (rows.Next()) {
    SqlRow row;
    ostrel::Error serr = rows.ScanRow(row);
    if (serr) row.clear();
    n++;
    if (!fn(row, serr)) break;
  }
  return {n, rows.Err()};
}

ostrel::Result<std::int64_t> DBConn::RangeRowsEx(const RangeRowsExFunc& fn, std::string_view sql,
                                                 const ostrel::Args& args) {
  RowsWithColumns all = GetRowListWithColumns(sql, args);
  if (all.err) return {0, std::move(all.err)};
  std::int64_t n = 0;
  for (const SqlRow& row : all.rows) {
    const std::int64_t i = n++;
    if (!fn(i, row, all.columns, nullptr)) break;
  }
  return {n, nullptr};
}

ostrel::Result<Columns> DBConn::GetColumnsByTable(std::string_view table) {
  if (!IsSQLTableName(table)) return {{}, ostrel::Errorf("非法的表名:%s", table)};
  return GetColumns(ostrel::Sprintf("select * from %s where 1=0", table));
}

}  // namespace goutils::dbutils
