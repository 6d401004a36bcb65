// Pieces shared by the single and the batch record writes of the helper.
// Not for callers of the helper: the writes' own building blocks.
#pragma once

#include <string>
#include <string_view>

#include "MyProj/PrjDBUtils/dao_helper.h"

namespace myproj::prjdbutils {

// The report of a write's statements, made once per operation.
inline DaoUpdateRecord UpdateRecordFor(DAOHelper* sender, std::string_view table) {
  DaoUpdateRecord rec;
  rec.Sender = sender;
  rec.UpdateTable = table;
  return rec;
}

// "请指定更新表名"
const ostrel::Error& ErrNoTable();
// The list with ";" appended unless it is empty or ends in one.
std::string WithSemicolon(std::string_view list);
// The members of the holder's marker object ("__insert", "__update") as extra values, through
// SetValue: the set hook and "$now$" apply, nulls are stored.
void AddMarkerValues(RecUpdateUpbuilder& builder, const SuperValue& holder,
                     std::string_view marker);
// Runs the built text; a text the builder refused to write (a name that may not enter SQL)
// is its error instead.
SqlRunResult RunBuilt(DBConn& conn, const RecUpdateUpbuilder& builder, std::string sql);

}  // namespace myproj::prjdbutils
