// The chainable SQL text builder and the add-column statement.
// Every operation appends; only Reset replaces the text.
#include "goutils/db-utils/sql_builder.h"

#include "goutils/db-utils/sql_literal.h"
#include "ostrel/panic.h"
#include "ostrel/unicode.h"

namespace goutils::dbutils {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \r\n\t";
  const std::size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::vector<std::string_view> SplitAll(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  if (sep.empty()) {
    while (!text.empty()) {
      const std::size_t w = ostrel::DecodeRune(text).width;
      out.push_back(text.substr(0, w));
      text.remove_prefix(w);
    }
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(sep, pos);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

}  // namespace

std::string SQLBuilder::Literal(const ostrel::Value& value) const {
  return ToSQLValEx(value, DbType);
}

SQLBuilder& SQLBuilder::Select() {
  sb_ += "SELECT ";
  return *this;
}

SQLBuilder& SQLBuilder::SelectFields(const SqlNames& fields) {
  sb_ += "SELECT ";
  return Fields(fields);
}

SQLBuilder& SQLBuilder::SelectDistinctFields(const SqlNames& fields) {
  sb_ += "SELECT DISTINCT ";
  return Fields(fields);
}

SQLBuilder& SQLBuilder::SelecFieldsPrefix(std::string_view prefix, const SqlNames& items) {
  sb_ += "SELECT ";
  return FieldsPrefix(prefix, items);
}

SQLBuilder& SQLBuilder::Fields(const SqlNames& fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) sb_ += ',';
    sb_ += f;
    first = false;
  }
  return *this;
}

SQLBuilder& SQLBuilder::FieldsPrefix(std::string_view prefix, const SqlNames& items) {
  bool first = true;
  for (std::string_view item : items) {
    item = TrimBlanks(item);
    if (item.empty()) continue;
    for (std::string_view piece : SplitAll(item, ",")) {
      piece = TrimBlanks(piece);
      if (piece.empty()) continue;
      if (!first) sb_ += ", ";
      sb_ += prefix;
      sb_ += piece;
      first = false;
    }
  }
  return *this;
}

SQLBuilder& SQLBuilder::Comma() {
  sb_ += ", ";
  return *this;
}

SQLBuilder& SQLBuilder::From(std::string_view table) {
  sb_.append(" FROM ").append(table);
  return *this;
}

SQLBuilder& SQLBuilder::LeftJoin(std::string_view text) {
  sb_.append(" LEFT JOIN ").append(text);
  return *this;
}

SQLBuilder& SQLBuilder::Where() {
  sb_ += " WHERE ";
  Whereflag = 1;
  return *this;
}

SQLBuilder& SQLBuilder::CheckWhere(const std::function<void(SQLBuilder&)>& fn) {
  if (Whereflag != 1) return Where();
  if (fn) fn(*this);
  return *this;
}

SQLBuilder& SQLBuilder::CheckWhereAnd() {
  if (Whereflag == 1) return And();
  return Where();
}

SQLBuilder& SQLBuilder::CheckAnd() {
  if (!sb_.empty()) sb_ += " AND ";
  return *this;
}

SQLBuilder& SQLBuilder::And() {
  sb_ += " AND ";
  return *this;
}

SQLBuilder& SQLBuilder::Or() {
  sb_ += " OR ";
  return *this;
}

SQLBuilder& SQLBuilder::Not() {
  sb_ += " NOT ";
  return *this;
}

SQLBuilder& SQLBuilder::GBegin() {
  sb_ += '(';
  groupLevel_++;
  return *this;
}

SQLBuilder& SQLBuilder::GEnd() {
  sb_ += ')';
  groupLevel_--;
  return *this;
}

SQLBuilder& SQLBuilder::EqualAny() {
  sb_ += " 1=1 ";
  return *this;
}

