// The one registry of create functions and process variables. Lookups copy what they need
// under a shared lock and run callers' code after releasing it, so that code may re-enter.
#include "ostrel/factory/factory.h"

#include <utility>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/mutex.h"
#include "ostrel/print_stderr.h"
#include "ostrel/string_hash.h"

namespace ostrel::factory {
namespace {

class VarFactory {
 public:
  Error RegisterCreateFunc(std::string_view name, CreateFunc fn) {
    WriterLock lock(mu_);
    auto it = create_map_.find(name);
    if (it != create_map_.end() && it->second) {
      PrintStderr(Sprintf("%s is registed\n", name));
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
    ReaderLock lock(mu_);
    auto it = create_map_.find(name);
    return it == create_map_.end() ? CreateFunc() : it->second;
  }

  Value GetVar(std::string_view name) const {
    ReaderLock lock(mu_);
    auto it = var_map_.find(name);
    return it == var_map_.end() ? Value() : it->second;
  }

  void RegisterVar(std::string_view name, Value value) {
    WriterLock lock(mu_);
    auto it = var_map_.find(name);
    if (it != var_map_.end()) {
      it->second = std::move(value);
    } else {
      var_map_.emplace(std::string(name), std::move(value));
    }
  }

  void RemoveVar(std::string_view name) {
    WriterLock lock(mu_);
    auto it = var_map_.find(name);
    if (it != var_map_.end()) var_map_.erase(it);
  }

  std::vector<std::pair<std::string, Value>> VarSnapshot() const {
    ReaderLock lock(mu_);
    return {var_map_.begin(), var_map_.end()};
  }

 private:
  mutable SharedMutex mu_;
  StringMap<Value> var_map_ PEX_GUARDED_BY(mu_);
  StringMap<CreateFunc> create_map_ PEX_GUARDED_BY(mu_);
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
