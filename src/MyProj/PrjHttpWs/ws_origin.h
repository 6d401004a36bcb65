// Which pages may open a socket on a WebSocket service. The services carry no credentials,
// so any Origin may connect unless the owner lists origins: then only those and the
// service's own (the request's Host), or any with "*". A request without an Origin comes from
// no browser (a rover, a script): no list refuses it. The topic service needs an Origin that
// is an absolute URL or an absolute path.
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

// "scheme:…" or "/…", without blanks or control characters: an absolute URL or path.
bool WsOriginIsAbsolute(std::string_view origin);

// Whether the upgrade request may connect. With `origin_required` its Origin must be an
// absolute URL or path. Then, with nothing listed or "*" listed, any may; otherwise one
// without an Origin, or whose Origin is http:// or https:// followed by the request's own
// Host, or one of `listed` (in the normal form).
bool WsOriginAllowed(const goutils::gohttp::Request& r, const std::vector<std::string>& listed,
                     bool origin_required);

// The warning for a refused request: the Origin it sent (its first 128 bytes) and its peer.
std::string WsOriginRefusalText(const goutils::gohttp::Request& r);

}  // namespace myproj::prjhttpws
