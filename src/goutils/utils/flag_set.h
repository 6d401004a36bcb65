// Command-line flags in single- and double-dash form. Components do not share a flag set:
// each declares its own flags on a fresh silent set (TryFlagParse) that skips the rest.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/error.h"

namespace goutils::utils {

// The value behind a flag.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual ostrel::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
};

// A value that answers true here is a boolean flag: "-name" alone means "-name=true".
class BoolFlag : public FlagValue {
 public:
  virtual bool IsBoolFlag() const = 0;
};

struct Flag {
  std::string Name;
  std::string Usage;  // the help line
  std::shared_ptr<FlagValue> Value;
  std::string DefValue;  // Value->String() when declared
};

// What Parse does with a bad argument: return the error, exit the process (code 0 after a
// help request, else 2), throw Panic, or skip the argument without a word and go on.
// Any other value skips the argument too, but still prints the message and the usage.
enum class ErrorHandling : int {
  ContinueOnError = 0,
  ExitOnError = 1,
  PanicOnError = 2,
  SilentOnError = 3,
};

// "flag: help requested", returned when "-h" or "-help" is given but not declared.
const ostrel::Error& ErrHelp();

class FlagSet {
 public:
  FlagSet(std::string name, ErrorHandling error_handling)
      : name_(std::move(name)), error_handling_(error_handling) {}

  const std::string& Name() const { return name_; }
  bool Parsed() const { return parsed_; }
  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return args_; }
  // Where messages and the usage go: standard error unless set.
  std::ostream& Output() const;
  void SetOutput(std::ostream* out) { output_ = out; }
  // Replaces the routine that prints the usage; an empty one restores the default,
  // "Usage of <name>:" (or "Usage:") and the flag lines.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Declares a flag. A name declared twice writes "<set> flag redefined: <name>" to the
  // output and throws Panic with it.
  void Var(std::shared_ptr<FlagValue> value, std::string_view name, std::string_view usage);
  // Stores `value` into *variable and declares a text flag that writes into it; the
  // variable must outlive the set's parsing.
  void StringVar(std::string* variable, std::string_view name, std::string_view value,
                 std::string_view usage);

  // Parses `arguments` (without the program's path) until the first non-flag, "--" or
  // their end; errors are handled as the set's ErrorHandling says.
  ostrel::Error Parse(std::vector<std::string> arguments);

  // The declared flags in byte order of their names.
  void VisitAll(const std::function<void(const Flag&)>& visitor) const;
  // One usage line per declared flag, to the output.
  void PrintDefaults() const;

 private:
  enum class Step { Seen, End, Failed };
  Step ParseOne(ostrel::Error& err);
  ostrel::Error Failf(std::string message);
  void CallUsage();

  std::string name_;
  ErrorHandling error_handling_;
  std::function<void()> usage_;
  bool parsed_ = false;
  std::map<std::string, Flag, std::less<>> formal_;
  std::vector<std::string> args_;
  std::ostream* output_ = nullptr;
};

FlagSet NewFlagSet(std::string_view name, ErrorHandling error_handling);

// The value name and the usage text of a flag's usage line: the name is the text between
// the first two back quotes of the usage (which then lose the quotes), else "string" for
// text flags, nothing for boolean flags and "value" for any other kind.
std::pair<std::string, std::string> UnquoteUsage(const Flag& flag);

// Makes a silent set named "flag-parse", lets `declare` declare its flags on it (normally
// with StringVar) and parses the program's arguments; the variables hold the results.
// Undeclared flags and bad values are skipped, but an undeclared flag followed by its
// value as a separate argument ends the parse there: write other components' flags as
// -name=value. "-h" prints the set's usage to standard error.
void TryFlagParse(const std::function<void(FlagSet&)>& declare);
// The same over the given arguments, which exclude the program's path.
void TryFlagParse(const std::function<void(FlagSet&)>& declare, std::vector<std::string> arguments);

}  // namespace goutils::utils
