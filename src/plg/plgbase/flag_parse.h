// TryFlagParse of the host: each caller declares only its own command-line flags, and the
// values of the flags other parts of the program declare are skipped with them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace goutils::utils {
class FlagSet;
}  // namespace goutils::utils

namespace plg::plgbase {

// Makes a silent set "flag-parse", lets `fill` declare the caller's flags and parses the
// program's arguments without the program name. Flags nobody declared are skipped; the
// parse stops at the first argument that is no flag and after "--". A flag of another part
// of the program (the host's "ewsaddr", "configfile", "cmd-addr", "config-file", and every
// flag an earlier call declared) takes its value with it, in "-name value" form too.
void TryFlagParse(const std::function<void(goutils::utils::FlagSet&)>& fill);
// The same over the given arguments, which exclude the program name.
void TryFlagParse(const std::function<void(goutils::utils::FlagSet&)>& fill,
                  std::vector<std::string> arguments);

}  // namespace plg::plgbase
