// DataBackup: the writer of the table backup text format (a header line of table and keys, a
// line of lower-case column names, one "[cells]" line per row, an empty closing line; every
// line ends with CR LF).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/db-utils/sql_value.h"

namespace myproj::prjdbutils {

// A cell as the format writes it: JSON of AsVar's value; floats "%f" unless that loses the
// value (then the shortest exact form), times with their fraction when it is not zero.
// `lossy` is set when bytes or text that are not UTF-8 were written with U+FFFD.
std::string BackupCellText(const goutils::dbutils::SqlValue& cell, bool& lossy);

class DataBackup {
 public:
  void ConfigWriter(std::ostream* out) { out_ = out; }
  // The header and the column line; remembers the table and columns for the warnings.
  void WriteTable(std::string_view table, std::string_view keys,
                  const std::vector<std::string>& columns);
  // One row line; each column with text that is not UTF-8 is logged as a warning once.
  void WriteRow(const goutils::dbutils::SqlRow& row);
  // The closing empty line.
  void WriteEnd();

 private:
  void Write(std::string_view text);

  std::ostream* out_ = nullptr;
  std::string table_;
  std::vector<std::string> columns_;
  std::vector<bool> warned_;
};

}  // namespace myproj::prjdbutils
