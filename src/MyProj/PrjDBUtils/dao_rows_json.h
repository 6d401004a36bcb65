// Rows copied into documents: one object per row, the column names as keys, cells by kind.
// A cell callback may rename a key, replace a value or leave the cell out.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "MyProj/wrapper/supervalue_handle.h"
#include "goutils/db-utils/dbconn.h"
#include "ostrel/error.h"
#include "ostrel/value.h"

namespace myproj::prjdbutils {

using goutils::dbutils::Columns;
using goutils::dbutils::SqlRow;
using myproj::wrapper::SuperValue;

// Called for each cell copied into a document with the target object, the key and value (both
// may be changed), the whole row and a skip flag that leaves the cell out.
using TPreProcessRecCB = std::function<void(SuperValue& target, std::string& key,
                                            ostrel::Value& value, const SqlRow& row, bool& skip)>;

// Keys made from column names are lower-cased unless a helper says otherwise.
inline constexpr bool kQueryPackLowerFieldName = true;

// The row's cells as keys of the object, replacing keys that exist: null sets nothing, a
// one-byte byte string holding 0 or 1 a boolean, other byte strings texts, times the text
// of DateTimeString3, the rest by kind. "columns is less than row" when a name is missing.
ostrel::Error JsonCopyFromRowAndColumnWithCb0(SuperValue& obj, const SqlRow& row,
                                              const Columns& names, const TPreProcessRecCB& cb,
                                              bool lower);
// The same with the package default for lower-casing.
ostrel::Error JsonCopyFromRowAndColumnWithCb3(SuperValue& obj, const SqlRow& row,
                                              const Columns& names, const TPreProcessRecCB& cb);
// One new object per row appended to the array (a node of another kind is made an array).
ostrel::Error JsonCopyFromRowsAndColumnWithCb3Ex(SuperValue& arr, const std::vector<SqlRow>& rows,
                                                 const Columns& names, const TPreProcessRecCB& cb,
                                                 bool lower);

}  // namespace myproj::prjdbutils
