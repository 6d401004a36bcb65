// Dialling over Asio with the socket guarded against a silent path before its connect, so a
// SYN nobody answers ends the attempt as a write nobody acknowledges ends a link.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>

namespace goutils::dnet {

// Connects `s` to the first of `endpoints` that takes it, trying them in order as
// asio::async_connect does, each attempt on a socket opened anew and given GuardSilentPath
// first: an endpoint that drops the SYN fails after kSilentPathUnanswered rather than the
// system's two minutes of SYN retries. A `limit` (zero: none) bounds the whole: `s` is closed
// then and the dial fails as timed out. `done` runs on the socket's executor with the last
// attempt's error (operation_aborted once `s` was closed by its owner meanwhile); `s` must
// outlive it.
void AsyncConnectGuarded(boost::asio::ip::tcp::socket& s,
                         const boost::asio::ip::tcp::resolver::results_type& endpoints,
                         std::function<void(const boost::system::error_code&)> done,
                         std::chrono::steady_clock::duration limit = {});

}  // namespace goutils::dnet
