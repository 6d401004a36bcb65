// Rows into documents, writing the nodes straight into the document's own cache.
// Keys are lower-cased once per query, not once per cell.
#include "MyProj/PrjDBUtils/dao_rows_json.h"

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/timefmt.h"
#include "lumic/value.h"
#include "ostrel/unicode.h"

namespace myproj::prjdbutils {
namespace {

using lumic::NuboValue;
using lumic::ValueType;

const ostrel::Error& ErrColumnsLessThanRow() {
  static const ostrel::Error err = ostrel::NewError("columns is less than row");
  return err;
}

std::vector<std::string> Keys(const Columns& names, bool lower) {
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const std::string& n : names)
    keys.push_back(lower ? ostrel::ToLower(n) : n);
  return keys;
}

// One cell under the key, by the value's kind; new nodes come from the document's cache.
void PutCell(NuboValue* obj, std::string_view key, const ostrel::Value& v,
             lumic::ValueCache* cache) {
  using ostrel::Kind;
  switch (v.kind()) {
    case Kind::Null:
      return;
    case Kind::Bytes: {
      const ostrel::Bytes& b = v.AsBytes();
      if (b.size() == 1 && b[0] <= 1) {
        obj->SetKeyBool(key, b[0] == 1);
      } else {
        obj->SetKeyCached(key, ValueType::String, cache)->SetString(b.view());
      }
      return;
    }
    case Kind::Time:
      obj->SetKeyCached(key, ValueType::String, cache)
          ->SetString(goutils::utils::DateTimeString3(v.AsTime()));
      return;
    case Kind::String:
      obj->SetKeyCached(key, ValueType::String, cache)->SetString(v.AsString());
      return;
    case Kind::Bool:
      obj->SetKeyBool(key, v.AsBool());
      return;
    case Kind::Float32:
    case Kind::Float64:
      obj->SetKeyCached(key, ValueType::Double, cache)->SetDouble(v.AsFloat());
      return;
    default:
      break;
  }
  if (v.IsSigned()) {
    obj->SetKeyCached(key, ValueType::Int, cache)->SetInt(v.AsInt());
  } else if (v.IsUnsigned()) {
    obj->SetKeyCached(key, ValueType::Int, cache)->SetInt(static_cast<std::int64_t>(v.AsUint()));
  } else {
    myproj::wrapper::NewSVFromVal(obj).SetKeyValue(key, v);
  }
}

void CopyRow(NuboValue* obj, const SqlRow& row, const std::vector<std::string>& keys,
             const TPreProcessRecCB& cb, lumic::ValueCache* cache) {
  if (!cb) {
    for (std::size_t i = 0; i < row.size(); i++)
      PutCell(obj, keys[i], row[i].Value, cache);
    return;
  }
  SuperValue target = myproj::wrapper::NewSVFromVal(obj);
  for (std::size_t i = 0; i < row.size(); i++) {
    std::string key = keys[i];
    ostrel::Value value = row[i].Value;
    bool skip = false;
    cb(target, key, value, row, skip);
    if (!skip) PutCell(obj, key, value, cache);
  }
}

}  // namespace

ostrel::Error JsonCopyFromRowAndColumnWithCb0(SuperValue& obj, const SqlRow& row,
                                              const Columns& names, const TPreProcessRecCB& cb,
                                              bool lower) {
  if (names.size() < row.size()) return ErrColumnsLessThanRow();
  NuboValue* node = obj.Val();
  if (!node) return ostrel::NewError("document released");
  CopyRow(node, row, Keys(names, lower), cb, node->ValueCache());
  return nullptr;
}

ostrel::Error JsonCopyFromRowAndColumnWithCb3(SuperValue& obj, const SqlRow& row,
                                              const Columns& names, const TPreProcessRecCB& cb) {
  return JsonCopyFromRowAndColumnWithCb0(obj, row, names, cb, kQueryPackLowerFieldName);
}

ostrel::Error JsonCopyFromRowsAndColumnWithCb3Ex(SuperValue& arr, const std::vector<SqlRow>& rows,
                                                 const Columns& names, const TPreProcessRecCB& cb,
                                                 bool lower) {
  if (rows.empty()) return nullptr;
  if (names.size() < rows[0].size()) return ErrColumnsLessThanRow();
  NuboValue* node = arr.Val();
  if (!node) return ostrel::NewError("document released");
  if (node->Type() != ValueType::Array) node->Reset(ValueType::Array);
  lumic::ValueCache* cache = node->ValueCache();
  const std::vector<std::string> keys = Keys(names, lower);
  for (const SqlRow& row : rows) {
    if (row.size() > keys.size()) return ErrColumnsLessThanRow();
    NuboValue* obj = node->AddElement(lumic::getValue(ValueType::Object, cache));
    CopyRow(obj, row, keys, cb, cache);
  }
  return nullptr;
}

}  // namespace myproj::prjdbutils
