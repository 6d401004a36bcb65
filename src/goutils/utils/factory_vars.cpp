// Factory variables of any key kind and placeholder replacement.
#include "goutils/utils/factory_vars.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "ostrel/factory/factory.h"
#include "ostrel/format.h"
#include "ostrel/numconv.h"
#include "ostrel/strings.h"

namespace goutils::utils {

using ostrel::Value;

namespace {

// Bounds of one ReplacePlaceholder call: replacements made, and the size of the text.
constexpr int kMaxPlaceholderReplacements = 64;
constexpr std::size_t kMaxPlaceholderTextSize = 1 << 20;

// The stored form of a variable function.
class FactoryVarFuncObject : public ostrel::Object {
 public:
  explicit FactoryVarFuncObject(FactoryVarFunc fn) : fn(std::move(fn)) {}
  const FactoryVarFunc fn;
};

// The variable's value, a variable function evaluated.
Value EvalFactoryVar(const Value& v, const Value& arg, const ostrel::Args& args) {
  auto fn = v.As<FactoryVarFuncObject>();
  if (!fn) return v;
  return fn->fn ? fn->fn(arg, args) : Value();
}

// `text` with every occurrence of `from` replaced by `to`, or nothing when the result
// would be larger than the bound.
std::optional<std::string> ReplacePlaceholderEvery(const std::string& text, std::string_view from,
                                                   std::string_view to) {
  std::vector<std::size_t> hits;
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + from.size())) {
    hits.push_back(pos);
  }
  const std::size_t size = text.size() - hits.size() * from.size() + hits.size() * to.size();
  if (size > kMaxPlaceholderTextSize) return std::nullopt;
  std::string out;
  out.reserve(size);
  std::size_t last = 0;
  for (std::size_t pos : hits) {
    out.append(text, last, pos - last).append(to);
    last = pos + from.size();
  }
  out.append(text, last);
  return out;
}

}  // namespace

std::string VarToStr(const Value& key) {
  std::string name = ostrel::GetStrValue(key, "");
  if (name.empty()) name = ostrel::Sprintf("%p", key);
  return name;
}

void RegisterFactoryVar(const Value& key, Value value) {
  ostrel::factory::RegisterVar(VarToStr(key), std::move(value));
}

void RegisterFactoryVarFunc(const Value& key, FactoryVarFunc fn) {
  ostrel::factory::RegisterVar(VarToStr(key),
                               Value(std::make_shared<FactoryVarFuncObject>(std::move(fn))));
}

void UnRegisterFactoryVar(const Value& key) {
  ostrel::factory::RemoveVar(VarToStr(key));
}

std::pair<bool, Value> InvokeFactoryVarFunc(const Value& key, const Value& arg,
                                            const ostrel::Args& args) {
  Value v = ostrel::factory::GetVar(VarToStr(key));
  if (v.IsNull()) return {false, Value()};
  return {true, EvalFactoryVar(v, arg, args)};
}

void RangeFactoryVarsFuncEx(int sortflag,
                            const std::function<bool(const std::string&, const Value&)>& filter,
                            const std::function<bool(const KvPair&, const KvPair&)>& less,
                            const std::function<bool(const std::string&, const Value&)>& each) {
  std::vector<KvPair> list;
  ostrel::factory::RangeVarListEx([&](const std::string& name, const Value& stored) {
    Value v = EvalFactoryVar(stored, Value(), {});
    if (filter(name, v)) list.push_back({name, std::move(v)});
    return false;
  });
  if (sortflag == 1 && less) std::sort(list.begin(), list.end(), less);
  for (const KvPair& kv : list) {
    if (!each(kv.Key, kv.Val)) return;
  }
}

std::string ReplacePlaceholder(std::string_view text, std::string_view open,
                               std::string_view close) {
  std::string out(text);
  int skip = 0;
  for (int replaced = 0; replaced < kMaxPlaceholderReplacements;) {
    const std::string name(ostrel::GetBetween(out, open, close, skip));
    if (name.empty()) break;
    auto [found, value] = InvokeFactoryVarFunc(Value(name));
    if (!found) {
      ++skip;
      continue;
    }
    const std::string placeholder = std::string(open) + name + std::string(close);
    auto next = ReplacePlaceholderEvery(out, placeholder, ostrel::GetStrValue(value, ""));
    if (!next) break;
    out = std::move(*next);
    ++replaced;
  }
  return out;
}

}  // namespace goutils::utils
