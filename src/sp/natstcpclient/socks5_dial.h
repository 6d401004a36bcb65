// A SOCKS5 dialer without authentication on the network runtime: connects to the proxy and
// asks it to connect on to the target. Included only by .cpp files: it brings in Asio.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "ostrel/error.h"

namespace sp::natstcpclient {

// Dials `target` ("host:port"; names are resolved by the proxy) through the proxy at
// `proxy` on `socket`, which must be closed; `socket` and `resolver` (which looks the proxy
// up) stay alive until `done` runs. Cancelling the resolver and closing the socket cancel the
// dial. `done` runs on the socket's executor with null on success.
void AsyncSocks5Dial(boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp::resolver& resolver,
                     std::string proxy, std::string target,
                     std::function<void(ostrel::Error)> done);

}  // namespace sp::natstcpclient
