// Factory variables under keys of any kind, variables computed by a function at each read,
// and the replacement of "$$name$$" placeholders in configuration text by their values.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/value.h"

namespace goutils::utils {

struct KvPair {
  std::string Key;
  ostrel::Value Val;
};

// A variable computed at each read from an argument and further arguments.
using FactoryVarFunc =
    std::function<ostrel::Value(const ostrel::Value& arg, const ostrel::Args& args)>;

// The variable name of a key: its text form, else the key printed with "%p".
std::string VarToStr(const ostrel::Value& key);
void RegisterFactoryVar(const ostrel::Value& key, ostrel::Value value);
void RegisterFactoryVarFunc(const ostrel::Value& key, FactoryVarFunc fn);
void UnRegisterFactoryVar(const ostrel::Value& key);

// (false, null) for a missing variable; (true, result) for a variable function called with
// `arg` and `args`; (true, value) for any other variable.
std::pair<bool, ostrel::Value> InvokeFactoryVarFunc(const ostrel::Value& key,
                                                    const ostrel::Value& arg = {},
                                                    const ostrel::Args& args = {});

// Lists the variables that `filter` accepts (functions by their current result), sorted with
// `less` when sortflag is 1, and hands them to `each` until it returns false.
void RangeFactoryVarsFuncEx(
    int sortflag, const std::function<bool(const std::string&, const ostrel::Value&)>& filter,
    const std::function<bool(const KvPair&, const KvPair&)>& less,
    const std::function<bool(const std::string&, const ostrel::Value&)>& each);

// Replaces each placeholder (a variable name between `open` and `close`) whose variable
// exists by the variable's text; unknown names stay. Replaced text is scanned again, so a
// value may hold placeholders; the rescans and the growth of the text are bounded, so a
// variable that leads back to itself ends the replacement instead of looping.
std::string ReplacePlaceholder(std::string_view text, std::string_view open,
                               std::string_view close);

}  // namespace goutils::utils
