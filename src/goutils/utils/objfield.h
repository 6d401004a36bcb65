// Fields of records by name and by tag, for filling records from rows and reading them back;
// a record is reached through a value holding an object that has a field table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/error.h"
#include "ostrel/value.h"

namespace goutils::utils {

// The name of the first public field whose tag value under `key` is not empty and equals
// one of `accepted` (the whole value, not split at commas); empty when there is none or obj
// is no record.
std::string GetObjectFieldNameByTag(const ostrel::Value& obj, std::string_view key,
                                    const std::vector<std::string>& accepted);
// The named public field's value; `def` when obj is no record or has no such public field.
ostrel::Value GetObjectVal(const ostrel::Value& obj, std::string_view name,
                           const ostrel::Value& def);
// Stores the value into the named public field. Errors: "obj必须为结构体指针" when obj is no
// record, "obj找不对对应的字段[name]" for a missing field, "obj字段[name]不可写" for a private
// one and "obj字段[name]不能存放<type>类型的值" when the value's kind does not fit; the record
// is unchanged then.
ostrel::Error SetObjectVal(const ostrel::Value& obj, std::string_view name, const ostrel::Value& v);

}  // namespace goutils::utils
