// ConnString: a connection string "scheme://user:password@host/path" cut into its parts,
// without unescaping or checking anything.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

struct ConnString {
  std::string Scheme;
  std::string User;
  std::string Password;
  std::string Host;
  std::string Path;

  // Fills the parts the text has; parts it lacks keep their values. Never fails.
  void Parse(std::string_view text);
};

ConnString ParseConnString(std::string_view text);

}  // namespace ostrel
