// The Origin policy of the WebSocket server plug-ins: any Origin may connect until
// "allowed-origins" restricts a service to the listed ones and its own ("*": any); a service
// that requires an Origin takes only an absolute URL or path; refusals get 403.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "MyProj/PrjHttpWs/ws_warn_limit.h"
#include "MyProj/wrapper/supervalue_fwd.h"
#include "ostrel/atomic_snapshot.h"

namespace goutils::gohttp {
struct Request;
}  // namespace goutils::gohttp

namespace plg::plgnet {

class WsOriginPolicy {
 public:
  // origin_required: a request whose Origin is missing or neither an absolute URL nor an
  // absolute path is refused.
  explicit WsOriginPolicy(bool origin_required = false) : origin_required_(origin_required) {}

  // Reads "allowed-origins" (an array of texts or a comma-separated text); a configuration
  // without it, or with an empty list, restricts nothing.
  void Configure(const myproj::wrapper::SuperValue& conf);
  // Whether the upgrade request may connect (myproj::prjhttpws::WsOriginAllowed): with a list,
  // an Origin (scheme://host[:port], any letter case) must be the request's own host or a
  // listed one; a request without one comes from no browser.
  bool Allows(const goutils::gohttp::Request& r) const;
  // Allows, with a refusal told to `warn` (the Origin refused, at most one line a second).
  bool Admit(const goutils::gohttp::Request& r,
             const std::function<void(const std::string&)>& warn);
  // The listed origins, normalised.
  std::vector<std::string> Origins() const;

 private:
  const bool origin_required_;
  myproj::prjhttpws::WsWarnLimit refusals_;
  ostrel::AtomicSnapshot<const std::vector<std::string>> allowed_{
      std::make_shared<const std::vector<std::string>>()};
};

// The Origin header as the connection's Origin URL: the header when it parses as a URL with a
// scheme and a host, else empty.
std::string WsOriginUrl(const goutils::gohttp::Request& r);

}  // namespace plg::plgnet
