// RecUpdateUpbuilder: collects the field values of one record (and old values of keys that
// change) and writes the matching INSERT, UPDATE, DELETE, WHERE and existence-query texts.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/error.h"
#include "ostrel/string_hash.h"
#include "ostrel/value.h"

namespace goutils::dbutils {

// Field values by name, in the order the names were first stored.
class FieldValueMap {
 public:
  using Entry = std::pair<std::string, ostrel::Value>;

  void Set(std::string name, ostrel::Value v);
  const ostrel::Value* Find(std::string_view name) const;
  bool Remove(std::string_view name);
  void Clear();
  std::size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  ostrel::StringMap<std::size_t> index_;
};

// Splits a key list: at ";" when the text holds one, else at ","; pieces as they stand.
std::vector<std::string_view> SplitKeyList(std::string_view keys);

// A builder is used by one thread at a time. Names it writes into SQL must be identifiers
// ([A-Za-z_][A-Za-z0-9_]*) or one of the known columns; the table an identifier or
// database.table. A build that meets another name writes nothing (empty text) and Err()
// names the refused name.
class RecUpdateUpbuilder {
 public:
  // 1 UPDATE, 2 INSERT, 3 DELETE; the result is not used.
  using BeforeBuildHook = std::function<bool(RecUpdateUpbuilder& builder, int kind)>;
  // May rename the field and replace the value before it is stored.
  using SetValueHook = std::function<void(std::string& name, ostrel::Value& value)>;
  // May rename the field and replace the value while text is built; true: the value (as the
  // hook left it) is SQL text already and is written unchanged.
  using ConvertHook = std::function<bool(std::string& name, ostrel::Value& value)>;
  // Filter of SetFieldsAnsStrValuesEx: false skips the field.
  using FieldFilter = std::function<bool(std::string& name, std::string& text)>;

  std::string KeyFields;
  std::string Uptablename;
  std::string FieldPrefix;
  std::string FieldSuffix;
  // "mssql" or "sqlite" double quotes only; anything else is the MySQL escaping.
  std::string DbType;
  BeforeBuildHook BeforeBuildFunc;
  SetValueHook OnSetValue;
  ConvertHook OnConvertSQLValueFunc;

  // Empties the current and the old values; settings and hooks stay.
  void Clear();
  std::int64_t Count() const { return static_cast<std::int64_t>(valsMap_.size()); }
  // Names never written by UPDATE / INSERT, separated by ";".
  void SetIgnoreUpdateFields(std::string_view fields);
  void SetIgnoreInsertFields(std::string_view fields);
  const std::string& IgnoreUpdateFields() const { return ignoreUpFields_; }
  const std::string& IgnoreInsertFields() const { return ingoreInsertFields_; }
  // Column names that may be written even when they are not identifiers (the table's own).
  void SetKnownColumns(std::vector<std::string> columns);

  // Through OnSetValue; a value that is then exactly the text "$now$" becomes the current
  // local time in whole seconds.
  void SetValue(std::string_view name, ostrel::Value value);
  void SetOldValue(std::string_view name, ostrel::Value value);
  // Fewer values than names throw ostrel::Panic("values长度必须大于或者等于fields长度").
  RecUpdateUpbuilder& SetFieldsAnsStrValues(std::span<const std::string> names,
                                            std::span<const std::string> values);
  RecUpdateUpbuilder& SetFieldsAnsStrValuesEx(std::span<const std::string> names,
                                              std::span<const std::string> values,
                                              const FieldFilter& filter);
  RecUpdateUpbuilder& SetFieldsAnsValues(std::span<const std::string> names,
                                         std::span<const ostrel::Value> values);
  // Name, value, name, value...; pairs whose name is no text are skipped; an odd count
  // throws ostrel::Panic("kv Pairs 长度必须是双数").
  RecUpdateUpbuilder& SetValues(std::span<const ostrel::Value> kv);
  RecUpdateUpbuilder& SetValues(std::initializer_list<ostrel::Value> kv) {
    return SetValues(std::span<const ostrel::Value>(kv.begin(), kv.size()));
  }
  // Names separated by "," or ";"; answers the number of non-empty names.
  std::int64_t RemoveFields(std::string_view fields);
  RecUpdateUpbuilder& Remove(std::string_view name);
  // A current value that is not null is stored under the name.
  bool Exists(std::string_view name) const;
  const FieldValueMap& Values() const { return valsMap_; }
  const FieldValueMap& OldValues() const { return oldValsMap_; }

  std::string FieldSQLV(std::string_view name) const;

  std::string BuildWhere(std::string_view keys);
  std::string BuildWhereWithAll();
  // Empty text when there is no key condition or nothing to assign.
  std::string BuildUpdate(std::string_view table, std::string_view keys);
  std::string BuildUpdateEx() { return BuildUpdate(Uptablename, KeyFields); }
  std::string BuildInsert(std::string_view table);
  // Empty text when there is no condition.
  std::string BuildDelete(std::string_view table, std::string_view keys);
  std::string BuildExists(std::string_view fields, std::string_view table, std::string_view keys);

  // Why the last build wrote nothing because of a name; null otherwise.
  const ostrel::Error& Err() const { return err_; }

 private:
  void Store(FieldValueMap& map, std::string_view name, ostrel::Value value, bool now_word);
  // The name checked for SQL; false (and err_ set) when it may not be written.
  bool CheckName(std::string_view name);
  bool CheckTable(std::string_view table);
  // "field=literal" or "field IS NULL"; false when the name is refused.
  bool AppendCondition(std::string& out, std::string name, ostrel::Value value, bool hook);
  // The value's text in an assignment or VALUES list.
  std::string ValueText(const ostrel::Value& value, bool approved) const;
  void RunBeforeBuild(int kind);

  FieldValueMap valsMap_;
  FieldValueMap oldValsMap_;
  std::string ignoreUpFields_;
  std::string ingoreInsertFields_;
  std::vector<std::string> knownColumns_;
  ostrel::Error err_;
};

inline RecUpdateUpbuilder NewRecUpdateUpbuilder() {
  return RecUpdateUpbuilder();
}

// Whether `name` is one of the ";"-separated names of `list` (whole names, not substrings).
bool NameInList(std::string_view list, std::string_view name);

}  // namespace goutils::dbutils
