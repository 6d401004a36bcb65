// The Origin rule of the WebSocket services.
#include "MyProj/PrjHttpWs/ws_origin.h"

#include <algorithm>
#include <cctype>

#include "goutils/gohttp/http.h"
#include "ostrel/strings.h"

namespace myproj::prjhttpws {

std::string NormalWsOrigin(std::string_view origin) {
  std::string s(ostrel::Trim(origin));
  while (!s.empty() && s.back() == '/')
    s.pop_back();
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool WsOriginAllowed(const goutils::gohttp::Request& r, const std::vector<std::string>& listed) {
  const std::string origin = NormalWsOrigin(r.header.Get("Origin"));
  if (origin.empty()) return false;
  const std::string host = NormalWsOrigin(r.host);
  if (!host.empty() && (origin == "http://" + host || origin == "https://" + host)) return true;
  return std::find(listed.begin(), listed.end(), origin) != listed.end();
}

}  // namespace myproj::prjhttpws
