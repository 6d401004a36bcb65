// Replies on a bare response writer and the request helpers.
#include "MyProj/PrjHttpUtils/replies.h"

#include "ostrel/strings.h"

namespace myproj::prjhttputils {

void ResponseAsJSONBuf(ResponseWriter* w, std::string_view bytes) {
  if (!w) return;
  w->Header().Set("Content-Type", "application/json");
  (void)w->Write(bytes);  // writer errors are not reported
}

void ResponseAsJSON(ResponseWriter* w, const SuperValue& doc, bool indent) {
  if (!w) return;
  ResponseAsJSONBuf(w, doc.AsJSONBytesEx(false, indent).view());
}

void ResponseJSON2(ResponseWriter* w, const SuperValue& doc) {
  if (!w) return;
  ResponseAsJSONBuf(w, doc.AsJSONBytes(true).view());
}

void AllowCrossAccessSet(ResponseWriter* w) {
  if (!w) return;
  auto& h = w->Header();
  h.Set("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept");
  h.Set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE");
  h.Set("Access-Control-Allow-Origin", "*");
  // The console's own name, without the standard final "s": beside "Allow-Origin: *" neither
  // grants credentials, and this one never could, whatever origin were allowed.
  h.Set("Access-Control-Allow-Credential", "true");
}

std::string GetHttpClientAddr(const Request& r) {
  std::string forwarded = r.header.Get("X-Forwarded-For");
  std::string_view first = ostrel::Trim(ostrel::Split2Str(forwarded, ",").first);
  if (!first.empty()) return std::string(first);
  std::string real = r.header.Get("X-Real-Ip");
  std::string_view trimmed = ostrel::Trim(real);
  if (!trimmed.empty()) return std::string(trimmed);
  return r.remote_addr;
}

std::string GetRequestHeader(const Header& header, std::string_view line_end) {
  std::string out;
  for (const auto& [name, values] : header.Fields()) {
    out += name;
    out += ":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ' ';
      out += values[i];
    }
    out += ']';
    out += line_end;
  }
  return out;
}

}  // namespace myproj::prjhttputils
