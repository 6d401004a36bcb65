// Which pages may open a socket on a WebSocket service. A request without an Origin comes
// from no browser (a rover, a script), for which cross-site checks mean nothing; a browser's
// Origin must be the service's own (the request's Host) or one the owner listed, or the
// owner listed "*".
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

// "scheme://host…" without blanks: an Origin that is a URL.
bool WsOriginIsUrl(std::string_view origin);

// Whether the upgrade request may connect: without an Origin header unless
// `origin_required`; with one that is http:// or https:// followed by the request's own Host,
// or one of `listed` (in the normal form); with any when `listed` holds "*" (one that parses
// as an absolute URL or path when `origin_required`).
bool WsOriginAllowed(const goutils::gohttp::Request& r, const std::vector<std::string>& listed,
                     bool origin_required);

// The warning for a refused request: the Origin it sent (its first 128 bytes) and its peer.
std::string WsOriginRefusalText(const goutils::gohttp::Request& r);

}  // namespace myproj::prjhttpws
