// The process-wide network runtime on which every socket of the system runs: one I/O
// context driven by a few threads, made on first use and stopped by the program's close
// path. Callers reach the I/O context only from the .cpp files of the socket layers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/error.h"
#include "ostrel/executor.h"

namespace goutils::dnet {

// The number of I/O threads: max(2, min(cores, 4)), counting the cores this process may run on.
int NetRuntimeThreads();
// Stops the I/O context and joins its threads for good; sockets still open are abandoned.
// Called once by the close path; what uses the runtime later is queued and never run.
void ShutdownNetRuntime();

// Runs work that may block (plug-in callbacks) on ostrel::BlockingExecutor(), never on the
// calling thread and never waiting for room, so I/O threads may call it. When the executor
// is full the work waits in one bounded queue of the runtime and is handed over, in the order
// it came, as soon as there is room (retried on a timer, 5 ms doubling to 200 ms); a caller
// that keeps one job per connection so slows only that connection. Past 16384 waiting jobs,
// or once the executor has stopped, the work is dropped, counted and logged.
void PostBlockingWork(ostrel::Closure fn);
// Jobs PostBlockingWork dropped since the process started.
std::uint64_t DroppedBlockingWork();

// "host:port" split as the listen and dial addresses are written (":8081", "[::1]:80").
ostrel::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);
// "ip:port", with brackets around an IPv6 address.
std::string JoinHostPort(std::string_view host, int port);

}  // namespace goutils::dnet
