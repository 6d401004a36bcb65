// The process-wide network runtime on which every socket of the system runs: one I/O
// context driven by a few threads, made on first use and stopped by the program's close
// path. Callers reach the I/O context only from the .cpp files of the socket layers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ostrel/error.h"

namespace goutils::dnet {

// The number of I/O threads: max(2, min(cores, 4)).
int NetRuntimeThreads();
// Stops the I/O context and joins its threads; sockets still open are abandoned. Called once
// by the close path; a later use of the runtime starts it again.
void ShutdownNetRuntime();

// Runs work that may block (handlers, receive callbacks) off the I/O threads.
void PostBlockingWork(std::function<void()> fn);

// "host:port" split as the listen and dial addresses are written (":8081", "[::1]:80").
ostrel::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);
// "ip:port", with brackets around an IPv6 address.
std::string JoinHostPort(std::string_view host, int port);

}  // namespace goutils::dnet
