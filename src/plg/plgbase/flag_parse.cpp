// The host's partial command-line parse, which knows the flags of the other parts.
#include "plg/plgbase/flag_parse.h"

#include <map>
#include <memory>

#include "goutils/utils/flag_set.h"
#include "ostrel/mutex.h"
#include "ostrel/program_args.h"

namespace plg::plgbase {
namespace {

// Takes a foreign flag's value and keeps nothing.
class SkippedFlag final : public goutils::utils::BoolFlag {
 public:
  explicit SkippedFlag(bool is_bool) : is_bool_(is_bool) {}
  ostrel::Error Set(std::string_view) override { return nullptr; }
  std::string String() const override { return ""; }
  bool IsBoolFlag() const override { return is_bool_; }

 private:
  const bool is_bool_;
};

// Flags the program declares somewhere, by name: whether each is a boolean flag.
class KnownFlags {
 public:
  std::map<std::string, bool, std::less<>> Snapshot() {
    ostrel::MutexLock lock(mu_);
    return flags_;
  }
  void Learn(const goutils::utils::FlagSet& set) {
    ostrel::MutexLock lock(mu_);
    set.VisitAll([&](const goutils::utils::Flag& flag) {
      mu_.AssertHeld();
      auto b = std::dynamic_pointer_cast<goutils::utils::BoolFlag>(flag.Value);
      flags_.try_emplace(flag.Name, b && b->IsBoolFlag());
    });
  }

 private:
  ostrel::Mutex mu_;
  std::map<std::string, bool, std::less<>> flags_ PEX_GUARDED_BY(mu_) = {
      {"ewsaddr", false}, {"configfile", false}, {"cmd-addr", false}, {"config-file", false}};
};

KnownFlags& Known() {
  static auto* known = new KnownFlags();
  return *known;
}

}  // namespace

void TryFlagParse(const std::function<void(goutils::utils::FlagSet&)>& fill) {
  const std::vector<std::string>& words = ostrel::ProgramArgs();
  plgbase::TryFlagParse(fill, words.empty()
                                  ? std::vector<std::string>()
                                  : std::vector<std::string>(words.begin() + 1, words.end()));
}

void TryFlagParse(const std::function<void(goutils::utils::FlagSet&)>& fill,
                  std::vector<std::string> arguments) {
  goutils::utils::FlagSet set =
      goutils::utils::NewFlagSet("flag-parse", goutils::utils::ErrorHandling::SilentOnError);
  fill(set);
  Known().Learn(set);
  std::map<std::string, bool, std::less<>> declared;
  set.VisitAll([&](const goutils::utils::Flag& flag) { declared.emplace(flag.Name, true); });
  for (const auto& [name, is_bool] : Known().Snapshot()) {
    if (!declared.contains(name)) set.Var(std::make_shared<SkippedFlag>(is_bool), name, "");
  }
  // A partial parse takes what it knows; the other flags belong to someone else.
  (void)set.Parse(std::move(arguments));
}

}  // namespace plg::plgbase
