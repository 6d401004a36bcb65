// The Origin policy of the WebSocket server plug-ins: "allowed-origins" names the pages that
// may open a socket (others get 403); without it every Origin is admitted, with one warning.
#pragma once

#include <atomic>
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
  // without it, or with an empty list, opens the service again. Logs the warning under the
  // plug-in id when the policy becomes open.
  void Configure(const myproj::wrapper::SuperValue& conf, std::string_view plug_id);
  // Whether the upgrade request may connect: any request while open, else one whose Origin
  // (scheme://host[:port], any letter case) is listed.
  bool Allows(const goutils::gohttp::Request& r) const;
  // The listed origins, normalised; empty while open.
  std::vector<std::string> Origins() const;

 private:
  ostrel::AtomicSnapshot<const std::vector<std::string>> allowed_;
  std::atomic<bool> open_warned_{false};
};

// The Origin header as the connection's Origin URL: the header when it parses as a URL with a
// scheme and a host, else empty.
std::string WsOriginUrl(const goutils::gohttp::Request& r);

}  // namespace plg::plgnet
