// The process-wide factory: makes plug-ins, shared connections and cell makers by their
// registered type name, and keeps named process variables.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ostrel/value.h"

namespace ostrel::factory {

// Makes an object from the caller's arguments.
using CreateFunc = std::function<Result<Value>(const Args&)>;

// Stores `fn` under `name`. A name that already holds a create function keeps it: the
// line "<name> is registed" goes to standard error and "<name> is registed!" is returned.
Error RegisterCreateFunc(std::string_view name, CreateFunc fn);

// Runs the create function registered under `name` and returns its result unchanged;
// "[name]未注册创建方法" when there is none. The function runs outside the factory's lock,
// so it may itself use the factory.
Result<Value> CreateInstance(std::string_view name, const Args& args);
template <class... A>
requires(!(sizeof...(A) == 1 && (std::is_same_v<std::remove_cvref_t<A>, Args> &&
                                 ...))) Result<Value> CreateInstance(std::string_view name,
                                                                     A&&... args) {
  return CreateInstance(name, Args{Value(std::forward<A>(args))...});
}

// The variable's value, or the null value when it is not set.
Value GetVar(std::string_view name);
void RegisterVar(std::string_view name, Value value);
void RemoveVar(std::string_view name);
// Calls fn for each variable, in no fixed order, until it returns true. It walks a copy
// taken under the lock, so fn may register or remove variables.
void RangeVarListEx(const std::function<bool(const std::string& name, const Value& value)>& fn);

}  // namespace ostrel::factory
