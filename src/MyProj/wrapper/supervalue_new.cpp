// Constructors of SuperValue: empty Objects and Arrays, documents parsed from bytes, texts and
// files, handles on existing nodes, and the first handle among arguments.
#include "MyProj/wrapper/supervalue.h"
#include "ostrel/format.h"

namespace myproj::wrapper {

SuperValue NewSVObjectCache(bool use_cache) {
  if (use_cache) return SuperValue(lumic::NewCacheValue(ValueType::Object), true);
  return SuperValue(lumic::NewValue(ValueType::Object));
}

SuperValue NewSVObject() {
  return NewSVObjectCache(false);
}

SuperValue NewSVArrayCache(bool use_cache) {
  if (use_cache) return SuperValue(lumic::NewCacheValue(ValueType::Array), true);
  return SuperValue(lumic::NewValue(ValueType::Array));
}

SuperValue NewSVArray() {
  return NewSVArrayCache(false);
}

SuperValue NewSVFromVal(NuboValue* node) {
  return SuperValue(ValueRef(node));
}

SVResult NewSVFromBufCache(std::string_view json, bool use_cache) {
  auto [doc, err] = lumic::NewValueFromJson(json, use_cache, false);
  if (err) return {std::nullopt, err};
  if (!doc) return {std::nullopt, ostrel::Errorf("JSON解析异常, 数据:%s", json)};
  return {SuperValue(std::move(doc)), nullptr};
}

SVResult NewSVFromBuf(std::string_view json) {
  return NewSVFromBufCache(json, false);
}

SuperValue NewSVObjectFromBufIfErrThenNewCache(std::string_view json, bool use_cache) {
  auto [sv, err] = NewSVFromBufCache(json, use_cache);
  if (err || !sv) return NewSVObjectCache(use_cache);
  return std::move(*sv);
}

SVResult NewSVFrom(const ostrel::Value& value, bool use_cache) {
  if (value.kind() == ostrel::Kind::Bytes)
    return NewSVFromBufCache(value.AsBytes().view(), use_cache);
  if (value.kind() == ostrel::Kind::String) return NewSVFromBufCache(value.AsString(), use_cache);
  if (value.IsNull()) return {std::nullopt, nullptr};  // an absent handle
  if (auto handle = value.As<SuperValue>()) return NewSVFrom(handle, use_cache);
  return {std::nullopt, ostrel::Errorf("未知的数据:%+v", value)};
}

SVResult NewSVFrom(const std::shared_ptr<SuperValue>& handle, bool use_cache) {
  if (!handle) return {std::nullopt, nullptr};
  if (use_cache) return {handle->CloneCache(true), nullptr};
  return {*handle, nullptr};
}

SVResult NewSVFrom(NuboValue* node, bool use_cache) {
  if (node == nullptr) return {std::nullopt, nullptr};
  if (use_cache) return {SuperValue(node->Clone(true)), nullptr};
  return {NewSVFromVal(node), nullptr};
}

SVResult NewSVFromFileCache(const std::string& file_name, bool use_cache) {
  auto [data, err] = lumic::ReadFile(file_name);
  if (err) return {std::nullopt, err};
  return NewSVFromBufCache(data, use_cache);
}

SVResult NewSVFromFile(const std::string& file_name) {
  return NewSVFromFileCache(file_name, false);
}

std::shared_ptr<SuperValue> GetSVFromArgs(const ostrel::Args& args) {
  return args.empty() ? nullptr : args[0].As<SuperValue>();
}

}  // namespace myproj::wrapper
