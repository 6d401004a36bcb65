// One row copied into a record by column name, through the record's field table.
// Each field is converted by its own kind; unknown kinds are named on standard error.
#include "goutils/db-utils/dbconn.h"
#include "ostrel/print_stderr.h"
#include "ostrel/record.h"

namespace goutils::dbutils {
namespace {

void UnknownFieldType(const ostrel::Value& v) {
  ostrel::PrintStderr("unkown type:" + v.TypeName());
}

// The field's value converted from the cell by the field's own kind; false for a kind the
// copy does not know.
bool Convert(const ostrel::Value& current, const SqlValue& cell, ostrel::Value& out) {
  using ostrel::Kind;
  switch (current.kind()) {
    case Kind::Int:
      out = ostrel::Value::MachineInt(cell.AsInt64(0));
      return true;
    case Kind::Int8:
      out = ostrel::Value(static_cast<signed char>(cell.AsInt64(0)));
      return true;
    case Kind::Int16:
      out = ostrel::Value(static_cast<short>(cell.AsInt64(0)));
      return true;
    case Kind::Int64:
      out = ostrel::Value::Int64(cell.AsInt64(0));
      return true;
    case Kind::Uint32:
      out = ostrel::Value(static_cast<unsigned>(cell.AsInt64(0)));
      return true;
    case Kind::Float32:
      out = ostrel::Value(static_cast<float>(cell.AsFloat64(0)));
      return true;
    case Kind::Float64:
      out = ostrel::Value(cell.AsFloat64(0));
      return true;
    case Kind::String:
      out = ostrel::Value(cell.AsString(""));
      return true;
    case Kind::Time:
      out = ostrel::Value(cell.AsDateTime(ostrel::Time()));
      return true;
    default:
      return false;
  }
}

}  // namespace

ostrel::Error AssignObjFromRec(const ostrel::Value& obj, const SqlRow& row,
                               std::span<const std::string> columns) {
  auto rec = obj.As<ostrel::Record>();
  if (!rec) return ostrel::NewError("obj必须为结构体指针");
  for (const ostrel::Field& f : rec->Fields()) {
    if (!f.is_public) continue;
    std::string col = f.Tag("field");
    if (col.empty()) col = f.Tag("id");
    if (col.empty()) col = std::string(f.name);
    std::size_t at = 0;
    while (at < columns.size() && columns[at] != col)
      at++;
    if (at == columns.size() || at >= row.size()) continue;
    const ostrel::Value current = f.Get(*rec);
    ostrel::Value v;
    if (!Convert(current, row[at], v)) {
      UnknownFieldType(current);
      continue;
    }
    // The value has the member's own kind, so it always fits.
    (void)f.Set(*rec, v);
  }
  return nullptr;
}

}  // namespace goutils::dbutils