SQLBuilder& SQLBuilder::Equal(std::string_view field, const ostrel::Value& value) {
  if (value.IsNull()) return IsNull(field);
  return Compare(field, "=", value);
}

SQLBuilder& SQLBuilder::AndEqual(std::string_view field, const ostrel::Value& value) {
  And();
  return Equal(field, value);
}

SQLBuilder& SQLBuilder::NotEqual(std::string_view field, const ostrel::Value& value) {
  if (value.IsNull()) {
    sb_.append(field).append(" IS NOT NULL");
    return *this;
  }
  return Compare(field, "<>", value);
}

SQLBuilder& SQLBuilder::IsNull(std::string_view field) {
  sb_.append(field).append(" IS NULL");
  return *this;
}

SQLBuilder& SQLBuilder::EqualNull(std::string_view field) {
  sb_.append(field).append(" is null");
  return *this;
}

SQLBuilder& SQLBuilder::IsNullOrEmpty(std::string_view field) {
  sb_.append("(").append(field).append(" IS NULL OR ").append(field).append("='')");
  return *this;
}

SQLBuilder& SQLBuilder::EqualValues(ValueList kv) {
  return Values(" AND ", "=", kv);
}

SQLBuilder& SQLBuilder::EqualFieldMultiOr(std::string_view field, ValueList values) {
  for (std::size_t i = 0; i < values.size(); i++) {
    if (i > 0) Or();
    Equal(field, values[i]);
  }
  return *this;
}

SQLBuilder& SQLBuilder::EqualFieldMultiOr_Strlist(std::string_view field, const SqlNames& texts) {
  bool first = true;
  for (std::string_view t : texts) {
    if (!first) Or();
    Equal(field, ostrel::Value(t));
    first = false;
  }
  return *this;
}

SQLBuilder& SQLBuilder::EqualFieldMultiOrStr(std::string_view field, std::string_view text,
                                             std::string_view sep) {
  bool first = true;
  for (std::string_view piece : SplitAll(text, sep)) {
    if (!first) Or();
    if (piece == "%NULL%") {
      EqualNull(field);
    } else {
      Equal(field, ostrel::Value(piece));
    }
    first = false;
  }
  return *this;
}

SQLBuilder& SQLBuilder::EqualMultiOr(const ostrel::Value& value, const SqlNames& fields) {
  const std::string lit = Literal(value);
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) Or();
    sb_.append(f).append("=").append(lit);
    first = false;
  }
  return *this;
}

SQLBuilder& SQLBuilder::LikeOr(const ostrel::Value& value, const SqlNames& fields) {
  const std::string lit = Literal(value);
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) Or();
    sb_.append(f).append(" like ").append(lit);
    first = false;
  }
  return *this;
}

SQLBuilder& SQLBuilder::BeginWith(std::string_view field, std::string_view prefix) {
  sb_.append(field).append(" LIKE '").append(EscapeSQLStr(prefix, DbType)).append("%'");
  return *this;
}

SQLBuilder& SQLBuilder::Contain(std::string_view field, std::string_view text) {
  sb_.append(field).append(" LIKE '%").append(EscapeSQLStr(text, DbType)).append("%'");
  return *this;
}

SQLBuilder& SQLBuilder::Compare(std::string_view field, std::string_view op,
                                const ostrel::Value& value) {
  sb_.append(field).append(op).append(Literal(value));
  return *this;
}

SQLBuilder& SQLBuilder::Gt(std::string_view field, const ostrel::Value& value) {
  return Compare(field, ">", value);
}

SQLBuilder& SQLBuilder::GtEq(std::string_view field, const ostrel::Value& value) {
  return Compare(field, ">=", value);
}

SQLBuilder& SQLBuilder::Lt(std::string_view field, const ostrel::Value& value) {
  return Compare(field, "<", value);
}

SQLBuilder& SQLBuilder::LtEq(std::string_view field, const ostrel::Value& value) {
  return Compare(field, "<=", value);
}

