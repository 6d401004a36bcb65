// Declarations of the plug-in maker made from a template, a row and process variables; every
// inserted value is escaped, so rows and variables add values, never keys, and no inserted
// value is read as a placeholder.
#include <map>

#include "goutils/utils/factory_vars.h"
#include "ostrel/numconv.h"
#include "ostrel/strings.h"
#include "plg/plgutils/plug_maker_plg.h"

namespace plg::plgutils {
namespace {

struct FieldText {
  std::string escaped;  // the value's text escaped for a JSON string
  std::string json;     // the value as a JSON value ("{}" for empty text)
};

// A quote at `pos` that is not itself escaped by a backslash.
bool BareQuoteAt(std::string_view s, std::size_t pos) {
  if (pos >= s.size() || s[pos] != '"') return false;
  std::size_t slashes = 0;
  while (pos > slashes && s[pos - slashes - 1] == '\\')
    slashes++;
  return slashes % 2 == 0;
}

}  // namespace

std::string ExpandTemplate(std::string_view templ, const myproj::wrapper::SuperValue& row,
                           int templ_parse_ver) {
  constexpr std::string_view kObject = ".object";
  std::map<std::string, FieldText, std::less<>> fields;
  if (row) {
    row.Range([&](std::string_view key, myproj::wrapper::SuperValue& v) {
      const std::string text = v.String();
      fields.try_emplace(std::string(key),
                         FieldText{ostrel::EscapeJsonStrSimple(text),
                                   text.empty() ? "{}" : v.AsJSONStringEx(false, false)});
      return true;
    });
  }
  // One pass over the template: row values and process variables are put in where the
  // template names them, and nothing inserted is ever scanned again, so a row holding
  // "$$name$$" stays that text.
  bool vars_done = false;  // an empty name "$$$$" ends the variables
  std::string out;
  std::size_t i = 0;
  while (i < templ.size()) {
    const std::string_view rest = templ.substr(i);
    if (templ_parse_ver > 0 && rest[0] == '[') {
      const std::size_t end = rest.find(']');
      if (end != std::string_view::npos) {
        auto it = fields.find(rest.substr(1, end - 1));
        if (it != fields.end()) {
          out += it->second.escaped;
          i += end + 1;
          continue;
        }
      }
    }
    if (templ_parse_ver <= 0 && rest.starts_with("\"$$[") && BareQuoteAt(templ, i)) {
      const std::size_t end = rest.find("]$$\"", 4);
      if (end != std::string_view::npos) {
        auto it = fields.find(rest.substr(4, end - 4));
        if (it != fields.end()) {
          out += it->second.json;
          i += end + 4;
          continue;
        }
      }
    }
    if (rest.starts_with("$$")) {
      const std::size_t end = rest.find("$$", 2);
      if (end == std::string_view::npos) {
        out += rest;
        break;
      }
      const std::string_view name = rest.substr(2, end - 2);
      if (templ_parse_ver <= 0) {
        if (auto it = fields.find(name); it != fields.end()) {
          out += it->second.escaped;
          i += end + 2;
          continue;
        }
      }
      if (name.empty()) vars_done = true;
      if (!vars_done) {
        const bool object_form = name.size() > kObject.size() && name.ends_with(kObject);
        const std::string var(object_form ? name.substr(0, name.size() - kObject.size()) : name);
        auto [found, value] = goutils::utils::InvokeFactoryVarFunc(ostrel::Value(var));
        if (found && !object_form) {
          out += ostrel::EscapeJsonStrSimple(ostrel::GetStrValue(value, ""));
          i += end + 2;
          continue;
        }
        // The object form stands between bare quotes, which it replaces.
        if (found && !out.empty() && out.back() == '"' && BareQuoteAt(templ, i - 1) &&
            BareQuoteAt(templ, i + end + 2)) {
          out.pop_back();
          out += ostrel::GetStrValue(value, "");
          i += end + 3;
          continue;
        }
      }
      // Not a field nor a variable: the pair stays and the scan goes on after it.
      out += rest.substr(0, end + 2);
      i += end + 2;
      continue;
    }
    out += templ[i++];
  }
  return out;
}

}  // namespace plg::plgutils
