// Delimited text tables read into lists of records: files with "#column-spliter=" and
// "#head-after" directives, and texts split at given line and field separators.
#include <string>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/escape.h"
#include "goutils/utils/files.h"
#include "goutils/utils/strnum.h"
#include "ostrel/strings.h"
#include "ostrel/unicode.h"

namespace myproj::wrapper {
namespace {

// The text cut at the separator into at most max_fields parts (all when max_fields < 0), the
// last keeping the rest; an empty separator cuts after each UTF-8 character.
std::vector<std::string_view> SplitFields(std::string_view s, std::string_view sep,
                                          std::int64_t max_fields) {
  std::vector<std::string_view> out;
  while (max_fields < 0 || static_cast<std::int64_t>(out.size()) + 1 < max_fields) {
    std::size_t at;
    std::size_t skip;
    if (sep.empty()) {
      if (s.empty()) break;
      at = ostrel::DecodeRune(s).width;
      skip = 0;
    } else {
      at = s.find(sep);
      skip = sep.size();
    }
    if (at == std::string_view::npos || (sep.empty() && at == s.size())) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + skip);
  }
  if (!sep.empty() || !s.empty()) out.push_back(s);
  return out;
}

// Appends one record: each field trimmed, as a String under its header name or its position.
void AppendRecord(SuperValue& list, const std::vector<std::string_view>& fields,
                  const std::vector<std::string>& header) {
  SuperValue rec = list.AppendObject();
  for (std::size_t j = 0; j < fields.size(); j++) {
    std::string key = j < header.size() ? header[j] : std::to_string(j);
    rec.SetKeyValue(key, ostrel::Trim(fields[j]));
  }
}

}  // namespace

std::int64_t TextReader2SVArray(ostrel::Reader& reader, SuperValue& list) {
  std::string sep = ",";
  std::vector<std::string> header;
  bool header_next = false;
  std::int64_t records = 0;
  // The table is what was read: a read error ends it early and is not reported.
  (void)goutils::utils::ReadPerLineEx(reader, [&](std::int64_t, std::string_view raw) {
    std::string_view line = ostrel::Trim(raw);
    if (line.empty()) return true;
    if (line[0] == '#') {
      // The directive is what follows the line's first byte, so an indented "#" line has a
      // name beginning with "#" and is a comment.
      auto [name, value] = ostrel::Split2Str(ostrel::Trim(raw.substr(1)), "=");
      if (name == "column-spliter") {
        sep = goutils::utils::UnEscapeStr4Line(ostrel::Trim(value));
      } else if (name == "head-after") {
        header_next = goutils::utils::TryStrToBool(value, true);
      }
      return true;
    }
    bool split_all = header.empty() || header_next;
    std::vector<std::string_view> fields =
        SplitFields(line, sep, split_all ? -1 : static_cast<std::int64_t>(header.size()));
    if (header_next) {
      header.assign(fields.begin(), fields.end());
      header_next = false;
      return true;
    }
    AppendRecord(list, fields, header);
    records++;
    return true;
  });
  return records;
}

std::int64_t TextData2SVArray(std::string_view text, SuperValue& list, std::string_view line_sep,
                              std::string_view field_sep, bool header) {
  std::vector<std::string> names;
  std::int64_t records = 0;
  bool first = true;
  for (std::string_view line : SplitFields(text, line_sep, -1)) {
    std::vector<std::string_view> fields = SplitFields(line, field_sep, -1);
    if (header && first) {
      names.assign(fields.begin(), fields.end());
    } else {
      AppendRecord(list, fields, names);
      records++;
    }
    first = false;
  }
  return records;
}

}  // namespace myproj::wrapper
