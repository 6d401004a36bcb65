// The network runtime's I/O context and address helpers for the .cpp files of the socket
// layers; it brings in Asio, so no public header includes it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "goutils/dnet/net_runtime.h"

namespace goutils::dnet {

boost::asio::io_context& IoContext();

// The endpoint to listen on: an empty host is every IPv4 address for "tcp4" and "tcp";
// names are resolved ("tcp4" keeps IPv4 answers only).
ostrel::Result<boost::asio::ip::tcp::endpoint> ResolveListenAddr(std::string_view network,
                                                                 std::string_view addr);
// "ip:port" of an endpoint.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);
// Failures of accept that a wait may mend (out of descriptors, buffers or memory): the
// listener itself is sound, so an accept loop backs off instead of listening again.
bool IsResourceShortage(const boost::system::error_code& ec);
// The error text of an Asio error code, in the lower case of the system's messages.
std::string AsioErrorText(const boost::system::error_code& ec);

}  // namespace goutils::dnet
