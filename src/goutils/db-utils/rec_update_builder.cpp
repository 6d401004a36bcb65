// The record statement builder: value maps, key lists and the statement texts.
// Names are checked before they are written; a refused name leaves the text empty.
#include "goutils/db-utils/rec_update_builder.h"

#include <algorithm>

#include "goutils/db-utils/sql_literal.h"
#include "ostrel/format.h"
#include "ostrel/panic.h"
#include "ostrel/unicode.h"

namespace goutils::dbutils {
namespace {

constexpr std::string_view kNowWord = "$now$";

std::string WithSemicolon(std::string_view list) {
  std::string out(list);
  if (out.empty() || out.back() != ';') out += ';';
  return out;
}

bool IsTextOrNumber(const ostrel::Value& v) {
  return v.kind() == ostrel::Kind::String || v.IsInteger() || v.IsFloat();
}

}  // namespace

void FieldValueMap::Set(std::string name, ostrel::Value v) {
  auto it = index_.find(name);
  if (it != index_.end()) {
    entries_[it->second].second = std::move(v);
    return;
  }
  index_.emplace(name, entries_.size());
  entries_.emplace_back(std::move(name), std::move(v));
}

const ostrel::Value* FieldValueMap::Find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

bool FieldValueMap::Remove(std::string_view name) {
  auto it = index_.find(name);
  if (it == index_.end()) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
  index_.clear();
  for (std::size_t i = 0; i < entries_.size(); i++)
    index_.emplace(entries_[i].first, i);
  return true;
}

void FieldValueMap::Clear() {
  entries_.clear();
  index_.clear();
}

std::vector<std::string_view> SplitKeyList(std::string_view keys) {
  const char sep = keys.find(';') != std::string_view::npos ? ';' : ',';
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = keys.find(sep, pos);
    out.push_back(
        keys.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (at == std::string_view::npos) break;
    pos = at + 1;
  }
  return out;
}

bool NameInList(std::string_view list, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t at = list.find(';', pos);
    if (at == std::string_view::npos) at = list.size();
    if (list.substr(pos, at - pos) == name) return true;
    pos = at + 1;
  }
  return false;
}

void RecUpdateUpbuilder::Clear() {
  valsMap_.Clear();
  oldValsMap_.Clear();
}

void RecUpdateUpbuilder::SetIgnoreUpdateFields(std::string_view fields) {
  ignoreUpFields_ = WithSemicolon(fields);
}

void RecUpdateUpbuilder::SetIgnoreInsertFields(std::string_view fields) {
  ingoreInsertFields_ = WithSemicolon(fields);
}

void RecUpdateUpbuilder::SetKnownColumns(std::vector<std::string> columns) {
  knownColumns_ = std::move(columns);
}

void RecUpdateUpbuilder::Store(FieldValueMap& map, std::string_view name, ostrel::Value value,
                               bool now_word) {
  std::string n(name);
  if (OnSetValue) OnSetValue(n, value);
  if (now_word && value.kind() == ostrel::Kind::String && value.AsString() == kNowWord) {
    // Whole seconds, as the word has always been written.
    value = ostrel::Time::Now().Local().Truncate(ostrel::kSecond);
  }
  map.Set(std::move(n), std::move(value));
}

void RecUpdateUpbuilder::SetValue(std::string_view name, ostrel::Value value) {
  Store(valsMap_, name, std::move(value), true);
}

