// The table and record pages, index link lines and message lists.
#include "MyProj/PrjHttpUtils/html_table.h"

#include <algorithm>

#include "MyProj/PrjHttpUtils/html_escape.h"
#include "MyProj/PrjHttpUtils/httprec.h"
#include "goutils/gohttp/http.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/numconv.h"
#include "ostrel/strings.h"

namespace myproj::prjhttputils {

namespace {

constexpr std::string_view kPageHead =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n<head>\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\n"
    "<title></title>\n";

// Shared by both pages: a value is text unless it is a link cell, whose target must be
// http, https or relative.
constexpr std::string_view kCellScript = R"JS(function pexHref(h) {
  try {
    var u = new URL(String(h), document.baseURI);
    if (u.protocol === 'http:' || u.protocol === 'https:') return u.href;
  } catch (e) {}
  return '#';
}
function pexIsLink(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) && typeof v['$href'] === 'string';
}
function pexLink(v) {
  var a = document.createElement('a');
  a.href = pexHref(v['$href']);
  a.textContent = v['$text'] === undefined ? v['$href'] : String(v['$text']);
  return a;
}
function pexFill(td, v) {
  if (v === undefined || v === null) return;
  if (pexIsLink(v)) {
    td.appendChild(pexLink(v));
    return;
  }
  if (Array.isArray(v) && v.some(pexIsLink) &&
      v.every(function(x) { return pexIsLink(x) || typeof x === 'string'; })) {
    v.forEach(function(x) {
      td.appendChild(pexIsLink(x) ? pexLink(x) : document.createTextNode(x));
    });
    return;
  }
  td.textContent = typeof v === 'object' ? JSON.stringify(v) : String(v);
}
function pexTitle() {
  return conf_title.length > 2 ? JSON.parse(conf_title) : null;
}
)JS";

constexpr std::string_view kTableStyle =
    "<style type=\"text/css\">\n"
    "table{padding:0;margin:0;border-collapse:collapse;}\n"
    "td{border:1px solid #009999;padding:6px 6px 6px 12px;color:#4f6b72;text-align:left;}\n"
    "td.title{text-align:center;background:#f0f0f0;}\n";

constexpr std::string_view kTableScript = R"JS(window.onload = function() {
  var rows = JSON.parse(conf_rows);
  var title = pexTitle();
  var table = document.createElement('table');
  var keys = [];
  var head = document.createElement('tr');
  if (title) {
    for (var k in title) {
      keys.push(k);
      var td = document.createElement('td');
      td.className = 'title title-' + k;
      td.textContent = String(title[k]);
      head.appendChild(td);
    }
  } else if (rows.length > 0) {
    for (var k in rows[0]) {
      keys.push(k);
      var td = document.createElement('td');
      td.className = 'title';
      td.textContent = k;
      head.appendChild(td);
    }
  }
  if (keys.length > 0) table.appendChild(head);
  for (var i = 0; i < rows.length; i++) {
    var tr = document.createElement('tr');
    for (var j = 0; j < keys.length; j++) {
      var td = document.createElement('td');
      pexFill(td, rows[i][keys[j]]);
      tr.appendChild(td);
    }
    table.appendChild(tr);
  }
  document.getElementById('data').appendChild(table);
};
)JS";

constexpr std::string_view kRecordStyle =
    "<style type=\"text/css\">\n"
    "table{border-collapse:collapse;}\n"
    "td{border-bottom:1px solid #f0f0f0;padding:6px 6px 6px 12px;color:#4f6b72;"
    "text-align:left;}\n"
    "td.title{text-align:right;background:#f0f0f0;border-bottom:none;}\n";

constexpr std::string_view kRecordScript = R"JS(window.onload = function() {
  var rec = JSON.parse(conf_json);
  var title = pexTitle();
  var table = document.createElement('table');
  for (var k in rec) {
    var tr = document.createElement('tr');
    var cap = document.createElement('td');
    cap.className = 'title';
    cap.textContent = title && title[k] ? String(title[k]) : k;
    var td = document.createElement('td');
    pexFill(td, rec[k]);
    tr.appendChild(cap);
    tr.appendChild(td);
    table.appendChild(tr);
  }
  document.getElementById('data').appendChild(table);
};
)JS";

std::string Slot(std::string_view name, std::string_view text) {
  return "var " + std::string(name) + " = \"" + JSStringEscape(text) + "\";\n";
}

// Only the characters of CSS names and lengths, so a rule cannot leave its style element.
std::string CssSafe(std::string_view text, std::string_view extra) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || extra.find(c) != std::string_view::npos) {
      out += c;
    }
  }
  return out;
}

std::string Page(std::string_view style, std::string_view extra_css, std::string_view slots,
                 std::string_view script) {
  std::string page(kPageHead);
  page += style;
  page += extra_css;
  page += "</style>\n<script type=\"text/javascript\">\n";
  page += slots;
  page += kCellScript;
  page += script;
  page += "</script>\n</head>\n<body>\n<div id=\"data\"></div>\n</body>\n</html>\n";
  return page;
}

