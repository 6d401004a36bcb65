// SQLBuilder: the text of one SQL statement assembled piece by piece through chained calls,
// and MakeAddFieldSQL, the statement that adds a column to a table.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/value.h"

namespace goutils::dbutils {

// A list of names given as a braced list of texts or as a vector of texts.
class SqlNames {
 public:
  SqlNames(std::initializer_list<std::string_view> names) : names_(names) {}
  SqlNames(std::span<const std::string> names) : names_(names.begin(), names.end()) {}
  SqlNames(const std::vector<std::string>& names) : names_(names.begin(), names.end()) {}
  auto begin() const { return names_.begin(); }
  auto end() const { return names_.end(); }
  std::size_t size() const { return names_.size(); }

 private:
  std::vector<std::string_view> names_;
};

// A builder belongs to one caller at a time. Names, tables and condition texts are SQL text
// written by code and go in unchanged: a name taken from outside input must pass
// IsSQLIdentifier first. Values become literals of DbType (empty: the MySQL escaping).
class SQLBuilder {
 public:
  using ValueList = std::span<const ostrel::Value>;

  // 1 once the text holds a WHERE clause.
  int Whereflag = 0;
  // Dialect of the literals: "sqlite" and "mssql" double quotes only; else MySQL.
  std::string DbType;

  SQLBuilder& Select();
  SQLBuilder& SelectFields(const SqlNames& fields);
  SQLBuilder& SelectDistinctFields(const SqlNames& fields);
  SQLBuilder& SelecFieldsPrefix(std::string_view prefix, const SqlNames& items);
  SQLBuilder& Fields(const SqlNames& fields);
  // Items are trimmed and split at ","; every field gets the prefix; joined by ", ".
  SQLBuilder& FieldsPrefix(std::string_view prefix, const SqlNames& items);
  SQLBuilder& Comma();
  SQLBuilder& From(std::string_view table);
  SQLBuilder& LeftJoin(std::string_view text);
  SQLBuilder& Where();
  // " WHERE " when there is none yet; otherwise calls fn (when given) to add a connector.
  SQLBuilder& CheckWhere(const std::function<void(SQLBuilder&)>& fn = nullptr);
  SQLBuilder& CheckWhereAnd();
  SQLBuilder& CheckAnd();
  SQLBuilder& And();
  SQLBuilder& Or();
  SQLBuilder& Not();
  SQLBuilder& GBegin();
  SQLBuilder& GEnd();
  SQLBuilder& EqualAny();
  SQLBuilder& Equal(std::string_view field, const ostrel::Value& value);
  SQLBuilder& AndEqual(std::string_view field, const ostrel::Value& value);
  SQLBuilder& NotEqual(std::string_view field, const ostrel::Value& value);
  SQLBuilder& IsNull(std::string_view field);
  SQLBuilder& EqualNull(std::string_view field);
  SQLBuilder& IsNullOrEmpty(std::string_view field);
  SQLBuilder& EqualValues(ValueList kv);
  SQLBuilder& EqualValues(std::initializer_list<ostrel::Value> kv) { return EqualValues(Span(kv)); }
  SQLBuilder& EqualFieldMultiOr(std::string_view field, ValueList values);
  SQLBuilder& EqualFieldMultiOr(std::string_view field, std::initializer_list<ostrel::Value> v) {
    return EqualFieldMultiOr(field, Span(v));
  }
  SQLBuilder& EqualFieldMultiOr_Strlist(std::string_view field, const SqlNames& texts);
  // Pieces of text split at sep; "%NULL%" stands for "is null".
  SQLBuilder& EqualFieldMultiOrStr(std::string_view field, std::string_view text,
                                   std::string_view sep);
  SQLBuilder& EqualMultiOr(const ostrel::Value& value, const SqlNames& fields);
  SQLBuilder& LikeOr(const ostrel::Value& value, const SqlNames& fields);
  SQLBuilder& BeginWith(std::string_view field, std::string_view prefix);
  SQLBuilder& Contain(std::string_view field, std::string_view text);
  SQLBuilder& Gt(std::string_view field, const ostrel::Value& value);
  SQLBuilder& GtEq(std::string_view field, const ostrel::Value& value);
  SQLBuilder& Lt(std::string_view field, const ostrel::Value& value);
  SQLBuilder& LtEq(std::string_view field, const ostrel::Value& value);
  SQLBuilder& Between(std::string_view field, const ostrel::Value& low, const ostrel::Value& high);
  SQLBuilder& Condi(std::string_view text);
  SQLBuilder& AddAny(std::string_view text);
  template <class... A>
  SQLBuilder& AddFmt(std::string_view pattern, const A&... args) {
    return AddAny(ostrel::Sprintf(pattern, args...));
  }
  // The other builder's text; its Whereflag is not taken over.
  SQLBuilder& Add(const SQLBuilder& other);
  SQLBuilder& Delete(std::string_view table);
  SQLBuilder& Update(std::string_view table);
  SQLBuilder& Set(ValueList kv);
  SQLBuilder& Set(std::initializer_list<ostrel::Value> kv) { return Set(Span(kv)); }
  SQLBuilder& SetFieldValues(ValueList kv);
  SQLBuilder& SetFieldValues(std::initializer_list<ostrel::Value> kv) {
    return SetFieldValues(Span(kv));
  }
  // Field, value, field, value...: pairs whose field is no text are skipped; an odd count
  // throws ostrel::Panic("kv Pairs 长度必须是双数").
  SQLBuilder& Values(std::string_view sep, std::string_view op, ValueList kv);
  SQLBuilder& Values(std::string_view sep, std::string_view op,
                     std::initializer_list<ostrel::Value> kv) {
    return Values(sep, op, Span(kv));
  }
  // Field, SQL text, ...: the second text of each pair is SQL already.
  SQLBuilder& WriteSqlValues(std::string_view sep, std::string_view op, const SqlNames& kv);
  SQLBuilder& OrderBy();
  SQLBuilder& Ascend(std::string_view field);
  SQLBuilder& Desc(std::string_view field);
  SQLBuilder& Limit(std::int64_t offset, std::int64_t count);
  // Replaces the text; Whereflag from whether it holds WHERE in any letter case.
  SQLBuilder& Reset(std::string_view text);
  std::int64_t Len() const { return static_cast<std::int64_t>(sb_.size()); }
  std::string String() const { return sb_; }
  int GroupLevel() const { return groupLevel_; }

 private:
  static ValueList Span(std::initializer_list<ostrel::Value> kv) {
    return ValueList(kv.begin(), kv.size());
  }
  std::string Literal(const ostrel::Value& value) const;
  SQLBuilder& Compare(std::string_view field, std::string_view op, const ostrel::Value& value);

  std::string sb_;
  int groupLevel_ = 0;
};

// "ALTER TABLE t ADD COLUMN f type[ NULL ][ DEFAULT d][ AFTER col];". SQLite has no AFTER:
// with dbtype "sqlite" the column goes last.
std::string MakeAddFieldSQL(std::string_view table, std::string_view field,
                            std::string_view coltype, std::string_view def, bool nullable,
                            std::string_view after, std::string_view dbtype = {});

}  // namespace goutils::dbutils
