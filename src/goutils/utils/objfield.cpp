// Record fields by name and tag over the records' field tables. Private fields stay hidden
// from these helpers, as they are from the encoders.
#include "goutils/utils/objfield.h"

#include <algorithm>

#include "ostrel/format.h"
#include "ostrel/record.h"

namespace goutils::utils {

std::string GetObjectFieldNameByTag(const ostrel::Value& obj, std::string_view key,
                                    const std::vector<std::string>& accepted) {
  auto rec = obj.As<ostrel::Record>();
  if (!rec) return "";
  for (const ostrel::Field& f : rec->Fields()) {
    if (!f.is_public) continue;
    std::string value = f.Tag(key);
    if (!value.empty() && std::find(accepted.begin(), accepted.end(), value) != accepted.end()) {
      return std::string(f.name);
    }
  }
  return "";
}

ostrel::Value GetObjectVal(const ostrel::Value& obj, std::string_view name,
                           const ostrel::Value& def) {
  auto rec = obj.As<ostrel::Record>();
  if (!rec) return def;
  const ostrel::Field* f = ostrel::FindField(*rec, name);
  if (!f || !f->is_public) return def;
  return f->Get(*rec);
}

ostrel::Error SetObjectVal(const ostrel::Value& obj, std::string_view name,
                           const ostrel::Value& v) {
  auto rec = obj.As<ostrel::Record>();
  if (!rec) return ostrel::NewError("obj必须为结构体指针");
  const ostrel::Field* f = ostrel::FindField(*rec, name);
  if (!f) return ostrel::Errorf("obj找不对对应的字段[%s]", name);
  if (!f->is_public) return ostrel::Errorf("obj字段[%s]不可写", name);
  if (!f->setter(*rec, v)) {
    return ostrel::Errorf("obj字段[%s]不能存放%s类型的值", name, v.TypeName());
  }
  return nullptr;
}

}  // namespace goutils::utils
