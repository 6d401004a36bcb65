// Numbers, lists, ordering and capabilities of values of any type: the conversions the
// application packages apply to arguments, rows and messages.
#pragma once

#include <cstdint>
#include <utility>

#include "ostrel/bytes.h"
#include "ostrel/error.h"
#include "ostrel/value.h"

namespace goutils::utils {

// A signed 64-bit integer from a value: texts and floats rounded (halves away from zero),
// saturating at the 64-bit limits, with `def` for not-a-number and for a text that is no
// number; integers as they are (unsigned ones keep their bits); times as Unix nanoseconds;
// booleans 1 or 0; anything else its default text read as a decimal integer, else 0.
std::int64_t GetInt64Value(const ostrel::Value& v, std::int64_t def);
// A 64-bit float from a text, a signed integer or a float; `def` for everything else.
double GetFloat64Value(const ostrel::Value& v, double def);

// The element at the index of a list holding more than index elements, else `def`.
ostrel::Value GetIdxValFromVarsDef(const ostrel::List& args, int index, const ostrel::Value& def);
ostrel::Value GetIdxValFromVarsDef(const ostrel::Value& args, int index, const ostrel::Value& def);
// GetInt64Value of that element, else `def`.
std::int64_t GetIdxIntValFromVars(const ostrel::List& args, int index, std::int64_t def);
std::int64_t GetIdxIntValFromVars(const ostrel::Value& args, int index, std::int64_t def);
// The element at the index when the list is longer than the index, else `def`.
ostrel::Value CheckGetValInlst(const ostrel::List& list, int index, const ostrel::Value& def);

// The values as a list.
template <class... A>
ostrel::List MakeVars(A&&... values) {
  return ostrel::List{ostrel::Value(std::forward<A>(values))...};
}

// The index of the first element deeply equal to v, else -1 (also when `list` is no list).
// Deep equality needs the same kind and compares lists element by element, records of one
// type field by field and other objects by identity.
int SliceIndex(const ostrel::List& list, const ostrel::Value& v);
int SliceIndex(const ostrel::Value& list, const ostrel::Value& v);

// The order for sorting values of mixed types: ICompareLess of either side, integers and
// floats against the other side read as a number, else the default texts byte by byte.
bool CompareLess(const ostrel::Value& a, const ostrel::Value& b);

// SearchVal of a value with ISearchVal, else true.
bool TrySearchVal(const ostrel::Value& v, const ostrel::Value& search);
// Bytes as they are, a text's bytes, IGetBuf's GetBuf(), or for IASyncTaskBlock the same
// applied to its OnGetData(); (empty, false) for anything else.
std::pair<ostrel::Bytes, bool> TryGetBuf(const ostrel::Value& v);
// ICallBack: calls CallBack and returns true; else IASyncTaskBlock: calls OnDone and returns
// false; else false.
bool TryCallBack(const ostrel::Value& target, const ostrel::Value& data, const ostrel::Error& err);

}  // namespace goutils::utils
