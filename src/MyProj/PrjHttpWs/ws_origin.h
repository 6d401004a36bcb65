// Which pages may open a socket on a WebSocket service: a request must name its Origin, and
// that Origin must be the service's own (the request's Host) or one the owner listed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace goutils::gohttp {
struct Request;
}  // namespace goutils::gohttp

namespace myproj::prjhttpws {

// Lower case, without blanks around it and without a trailing "/": the form in which listed
// and sent origins are compared.
std::string NormalWsOrigin(std::string_view origin);

// True when the upgrade request carries an Origin header that is either http:// or https://
// followed by the request's own Host, or one of `listed` (in the normal form).
bool WsOriginAllowed(const goutils::gohttp::Request& r, const std::vector<std::string>& listed);

}  // namespace myproj::prjhttpws