SQLBuilder& SQLBuilder::Between(std::string_view field, const ostrel::Value& low,
                                const ostrel::Value& high) {
  sb_.append(field).append(" BETWEEN ").append(Literal(low)).append(" AND ").append(Literal(high));
  return *this;
}

SQLBuilder& SQLBuilder::Condi(std::string_view text) {
  sb_ += text;
  return *this;
}

SQLBuilder& SQLBuilder::AddAny(std::string_view text) {
  sb_ += text;
  return *this;
}

SQLBuilder& SQLBuilder::Add(const SQLBuilder& other) {
  sb_ += other.sb_;
  return *this;
}

SQLBuilder& SQLBuilder::Delete(std::string_view table) {
  sb_.append("DELETE FROM ").append(table).append(" ");
  return *this;
}

SQLBuilder& SQLBuilder::Update(std::string_view table) {
  sb_.append("UPDATE ").append(table).append(" ");
  return *this;
}

SQLBuilder& SQLBuilder::Set(ValueList kv) {
  if (kv.size() % 2 != 0) throw ostrel::Panic("kv Pairs 长度必须是双数");
  sb_ += " SET ";
  return Values(",", "=", kv);
}

SQLBuilder& SQLBuilder::SetFieldValues(ValueList kv) {
  return Values(",", "=", kv);
}

SQLBuilder& SQLBuilder::Values(std::string_view sep, std::string_view op, ValueList kv) {
  if (kv.size() % 2 != 0) throw ostrel::Panic("kv Pairs 长度必须是双数");
  bool first = true;
  for (std::size_t i = 0; i < kv.size(); i += 2) {
    if (kv[i].kind() != ostrel::Kind::String) continue;
    if (!first) sb_ += sep;
    sb_.append(kv[i].AsString()).append(op).append(Literal(kv[i + 1]));
    first = false;
  }
  return *this;
}

SQLBuilder& SQLBuilder::WriteSqlValues(std::string_view sep, std::string_view op,
                                       const SqlNames& kv) {
  if (kv.size() % 2 != 0) throw ostrel::Panic("kv Pairs 长度必须是双数");
  auto it = kv.begin();
  for (std::size_t i = 0; i < kv.size(); i += 2) {
    if (i > 0) sb_ += sep;
    const std::string_view field = *it++;
    const std::string_view sql = *it++;
    sb_.append(field).append(op).append(sql);
  }
  return *this;
}

SQLBuilder& SQLBuilder::OrderBy() {
  sb_ += " ORDER BY ";
  return *this;
}

SQLBuilder& SQLBuilder::Ascend(std::string_view field) {
  sb_.append(" ").append(field).append(" ");
  return *this;
}

SQLBuilder& SQLBuilder::Desc(std::string_view field) {
  sb_.append(field).append(" DESC");
  return *this;
}

SQLBuilder& SQLBuilder::Limit(std::int64_t offset, std::int64_t count) {
  sb_ += ostrel::Sprintf(" LIMIT %d, %d ", offset, count);
  return *this;
}

SQLBuilder& SQLBuilder::Reset(std::string_view text) {
  sb_.assign(text);
  Whereflag = !text.empty() && ostrel::ToUpper(text).find("WHERE") != std::string::npos ? 1 : 0;
  return *this;
}

std::string MakeAddFieldSQL(std::string_view table, std::string_view field,
                            std::string_view coltype, std::string_view def, bool nullable,
                            std::string_view after, std::string_view dbtype) {
  std::string out = "ALTER TABLE ";
  out.append(table).append(" ADD COLUMN ").append(field).append(" ").append(coltype);
  if (nullable) out += " NULL ";
  if (!def.empty()) out.append(" DEFAULT ").append(def);
  if (!after.empty() && dbtype != kDialectSQLite) out.append(" AFTER ").append(after);
  out += ';';
  return out;
}

}  // namespace goutils::dbutils
