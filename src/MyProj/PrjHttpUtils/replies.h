// Replies on a bare response writer (JSON bodies, the cross-origin header set) and request
// helpers: the client address for display and a text dump of the request header.
#pragma once

#include <string>
#include <string_view>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/http.h"
#include "goutils/utils/json_builder.h"

namespace myproj::prjhttputils {

using goutils::gohttp::Header;
using goutils::gohttp::Request;
using goutils::gohttp::ResponseWriter;
using myproj::wrapper::SuperValue;

// Each does nothing without a writer.
void ResponseAsJSONBuf(ResponseWriter* w, std::string_view bytes);
// Non-ASCII kept, indented when asked.
void ResponseAsJSON(ResponseWriter* w, const SuperValue& doc, bool indent);
// Compact, non-ASCII escaped.
void ResponseJSON2(ResponseWriter* w, const SuperValue& doc);
// One object built from key/value pairs.
template <class... P>
void ResponseJSONValues(ResponseWriter* w, const P&... pairs) {
  if (!w) return;
  goutils::utils::JSONBuilder b;
  b.AddObject(pairs...);
  ResponseAsJSONBuf(w, b.String());
}
void AllowCrossAccessSet(ResponseWriter* w);

// The first X-Forwarded-For address, else X-Real-Ip, else the peer address; for display
// and logging only.
std::string GetHttpClientAddr(const Request& r);
// "Name:[v1 v2]" and the line end for each field.
std::string GetRequestHeader(const Header& header, std::string_view line_end);
inline std::string GetRequestHeaderAsString(const Header& header) {
  return GetRequestHeader(header, "\r\n");
}

}  // namespace myproj::prjhttputils
