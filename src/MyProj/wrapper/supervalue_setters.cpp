// The write side of SuperValue: values by key, position and path, forced containers,
// appended records, removal, counters and conditional setters.
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "ostrel/panic.h"
#include "ostrel/timeutil.h"

namespace myproj::wrapper {
namespace {

// The segments of a dotted path, empty ones included; views into the path.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t dot = path.find('.');
    out.push_back(path.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

void SuperValue::LinkKey(std::string_view key, const SuperValue& handle) {
  Live()->SetKeyValue(key, handle.val_.get());
}

void SuperValue::LinkIndex(std::int64_t index, const SuperValue& handle) {
  Live()->SetIndexValue(index, handle.val_.get());
}

void SuperValue::SetKeyDynamic(std::string_view key, const ostrel::Value& value) {
  NuboValue* n = Live();
  switch (value.kind()) {
    case ostrel::Kind::Null:
      return;
    case ostrel::Kind::String:
      n->SetKeyString(key, value.AsString());
      return;
    case ostrel::Kind::Bool:
      n->SetKeyBool(key, value.AsBool());
      return;
    case ostrel::Kind::Float32:
    case ostrel::Kind::Float64:
      n->SetKeyDouble(key, value.AsFloat());
      return;
    case ostrel::Kind::Time:
      n->SetKeyInt(key, value.AsTime().Unix());
      return;
    default:
      break;
  }
  if (value.IsSigned()) {
    n->SetKeyInt(key, value.AsInt());
  } else if (value.IsUnsigned()) {
    n->SetKeyInt(key, static_cast<std::int64_t>(value.AsUint()));
  } else if (auto handle = value.As<SuperValue>()) {
    LinkKey(key, *handle);
  } else {
    lumic::SetKeyvalue(n, key, value, n->ValueCache());
  }
}

void SuperValue::SetIndexDynamic(std::int64_t index, const ostrel::Value& value) {
  NuboValue* n = Live();
  switch (value.kind()) {
    case ostrel::Kind::String:
      n->SetIndexString(index, value.AsString());
      return;
    case ostrel::Kind::Bool:
      n->SetIndexBool(index, value.AsBool());
      return;
    case ostrel::Kind::Float32:
      n->SetIndexFloat(index, static_cast<float>(value.AsFloat()));
      return;
    case ostrel::Kind::Float64:
      n->SetIndexDouble(index, value.AsFloat());
      return;
    case ostrel::Kind::Time:
      n->SetIndexTime(index, value.AsTime());
      return;
    case ostrel::Kind::Bytes:
      n->SetIndexString(index, value.AsBytes().view());
      return;
    default:
      break;
  }
  if (value.IsSigned()) {
    n->SetIndexInt(index, value.AsInt());
  } else if (value.IsUnsigned()) {
    n->SetIndexInt(index, static_cast<std::int64_t>(value.AsUint()));
  } else if (auto handle = value.As<SuperValue>()) {
    LinkIndex(index, *handle);
  } else {
    n->SetIndexString(index, "");  // nothing, and every other type
  }
}

SuperValue& SuperValue::SetKeyValues(const ostrel::Args& pairs) {
  if (pairs.size() % 2 != 0) throw ostrel::Panic("kv Pairs 长度必须是双数");
  Live();
  for (std::size_t i = 0; i < pairs.size(); i += 2) {
    if (pairs[i].kind() == ostrel::Kind::String) SetKeyValue(pairs[i].AsString(), pairs[i + 1]);
  }
  return *this;
}

// --- typed setters by key ---

void SuperValue::SetKeyString(std::string_view key, std::string_view v) {
  Live()->SetKeyString(key, v);
}

void SuperValue::SetKeyInt(std::string_view key, std::int64_t v) {
  Live()->SetKeyInt(key, v);
}

void SuperValue::SetKeyDouble(std::string_view key, double v) {
  Live()->SetKeyDouble(key, v);
}

void SuperValue::SetKeyBool(std::string_view key, bool v) {
  Live()->SetKeyBool(key, v);
}

// --- setters by path ---

NuboValue* SuperValue::ForcePathNode(ValueType kind, std::string_view path) {
  std::vector<std::string_view> segments = SplitPath(path);
  return Live()->ForcePath(kind, std::span<const std::string_view>(segments));
}

void SuperValue::SetString(std::string_view path, std::string_view v) {
  ForcePathNode(ValueType::Object, path)->SetString(v);
}

void SuperValue::SetInt(std::string_view path, std::int64_t v) {
  ForcePathNode(ValueType::Object, path)->SetInt(v);
}

void SuperValue::SetDouble(std::string_view path, double v) {
  ForcePathNode(ValueType::Object, path)->SetDouble(v);
}

void SuperValue::SetFloat(std::string_view path, float v) {
  ForcePathNode(ValueType::Object, path)->SetFloat(v);
}

void SuperValue::SetKeyRecord(std::string_view path, const SuperValue& record) {
  ForcePathNode(ValueType::Object, path)->CopyFrom(record.val_.get(), nullptr);
}

SuperValue SuperValue::ForceByName(std::string_view key) {
  return SuperValue(ValueRef(Live()->ForcePath(ValueType::Object, key)));
}

SuperValue SuperValue::ForceByPath(std::string_view path) {
  return SuperValue(ValueRef(ForcePathNode(ValueType::Object, path)));
}

SuperValue SuperValue::ForceArrayByPath(std::string_view path) {
  return SuperValue(ValueRef(ForcePathNode(ValueType::Array, path)));
}

// --- appending ---

SuperValue SuperValue::AppendObject() {
  NuboValue* n = Live();
  if (n->Type() != ValueType::Array) n->Reset(ValueType::Array);
  ValueRef obj = lumic::NewValue(ValueType::Object);
  n->SetIndexValue(-1, obj.get());
  return SuperValue(std::move(obj));
}

SVResult SuperValue::AppendObjectFromByteEx(std::string_view json) {
  NuboValue* n = Live();
  auto [doc, err] = lumic::NewValueFromJson(json, true, false);
  if (err) return {std::nullopt, err};
  n->SetIndexValue(-1, doc.get());
  return {SuperValue(std::move(doc)), nullptr};
}

ostrel::Error SuperValue::AppendObjectFromByte(std::string_view json) {
  return AppendObjectFromByteEx(json).err;
}

// --- removing ---

void SuperValue::RemoveKey(std::string_view key) {
  Live()->RemoveKey(key);
}

void SuperValue::RemoveIndex(std::int64_t i) {
  Live()->RemoveIndex(i);
}

void SuperValue::Reset() {
  NuboValue* n = Live();
  n->Reset(n->Type());
}

// --- counters and conditional setters ---

void SuperValue::IncIntValue(std::string_view key, std::int64_t delta) {
  // Wraps round at the 64-bit limits instead of overflowing.
  auto sum = static_cast<std::uint64_t>(AsInt64(key, 0)) + static_cast<std::uint64_t>(delta);
  Live()->SetKeyInt(key, static_cast<std::int64_t>(sum));
}

void SuperValue::ChangeValueAsDateTimeString(std::string_view key) {
  SetKeyValue(key, ostrel::DateTimeString2(AsDateTime(key, ostrel::Time())));
}

}  // namespace myproj::wrapper
