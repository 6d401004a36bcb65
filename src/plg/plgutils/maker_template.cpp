// Declarations of the plug-in maker made from a template, a row and process variables; every
// inserted value is escaped, so rows and variables add values, never keys, and no inserted
// value is read as a placeholder. Row values go into SQL fields by the SQL rule of their data
// source; SQL fields keep their variables for the made plug-in.
#include <map>

#include "goutils/db-utils/datasource.h"
#include "goutils/db-utils/sql_vars.h"
#include "goutils/utils/factory_vars.h"
#include "ostrel/format.h"
#include "ostrel/numconv.h"
#include "ostrel/strings.h"
#include "plg/plgbase/decl_text_map.h"
#include "plg/plgutils/plug_maker_plg.h"

namespace plg::plgutils {
namespace {

// Bounds of the variables put into a template when it is configured.
constexpr int kMaxTemplateVarReplacements = 64;
constexpr std::size_t kMaxTemplateSize = 1 << 20;

struct FieldText {
  std::string text;  // the value as text
  std::string json;  // the value as a JSON value ("{}" for empty text)
};

ostrel::Error SqlRowValueRefused(std::string_view field) {
  return ostrel::Errorf(
      "field %s goes into SQL text outside quotes, where a row value may only be %s", field,
      goutils::dbutils::kSQLBareForms);
}

// A quote at `pos` that is not itself escaped by a backslash.
bool BareQuoteAt(std::string_view s, std::size_t pos) {
  if (pos >= s.size() || s[pos] != '"') return false;
  std::size_t slashes = 0;
  while (pos > slashes && s[pos - slashes - 1] == '\\')
    slashes++;
  return slashes % 2 == 0;
}

}  // namespace

std::optional<std::string> FieldWithVarMarker(const myproj::wrapper::SuperValue& row) {
  std::optional<std::string> field;
  row.Range([&](std::string_view key, myproj::wrapper::SuperValue& v) {
    if (v.String().find("$$") != std::string::npos) field = std::string(key);
    return !field;
  });
  return field;
}

std::string ExpandTemplateVars(std::string_view templ) {
  std::string out(templ);
  int skip = 0;
  for (int replaced = 0; replaced < kMaxTemplateVarReplacements;) {
    const plgbase::DeclTextMap sql(out);
    const auto at = plgbase::NthPlaceholderOutsideSql(out, sql, skip);
    if (!at) break;
    auto [found, value] = goutils::utils::InvokeFactoryVarFunc(ostrel::Value(at->name));
    std::string next;
    if (found) {
      const std::string text = ostrel::GetStrValue(value, "");
      next = plgbase::ReplaceOutsideSql(out, sql, "$$" + at->name + "$$",
                                        [&](std::size_t) { return text; });
    }
    if (!found || next == out) {
      skip++;
      continue;
    }
    if (next.size() > kMaxTemplateSize) break;
    out = std::move(next);
    replaced++;
  }
  return out;
}

ostrel::Result<std::string> ExpandTemplate(std::string_view templ,
                                           const myproj::wrapper::SuperValue& row,
                                           int templ_parse_ver) {
  constexpr std::string_view kObject = ".object";
  std::map<std::string, FieldText, std::less<>> fields;
  if (row) {
    row.Range([&](std::string_view key, myproj::wrapper::SuperValue& v) {
      std::string text = v.String();
      std::string json = text.empty() ? "{}" : v.AsJSONStringEx(false, false);
      fields.try_emplace(std::string(key), FieldText{std::move(text), std::move(json)});
      return true;
    });
  }
  // One pass over the template: row values and process variables are put in where the
  // template names them, and nothing inserted is ever scanned again, so a row holding
  // "$$name$$" stays that text. Variables in SQL fields keep their marks.
  const plgbase::DeclTextMap sql(templ);
  const std::vector<std::size_t> sql_begins = sql.SqlFieldBegins();
  std::size_t next_sql = 0;
  std::map<std::size_t, std::size_t> sql_out_begin;  // where each SQL field begins in `out`
  bool vars_done = false;                            // an empty name "$$$$" ends the variables
  std::string out;
  std::size_t i = 0;
  // A text escaped for the string it stands in, also inside a template held as a string.
  auto escaped = [&](std::string_view text) {
    return plgbase::EscapeJsonLevels(text, sql.TextLevel(i));
  };
  // The dialect of the data source written beside an SQL field ("main" when none), with the
  // row's values in its name as they will be in the declaration made.
  auto dialect_of = [&](const plgbase::DeclTextMap::SqlField& f) -> std::string {
    if (!f.datasource) return goutils::dbutils::GetDatasourceDBType("main");
    const auto [from, to] = *f.datasource;
    const int level = sql.TextLevel(from);
    // Its text holds no SQL field, so this goes one level deep only.
    auto [name, err] = ExpandTemplate(
        plgbase::DecodeJsonLevels(templ.substr(from, to - from), level - 1), row, templ_parse_ver);
    return err ? "" : goutils::dbutils::GetDatasourceDBType(plgbase::DecodeJsonLevels(name, 1));
  };
  // The row value `text` for the `len` bytes at `i` of an SQL field, by the SQL rule of its
  // data source where it stands in the SQL made so far; none in a comment, where the
  // placeholder stays. `as_given` is what goes in elsewhere.
  auto sql_value = [&](std::string_view field, const std::string& text, const std::string& as_given,
                       std::size_t len) -> ostrel::Result<std::optional<std::string>> {
    const plgbase::DeclTextMap::SqlField* f = sql.SqlFieldAt(i);
    auto begin = f ? sql_out_begin.find(f->begin) : sql_out_begin.end();
    if (!f || !f->text || begin == sql_out_begin.end() || i + len > f->end) {
      // An object or array read as SQL, or a placeholder across its edge: only a value that
      // needs no quotes, as written.
      const bool dashes = !out.empty() && out.back() == '-' && ostrel::Trim(text).starts_with('-');
      if (text.find('\'') == std::string::npos && !dashes &&
          goutils::dbutils::IsSQLBareValue(text, "")) {
        return {as_given, nullptr};
      }
      return {std::nullopt, SqlRowValueRefused(field)};
    }
    const int level = sql.TextLevel(i);
    const std::string before =
        plgbase::DecodeJsonLevels(std::string_view(out).substr(begin->second), level);
    const std::string dialect = dialect_of(*f);
    const goutils::dbutils::SQLSpot spot = goutils::dbutils::SQLSpotAfter(before, dialect);
    if (spot == goutils::dbutils::SQLSpot::kLineComment ||
        spot == goutils::dbutils::SQLSpot::kBlockComment) {
      return {std::nullopt, nullptr};
    }
    auto value = goutils::dbutils::SQLValueAt(spot, before, text, dialect);
    if (!value) return {std::nullopt, SqlRowValueRefused(field)};
    return {plgbase::EscapeJsonLevels(*value, level), nullptr};
  };
  // Puts the row value for the `len` bytes at `i` in and moves past them; in an SQL field by
  // the SQL rule.
  auto put_field = [&](const std::pair<const std::string, FieldText>& field,
                       const std::string& value, std::size_t len) -> ostrel::Error {
    if (!sql.Overlaps(i, len)) {
      out += value;
    } else {
      auto [text, err] = sql_value(field.first, field.second.text, value, len);
      if (err) return err;
      out += text ? *text : std::string(templ.substr(i, len));
    }
    i += len;
    return nullptr;
  };
  while (i < templ.size()) {
    for (; next_sql < sql_begins.size() && sql_begins[next_sql] <= i; next_sql++) {
      if (sql_begins[next_sql] == i) sql_out_begin[i] = out.size();
    }
    const std::string_view rest = templ.substr(i);
    if (templ_parse_ver > 0 && rest[0] == '[') {
      const std::size_t end = rest.find(']');
      if (end != std::string_view::npos) {
        auto it = fields.find(rest.substr(1, end - 1));
        if (it != fields.end()) {
          if (auto err = put_field(*it, escaped(it->second.text), end + 1)) return {"", err};
          continue;
        }
      }
    }
    if (templ_parse_ver <= 0 && rest.starts_with("\"$$[") && BareQuoteAt(templ, i)) {
      const std::size_t end = rest.find("]$$\"", 4);
      if (end != std::string_view::npos) {
        auto it = fields.find(rest.substr(4, end - 4));
        if (it != fields.end()) {
          if (auto err = put_field(*it, it->second.json, end + 4)) return {"", err};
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
          if (auto err = put_field(*it, escaped(it->second.text), end + 2)) return {"", err};
          continue;
        }
      }
      const bool in_sql = sql.Overlaps(i, end + 2);
      if (name.empty() && !in_sql) vars_done = true;
      if (!vars_done && !in_sql) {
        const bool object_form = name.size() > kObject.size() && name.ends_with(kObject);
        const std::string var(object_form ? name.substr(0, name.size() - kObject.size()) : name);
        auto [found, value] = goutils::utils::InvokeFactoryVarFunc(ostrel::Value(var));
        if (found && !object_form) {
          out += escaped(ostrel::GetStrValue(value, ""));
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
      // Not a field nor a variable, or in an SQL field: the pair stays and the scan goes on
      // after it.
      out += rest.substr(0, end + 2);
      i += end + 2;
      continue;
    }
    out += templ[i++];
  }
  return {std::move(out), nullptr};
}

}  // namespace plg::plgutils
