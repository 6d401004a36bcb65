// Status pages in HTML: table and record pages whose script builds the table from JSON
// texts, link lines of index pages, and message lists of a message ring, newest first.
// Values are shown as text; only link cells made by NewLinkCell (alone, or in a list of texts
// and link cells) become links.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/http.h"
#include "ostrel/bytes_builder.h"

namespace goutils::utils {
class SyncCycleList;
}

namespace myproj::prjhttputils {

using goutils::gohttp::ResponseWriter;
using myproj::wrapper::SuperValue;

// A table cell that the pages show as a link: {"$href": href, "$text": text}. Only http,
// https and relative targets are followed.
SuperValue NewLinkCell(std::string_view href, std::string_view text);
// Sets the link cell under the key of a row.
void SetLinkCell(SuperValue& row, std::string_view key, std::string_view href,
                 std::string_view text);

// Sets a cell of texts and links shown one after another: each item is {href, text}, an
// empty href giving plain text ([text or link cell, ...]).
void SetLinkListCell(SuperValue& row, std::string_view key,
                     const std::vector<std::pair<std::string, std::string>>& items);

// title: empty or a JSON object of captions by key; rows: a JSON array of row objects.
void JSON2Table(ResponseWriter* w, std::string_view title, std::string_view rows);
// Adds one style rule per column ({"id":..., "width":...}); a title of 10 bytes or fewer is
// dropped. `columns` may be null.
void JSON2TableEx(ResponseWriter* w, std::string_view title, std::string_view rows,
                  const SuperValue* columns);
// record: a JSON object shown as caption and value rows.
void JSON2TableRec(ResponseWriter* w, std::string_view title, std::string_view record);

// Writes the text as it is; the server labels it by its first bytes.
ostrel::Result<std::size_t> ResponseBodyHtml(ResponseWriter* w, std::string_view text);
// Appends "<div><a href=\"target\">caption</a></div>" with both as given: menus pass their
// own texts ("status?type=1&n=100" is a link as browsers take it), never a peer's.
void AppendIndexBody(ostrel::BytesBuilder& b, std::string_view target, std::string_view caption);

// The largest message-list size a "configmax" query may set.
inline constexpr std::int64_t kMaxSyncListSize = 65536;

// The ring's entries holding the search text, newest first, one per line, as plain text;
// n > 0 stops after n lines (a negative n gives at most one).
void ResponseCycleList(ResponseWriter* w, goutils::utils::SyncCycleList& ring,
                       std::string_view search, int n);
void ResponseWarningList(ResponseWriter* w, goutils::utils::SyncCycleList& ring,
                         std::string_view search);

}  // namespace myproj::prjhttputils
