// SqlValue: one scanned cell and its conversions, which never fail (they answer the default),
// and GetRowValues, the scan of the row a result set stands on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bytes.h"
#include "ostrel/error.h"
#include "ostrel/time.h"
#include "ostrel/value.h"

namespace goutils::dbutils {

class SqlRows;

struct SqlValue {
  ostrel::Value Value;

  // A one-byte byte string holding 0 or 1 is a boolean, other byte strings texts.
  ostrel::Value AsVar(const ostrel::Value& def) const;
  // A one-byte byte string holding 0 or 1 is "false" or "true"; else the "%v" text.
  std::string AsString(std::string_view def) const;
  ostrel::Bytes AsBytes() const;
  // Texts are read in the local zone.
  ostrel::Time AsDateTime(ostrel::Time def) const;
  // Texts: "true", "TRUE", "1", "YES", "yes" and "是"; integers: 0 and -1 are false.
  bool AsBool(bool def) const;
  // Integers, times (Unix nanoseconds) and decimal texts; a text that does not read is
  // logged at error level. Unsigned integers, floats and booleans are unknown kinds: their
  // type name goes to standard error and the default is returned.
  std::int64_t AsInt64(std::int64_t def) const;
  std::int64_t AsInt(std::int64_t def) const { return AsInt64(def); }
  std::int32_t AsInt32(std::int32_t def) const { return static_cast<std::int32_t>(AsInt64(def)); }
  std::uint8_t AsByte(std::uint8_t def) const { return static_cast<std::uint8_t>(AsInt64(def)); }
  double AsFloat64(double def) const;
  float AsFloat32(float def) const { return static_cast<float>(AsFloat64(def)); }
};

using SqlRow = std::vector<SqlValue>;

// The cells of the row the rows stand on, one per column.
ostrel::Result<SqlRow> GetRowValues(SqlRows& rows);

}  // namespace goutils::dbutils