void WriteTablePage(ResponseWriter* w, std::string_view title, std::string_view rows,
                    std::string_view css) {
  if (!w) return;
  std::string slots = Slot("conf_title", title) + Slot("conf_rows", rows);
  (void)w->Write(Page(kTableStyle, css, slots, kTableScript));  // writer errors not reported
}

}  // namespace

SuperValue NewLinkCell(std::string_view href, std::string_view text) {
  SuperValue cell = myproj::wrapper::NewSVObjectCache(false);
  cell.SetKeyValues("$href", href, "$text", text);
  return cell;
}

void SetLinkCell(SuperValue& row, std::string_view key, std::string_view href,
                 std::string_view text) {
  SuperValue cell = row.ForceByName(key);
  cell.Reset();
  cell.SetKeyValues("$href", href, "$text", text);
}

void SetLinkListCell(SuperValue& row, std::string_view key,
                     const std::vector<std::pair<std::string, std::string>>& items) {
  SuperValue cell = row.ForceArrayByPath(key);
  for (const auto& [href, text] : items) {
    if (href.empty()) {
      cell.ArrayAppendValue(text);
    } else {
      cell.AppendObject().SetKeyValues("$href", href, "$text", text);
    }
  }
}

void JSON2Table(ResponseWriter* w, std::string_view title, std::string_view rows) {
  WriteTablePage(w, title, rows, "");
}

void JSON2TableEx(ResponseWriter* w, std::string_view title, std::string_view rows,
                  const SuperValue* columns) {
  if (title.size() <= 10) title = {};
  std::string css;
  if (columns && *columns) {
    for (std::int64_t i = 0; i < columns->Count(); ++i) {
      SuperValue col = columns->ValueByIndex(i);
      css += "td.title-" + CssSafe(col.StringByName("id", ""), "") + "{";
      if (col.Exists("width")) {
        std::string width = CssSafe(col.StringByName("width", ""), ".%");
        css += "max-width:" + width + ";min-width:" + width + ";";
      }
      css += "}\n";
    }
  }
  WriteTablePage(w, title, rows, css);
}

void JSON2TableRec(ResponseWriter* w, std::string_view title, std::string_view record) {
  if (!w) return;
  std::string slots = Slot("conf_title", title) + Slot("conf_json", record);
  (void)w->Write(Page(kRecordStyle, "", slots, kRecordScript));  // writer errors not reported
}

ostrel::Result<std::size_t> ResponseBodyHtml(ResponseWriter* w, std::string_view text) {
  if (!w) return {0, nullptr};
  return w->Write(text);
}

void AppendIndexBody(ostrel::BytesBuilder& b, std::string_view target, std::string_view caption) {
  b.Appendf("<div><a href=\"%s\">%s</a></div>", target, caption);
}

void ResponseCycleList(ResponseWriter* w, goutils::utils::SyncCycleList& ring,
                       std::string_view search, int n) {
  std::string text;
  int count = 0;
  ring.RangeDesc([&](const ostrel::Args& entry) {
    if (entry.empty()) return true;
    std::string line = ostrel::GetStrValue(entry.front(), "");
    if (line.empty()) return true;
    if (!search.empty() && line.find(search) == std::string::npos) return true;
    text += line;
    text += '\n';
    ++count;
    return n == 0 || count < n;
  });
  if (!w) return;
  // Entries hold peer texts: never let a browser read them as markup.
  w->Header().Set("Content-Type", "text/plain; charset=utf-8");
  w->Header().Set("X-Content-Type-Options", "nosniff");
  (void)ResponseBodyHtml(w, text);  // writer errors are not reported
}

void ResponseWarningList(ResponseWriter* w, goutils::utils::SyncCycleList& ring,
                         std::string_view search) {
  ResponseCycleList(w, ring, search, 0);
}

void HttpRec::ResponseSyncList(goutils::utils::SyncCycleList& ring, std::string_view search) {
  ResponseCycleList(RespW, ring, search, 0);
}

void HttpRec::ResponseSyncListN(goutils::utils::SyncCycleList& ring, std::string_view search,
                                int n) {
  ResponseCycleList(RespW, ring, search, n);
}

void HttpRec::ResponseSyncListNEx(goutils::utils::SyncCycleList& ring) {
  if (QryAsInt("clean", 0) == 1) (void)ring.Clear();  // the count removed is not needed
  if (std::int64_t max = QryAsInt("configmax", 0); max > 0) {
    // Clamped, so no value (4294967295 cast to 32 bits is -1, no bound) lifts the bound.
    ring.ConfigMaxSize(static_cast<std::int32_t>(std::min(max, kMaxSyncListSize)));
  }
  std::string search = QryAsStringEx("searchval", "", false);
  ResponseCycleList(RespW, ring, search, static_cast<int>(QryAsInt("n", 100)));
}

}  // namespace myproj::prjhttputils