void RecUpdateUpbuilder::SetOldValue(std::string_view name, ostrel::Value value) {
  Store(oldValsMap_, name, std::move(value), true);
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetFieldsAnsStrValues(std::span<const std::string> names,
                                                              std::span<const std::string> values) {
  if (values.size() < names.size()) throw ostrel::Panic("values长度必须大于或者等于fields长度");
  for (std::size_t i = 0; i < names.size(); i++) {
    Store(valsMap_, names[i], ostrel::Value(values[i]), false);
  }
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetFieldsAnsStrValuesEx(std::span<const std::string> names,
                                                                std::span<const std::string> values,
                                                                const FieldFilter& filter) {
  if (values.size() < names.size()) throw ostrel::Panic("values长度必须大于或者等于fields长度");
  for (std::size_t i = 0; i < names.size(); i++) {
    if (names[i].empty()) continue;
    std::string name = names[i];
    std::string text = values[i];
    if (filter && !filter(name, text)) continue;
    Store(valsMap_, name, ostrel::Value(std::move(text)), false);
  }
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetFieldsAnsValues(std::span<const std::string> names,
                                                           std::span<const ostrel::Value> values) {
  if (values.size() < names.size()) throw ostrel::Panic("values长度必须大于或者等于fields长度");
  for (std::size_t i = 0; i < names.size(); i++)
    Store(valsMap_, names[i], values[i], false);
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetValues(std::span<const ostrel::Value> kv) {
  if (kv.size() % 2 != 0) throw ostrel::Panic("kv Pairs 长度必须是双数");
  for (std::size_t i = 0; i < kv.size(); i += 2) {
    if (kv[i].kind() != ostrel::Kind::String) continue;
    Store(valsMap_, kv[i].AsString(), kv[i + 1], false);
  }
  return *this;
}

std::int64_t RecUpdateUpbuilder::RemoveFields(std::string_view fields) {
  std::int64_t n = 0;
  std::size_t pos = 0;
  while (pos <= fields.size()) {
    std::size_t at = fields.find_first_of(",;", pos);
    if (at == std::string_view::npos) at = fields.size();
    const std::string_view name = fields.substr(pos, at - pos);
    if (!name.empty()) {
      valsMap_.Remove(name);
      n++;
    }
    pos = at + 1;
  }
  return n;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::Remove(std::string_view name) {
  valsMap_.Remove(name);
  return *this;
}

bool RecUpdateUpbuilder::Exists(std::string_view name) const {
  const ostrel::Value* v = valsMap_.Find(name);
  return v && !v->IsNull();
}

std::string RecUpdateUpbuilder::FieldSQLV(std::string_view name) const {
  std::string out;
  out.reserve(FieldPrefix.size() + name.size() + FieldSuffix.size());
  out.append(FieldPrefix).append(name).append(FieldSuffix);
  return out;
}

bool RecUpdateUpbuilder::CheckName(std::string_view name) {
  if (IsSQLIdentifier(name)) return true;
  for (const std::string& col : knownColumns_) {
    if (!name.empty() && ostrel::EqualFold(col, name)) return true;
  }
  err_ = ostrel::NewError(ostrel::Sprintf("非法的字段名:%s", name));
  return false;
}

bool RecUpdateUpbuilder::CheckTable(std::string_view table) {
  if (IsSQLTableName(table)) return true;
  err_ = ostrel::NewError(ostrel::Sprintf("非法的表名:%s", table));
  return false;
}

std::string RecUpdateUpbuilder::ValueText(const ostrel::Value& value, bool approved) const {
  if (approved && IsTextOrNumber(value)) return ostrel::ToString(value);
  return ToSQLValEx(value, DbType);
}

bool RecUpdateUpbuilder::AppendCondition(std::string& out, std::string name, ostrel::Value value,
                                         bool hook) {
  bool approved = false;
  if (hook && OnConvertSQLValueFunc) approved = OnConvertSQLValueFunc(name, value);
  if (!CheckName(name)) return false;
  if (!out.empty()) out += " AND ";
  out += FieldSQLV(name);
  if (value.IsNull()) {
    out += " IS NULL";
  } else {
    out += '=';
    out += ValueText(value, approved);
  }
  return true;
}

void RecUpdateUpbuilder::RunBeforeBuild(int kind) {
  if (BeforeBuildFunc) (void)BeforeBuildFunc(*this, kind);  // its answer decides nothing
}

std::string RecUpdateUpbuilder::BuildWhere(std::string_view keys) {
  err_ = nullptr;
  std::string out;
  for (std::string_view key : SplitKeyList(keys)) {
    const ostrel::Value* v = oldValsMap_.Find(key);
    if (!v) v = valsMap_.Find(key);
    if (!v) continue;
    if (!AppendCondition(out, std::string(key), *v, true)) return "";
  }
  return out;
}

std::string RecUpdateUpbuilder::BuildWhereWithAll() {
  err_ = nullptr;
  std::string out;
  for (const auto& [name, cur] : valsMap_.entries()) {
    const ostrel::Value* old = oldValsMap_.Find(name);
    if (!AppendCondition(out, name, old ? *old : cur, false)) return "";
  }
  return out;
}

std::string RecUpdateUpbuilder::BuildUpdate(std::string_view table, std::string_view keys) {
  RunBeforeBuild(1);
  const std::string where = BuildWhere(keys);
  if (where.empty() || !CheckTable(table)) return "";
  const std::vector<std::string_view> key_list = SplitKeyList(keys);
  std::string sets;
  for (const auto& [name, cur] : valsMap_.entries()) {
    const bool is_key = std::find(key_list.begin(), key_list.end(), name) != key_list.end();
    if (is_key && !oldValsMap_.Find(name)) continue;
    if (!ignoreUpFields_.empty() && NameInList(ignoreUpFields_, name)) continue;
    std::string n = name;
    ostrel::Value v = cur;
    const bool approved = OnConvertSQLValueFunc && OnConvertSQLValueFunc(n, v);
    if (!CheckName(n)) return "";
    if (!sets.empty()) sets += ',';
    sets += FieldSQLV(n);
    sets += '=';
    sets += ValueText(v, approved);
  }
  if (sets.empty()) return "";
  std::string out = "UPDATE ";
  out.append(table).append(" SET ").append(sets).append(" WHERE ").append(where);
  return out;
}

std::string RecUpdateUpbuilder::BuildInsert(std::string_view table) {
  err_ = nullptr;
  RunBeforeBuild(2);
  if (!CheckTable(table)) return "";
  std::string cols;
  std::string vals;
  for (const auto& [name, cur] : valsMap_.entries()) {
    if (!ingoreInsertFields_.empty() && NameInList(ingoreInsertFields_, name)) continue;
    std::string n = name;
    ostrel::Value v = cur;
    const bool approved = OnConvertSQLValueFunc && OnConvertSQLValueFunc(n, v);
    if (!CheckName(n)) return "";
    if (!cols.empty()) {
      cols += ',';
      vals += ',';
    }
    cols += FieldSQLV(n);
    vals += ValueText(v, approved);
  }
  std::string out = "INSERT INTO ";
  out.append(table).append(" (").append(cols).append(") VALUES(").append(vals).append(")");
  return out;
}

std::string RecUpdateUpbuilder::BuildDelete(std::string_view table, std::string_view keys) {
  RunBeforeBuild(3);
  const std::string where = keys.empty() ? BuildWhereWithAll() : BuildWhere(keys);
  if (where.empty() || !CheckTable(table)) return "";
  std::string out = "DELETE FROM ";
  out.append(table).append("  WHERE ").append(where);
  return out;
}

std::string RecUpdateUpbuilder::BuildExists(std::string_view fields, std::string_view table,
                                            std::string_view keys) {
  const std::string where = BuildWhere(keys);
  if (err_ || !CheckTable(table)) return "";
  std::string out = "select ";
  out.append(fields).append(" from ").append(table).append(" where ").append(where);
  return out;
}

}  // namespace goutils::dbutils
