// The Origin policy of the WebSocket server plug-ins: a page of the service's own origin may
// open a socket, and "allowed-origins" names the others that may; everything else, and a
// request without an Origin, gets 403.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "MyProj/wrapper/supervalue_fwd.h"
#include "ostrel/atomic_snapshot.h"

namespace goutils::gohttp {
struct Request;
}  // namespace goutils::gohttp

namespace plg::plgnet {

class WsOriginPolicy {
 public:
  // Reads "allowed-origins" (an array of texts or a comma-separated text); a configuration
  // without it, or with an empty list, leaves only the service's own origin.
  void Configure(const myproj::wrapper::SuperValue& conf);
  // Whether the upgrade request may connect: its Origin (scheme://host[:port], any letter
  // case) is the request's own host or a listed one.
  bool Allows(const goutils::gohttp::Request& r) const;
  // The listed origins, normalised.
  std::vector<std::string> Origins() const;

 private:
  ostrel::AtomicSnapshot<const std::vector<std::string>> allowed_{
      std::make_shared<const std::vector<std::string>>()};
};

// The Origin header as the connection's Origin URL: the header when it parses as a URL with a
// scheme and a host, else empty.
std::string WsOriginUrl(const goutils::gohttp::Request& r);

}  // namespace plg::plgnet
