// Reading a configuration document into a text map: an object's members (after its url
// text), or a URL-form text.
#include "sp/sputils/sv_conf_map.h"

#include "MyProj/wrapper/supervalue.h"

namespace sp::sputils {

ostrel::StrMapRef SV2ConfMap(const myproj::wrapper::SuperValue* value, ostrel::StrMapRef map) {
  if (value == nullptr || !*value) return map;
  if (!map) map = ostrel::NewStrMap();
  if (value->IsObject()) {
    const std::string url = value->StringByName("url", "");
    if (!url.empty()) map->URLFormDecode(url);
    value->Range([&](std::string_view key, myproj::wrapper::SuperValue& member) {
      map->Set(std::string(key), member.String());
      return true;
    });
  } else if (value->IsString()) {
    map->URLFormDecode(value->String());
  }
  return map;
}

}  // namespace sp::sputils
