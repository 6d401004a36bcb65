// The Origin rule of the WebSocket services.
#include "MyProj/PrjHttpWs/ws_origin.h"

#include <algorithm>
#include <cctype>

#include "goutils/gohttp/http.h"
#include "ostrel/format.h"
#include "ostrel/strings.h"

namespace myproj::prjhttpws {

bool WsOriginIsUrl(std::string_view origin) {
  const std::size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0 || scheme + 3 >= origin.size()) return false;
  if (origin.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  return std::all_of(
      origin.begin(), origin.begin() + static_cast<std::ptrdiff_t>(scheme),
      [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool WsOriginIsAbsolute(std::string_view origin) {
  if (origin.empty()) return false;
  if (std::any_of(origin.begin(), origin.end(),
                  [](unsigned char c) { return c <= ' ' || c == 0x7f; })) {
    return false;
  }
  if (origin.front() == '/') return true;
  const std::size_t colon = origin.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(origin.front())))
    return false;
  return std::all_of(
      origin.begin(), origin.begin() + static_cast<std::ptrdiff_t>(colon),
      [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

std::string NormalWsOrigin(std::string_view origin) {
  std::string s(ostrel::Trim(origin));
  while (!s.empty() && s.back() == '/')
    s.pop_back();
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool WsOriginAllowed(const goutils::gohttp::Request& r, const std::vector<std::string>& listed,
                     bool origin_required) {
  const std::string sent = r.header.Get("Origin");
  if (origin_required && !WsOriginIsAbsolute(sent)) return false;
  // No browser sends an empty Origin.
  if (sent.empty() || listed.empty()) return true;
  if (std::find(listed.begin(), listed.end(), "*") != listed.end()) return true;
  const std::string origin = NormalWsOrigin(sent);
  const std::string host = NormalWsOrigin(r.host);
  if (!host.empty() && (origin == "http://" + host || origin == "https://" + host)) return true;
  return std::find(listed.begin(), listed.end(), origin) != listed.end();
}

std::string WsOriginRefusalText(const goutils::gohttp::Request& r) {
  std::string origin = r.header.Get("Origin");
  if (origin.size() > 128) {
    origin.resize(128);
    origin += "...";
  }
  return ostrel::Sprintf("拒绝WebSocket连接, Origin:%q, from:%s", origin, r.remote_addr);
}

}  // namespace myproj::prjhttpws
