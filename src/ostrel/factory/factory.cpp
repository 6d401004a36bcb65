// The one registry of create functions and process variables. Lookups copy what they need
// under a shared lock and run callers' code after releasing it, so that code may re-enter.
#include "ostrel/factory/factory.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrel/format.h"

namespace ostrel::factory {
namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class VarFactory {
 public:
  Error RegisterCreateFunc(std::string_view name, CreateFunc fn) {
    std::unique_lock lock(mu_);
    auto it = create_map_.find(name);
    if (it != create_map_.end() && it->second) {
      std::fputs(Sprintf("%s is registed\n", name).c_str(), stderr);
      return NewError(std::string(name) + " is registed!");
    }
    if (it != create_map_.end()) {
      it->second = std::move(fn);
    } else {
      create_map_.emplace(std::string(name), std::move(fn));
    }
    return nullptr;
  }

  CreateFunc FindCreateFunc(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = create_map_.find(name);
    return it == create_map_.end() ? CreateFunc() : it->second;
  }

  Value GetVar(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = var_map_.find(name);
    return it == var_map_.end() ? Value() : it->second;
  }

  void RegisterVar(std::string_view name, Value value) {
    std::unique_lock lock(mu_);
    auto it = var_map_.find(name);
    if (it != var_map_.end()) {
      it->second = std::move(value);
    } else {
      var_map_.emplace(std::string(name), std::move(value));
    }
  }

  void RemoveVar(std::string_view name) {
    std::unique_lock lock(mu_);
    auto it = var_map_.find(name);
    if (it != var_map_.end()) var_map_.erase(it);
  }

  std::vector<std::pair<std::string, Value>> VarSnapshot() const {
    std::shared_lock lock(mu_);
    return {var_map_.begin(), var_map_.end()};
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Value, TextHash, std::equal_to<>> var_map_;
  std::unordered_map<std::string, CreateFunc, TextHash, std::equal_to<>> create_map_;
};

// Made on first use and never destroyed, so late users during exit still find it.
VarFactory& TheFactory() {
  static VarFactory* const factory = new VarFactory;
  return *factory;
}

}  // namespace

Error RegisterCreateFunc(std::string_view name, CreateFunc fn) {
  return TheFactory().RegisterCreateFunc(name, std::move(fn));
}

Result<Value> CreateInstance(std::string_view name, const Args& args) {
  CreateFunc fn = TheFactory().FindCreateFunc(name);
  if (!fn) return {Value(), Errorf("[%s]未注册创建方法", name)};
  return fn(args);
}

Value GetVar(std::string_view name) {
  return TheFactory().GetVar(name);
}

void RegisterVar(std::string_view name, Value value) {
  TheFactory().RegisterVar(name, std::move(value));
}

void RemoveVar(std::string_view name) {
  TheFactory().RemoveVar(name);
}

void RangeVarListEx(const std::function<bool(const std::string& name, const Value& value)>& fn) {
  for (const auto& [name, value] : TheFactory().VarSnapshot()) {
    if (fn(name, value)) return;
  }
}

}  // namespace ostrel::factory
