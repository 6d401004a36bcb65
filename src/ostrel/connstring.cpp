// Splitting of connection strings such as caster addresses "tcp://user:pass@host:2101/MP".
#include "ostrel/connstring.h"

namespace ostrel {

void ConnString::Parse(std::string_view text) {
  if (auto at = text.find("://"); at != std::string_view::npos) {
    Scheme = text.substr(0, at);
    text.remove_prefix(at + 3);
  }
  std::string_view authority = text;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    authority = text.substr(0, slash);
    Path = text.substr(slash + 1);
  }
  // The last "@" ends the user information, which may itself hold "@".
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) {
    Host = authority;
    return;
  }
  Host = authority.substr(at + 1);
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  User = userinfo.substr(0, colon);
  if (colon != std::string_view::npos) Password = userinfo.substr(colon + 1);
}

ConnString ParseConnString(std::string_view text) {
  ConnString cs;
  cs.Parse(text);
  return cs;
}

}  // namespace ostrel
