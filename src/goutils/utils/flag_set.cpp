// The flag parser: one argument at a time, errors handled by the set's mode, and the
// usage lines of the declared flags.
#include "goutils/utils/flag_set.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "ostrel/format.h"
#include "ostrel/panic.h"
#include "ostrel/program_args.h"

namespace goutils::utils {
namespace {

// A text flag writing straight into the caller's variable.
class FlagStringValue final : public FlagValue {
 public:
  FlagStringValue(std::string* target, std::string_view value) : target_(target) {
    *target_ = std::string(value);
  }
  ostrel::Error Set(std::string_view text) override {
    *target_ = std::string(text);
    return nullptr;
  }
  std::string String() const override { return *target_; }

 private:
  std::string* target_;
};

bool IsTextFlag(const Flag& flag) {
  return dynamic_cast<const FlagStringValue*>(flag.Value.get()) != nullptr;
}

bool IsBooleanFlag(const Flag& flag) {
  auto* value = dynamic_cast<const BoolFlag*>(flag.Value.get());
  return value != nullptr && value->IsBoolFlag();
}

// Whether the default is what a fresh value of the flag's kind prints, so that the usage
// line need not show it.
bool IsZeroDefault(const Flag& flag) {
  return flag.DefValue.empty() || (IsBooleanFlag(flag) && flag.DefValue == "false");
}

std::string IndentUsageLines(std::string_view usage) {
  std::string out;
  for (char c : usage) {
    out += c;
    if (c == '\n') out += "    \t";
  }
  return out;
}

}  // namespace

const ostrel::Error& ErrHelp() {
  static const ostrel::Error* const err =
      new ostrel::Error(ostrel::NewError("flag: help requested"));
  return *err;
}

std::ostream& FlagSet::Output() const {
  return output_ != nullptr ? *output_ : std::cerr;
}

void FlagSet::Var(std::shared_ptr<FlagValue> value, std::string_view name, std::string_view usage) {
  if (formal_.find(name) != formal_.end()) {
    const std::string msg = name_.empty() ? ostrel::Sprintf("flag redefined: %s", name)
                                          : ostrel::Sprintf("%s flag redefined: %s", name_, name);
    Output() << msg << '\n';
    throw ostrel::Panic(msg);
  }
  if (value == nullptr)
    throw ostrel::Panic(ostrel::Sprintf("flag -%s declared without a value", name));
  std::string def = value->String();
  formal_.emplace(std::string(name),
                  Flag{std::string(name), std::string(usage), std::move(value), std::move(def)});
}

void FlagSet::StringVar(std::string* variable, std::string_view name, std::string_view value,
                        std::string_view usage) {
  Var(std::make_shared<FlagStringValue>(variable, value), name, usage);
}

ostrel::Error FlagSet::Failf(std::string message) {
  if (error_handling_ != ErrorHandling::SilentOnError) {
    Output() << message << '\n';
    CallUsage();
  }
  return ostrel::NewError(std::move(message));
}

void FlagSet::CallUsage() {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << ostrel::Sprintf("Usage of %s:\n", name_);
  }
  PrintDefaults();
}

FlagSet::Step FlagSet::ParseOne(ostrel::Error& err) {
  if (args_.empty()) return Step::End;
  const std::string arg = args_.front();
  if (arg.size() < 2 || arg[0] != '-') return Step::End;
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return Step::End;
    }
  }
  std::string name = arg.substr(dashes);
  args_.erase(args_.begin());
  if (name[0] == '-' || name[0] == '=') {
    err = Failf(ostrel::Sprintf("bad flag syntax: %s", arg));
    return Step::Failed;
  }

  bool has_value = false;
  std::string value;
  if (std::size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      CallUsage();
      err = ErrHelp();
      return Step::Failed;
    }
    err = Failf(ostrel::Sprintf("flag provided but not defined: -%s", name));
    return Step::Failed;
  }

  Flag& flag = it->second;
  if (IsBooleanFlag(flag)) {
    if (has_value) {
      if (ostrel::Error set_err = flag.Value->Set(value)) {
        err = Failf(ostrel::Sprintf("invalid boolean value %q for -%s: %v", value, name, set_err));
        return Step::Failed;
      }
    } else if (ostrel::Error set_err = flag.Value->Set("true")) {
      err = Failf(ostrel::Sprintf("invalid boolean flag %s: %v", name, set_err));
      return Step::Failed;
    }
    return Step::Seen;
  }
  if (!has_value && !args_.empty()) {
    value = args_.front();
    args_.erase(args_.begin());
    has_value = true;
  }
  if (!has_value) {
    err = Failf(ostrel::Sprintf("flag needs an argument: -%s", name));
    return Step::Failed;
  }
  if (ostrel::Error set_err = flag.Value->Set(value)) {
    err = Failf(ostrel::Sprintf("invalid value %q for flag -%s: %v", value, name, set_err));
    return Step::Failed;
  }
  return Step::Seen;
}

ostrel::Error FlagSet::Parse(std::vector<std::string> arguments) {
  parsed_ = true;
  args_ = std::move(arguments);
  for (;;) {
    ostrel::Error err;
    switch (ParseOne(err)) {
      case Step::Seen:
        continue;
      case Step::End:
        return nullptr;
      case Step::Failed:
        break;
    }
    switch (error_handling_) {
      case ErrorHandling::ContinueOnError:
        return err;
      case ErrorHandling::ExitOnError:
        Output().flush();
        std::fflush(nullptr);
        std::_Exit(err == ErrHelp() ? 0 : 2);
      case ErrorHandling::PanicOnError:
        throw ostrel::Panic(ostrel::ErrText(err));
      default:
        // Every bad argument has been consumed, so skipping it always makes progress.
        continue;
    }
  }
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& visitor) const {
  for (const auto& [name, flag] : formal_)
    visitor(flag);
}

void FlagSet::PrintDefaults() const {
  VisitAll([this](const Flag& flag) {
    std::string line = "  -" + flag.Name;
    auto [value_name, usage] = UnquoteUsage(flag);
    if (!value_name.empty()) line += " " + value_name;
    // A one-letter flag without a value name keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += IndentUsageLines(usage);
    if (!IsZeroDefault(flag)) {
      line += IsTextFlag(flag) ? ostrel::Sprintf(" (default %q)", flag.DefValue)
                               : ostrel::Sprintf(" (default %v)", flag.DefValue);
    }
    Output() << line << '\n';
  });
}

FlagSet NewFlagSet(std::string_view name, ErrorHandling error_handling) {
  return FlagSet(std::string(name), error_handling);
}

std::pair<std::string, std::string> UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.Usage;
  if (std::size_t open = usage.find('`'); open != std::string::npos) {
    if (std::size_t close = usage.find('`', open + 1); close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  if (flag.Value == nullptr) return {"value", usage};
  if (IsTextFlag(flag)) return {"string", usage};
  if (IsBooleanFlag(flag)) return {"", usage};
  return {"value", usage};
}

void TryFlagParse(const std::function<void(FlagSet&)>& declare) {
  const std::vector<std::string>& words = ostrel::ProgramArgs();
  TryFlagParse(declare, words.empty() ? std::vector<std::string>()
                                      : std::vector<std::string>(words.begin() + 1, words.end()));
}

void TryFlagParse(const std::function<void(FlagSet&)>& declare,
                  std::vector<std::string> arguments) {
  FlagSet set = NewFlagSet("flag-parse", ErrorHandling::SilentOnError);
  declare(set);
  // A partial parse takes what it knows; the other flags belong to someone else.
  (void)set.Parse(std::move(arguments));
}

}  // namespace goutils::utils
