// Loading plug-in declarations: one declaration, lists of them and declaration files,
// through the registry's sequences, recording failures and loads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/error.h"
#include "ostrel/value.h"

namespace myproj::wrapper {
class SuperValue;
}  // namespace myproj::wrapper

namespace plg::plgbase {

// The plug-in now loaded (null when none), 0 or 503 (the configuration failed), the error.
struct [[nodiscard]] PlugLoadResult {
  ostrel::ObjectRef obj;
  int code = 0;
  ostrel::Error err;
};

// Loads one declaration {"id", "type" (else "conf.type"), "changedlst", "conf"}: creates,
// reconfigures, replaces or (type "NONE" or empty) closes the plug-in of the id. Loads of
// one id never overlap; an exception while creating or configuring is a failed load (503).
PlugLoadResult PlgCheckReloadFromJSON(const myproj::wrapper::SuperValue& decl);
// The same from JSON text; a parse error gives (none, 503, error) and records nothing.
PlugLoadResult PlgCheckReloadFromJSONStr(std::string_view text);
// An array loads its elements in order up to the first failure and answers no object with
// the last load's code and error; anything else is one declaration.
PlugLoadResult ReloadPlgFromJSON(const myproj::wrapper::SuperValue& doc);

struct [[nodiscard]] PlugListLoadResult {
  std::int64_t count = 0;  // elements loaded without error
  int code = 0;
  ostrel::Error err;
};
// The declarations of an array, or of the member "list" (an array, or an object of
// declarations); (0, 20000, "无法找到列表") without one. Stops at the first failure.
PlugListLoadResult ReloadPlgFromJSONList(const myproj::wrapper::SuperValue& doc);

// Closes the id with a "NONE" declaration carrying `changedlst`.
void PlgLoadCloseConfEx(std::string_view id, std::int8_t changedlst);

// Loads the declarations of a JSON file: an array, an object with "list", or one
// declaration; without change detection, up to the first failure.
ostrel::Error CheckReloadPlgFormFile(const std::string& file);

}  // namespace plg::plgbase
