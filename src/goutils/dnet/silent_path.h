// How every link the host dials finds a path that went silent (no FIN, no reset, every packet
// dropped): the kernel's keep-alive probes and a time-out on unacknowledged data.
#pragma once

#include <chrono>

#include "ostrel/error.h"

namespace goutils::dnet {

// A link that received nothing this long is probed (SO_KEEPALIVE, TCP_KEEPIDLE), then once a
// second (TCP_KEEPINTVL); a peer whose kernel answers the probes keeps the link however long
// its process stalls.
inline constexpr std::chrono::seconds kSilentPathIdle{5};
inline constexpr std::chrono::seconds kSilentPathProbeGap{1};
// Probes unanswered before the link is given up where the time-out below is not honoured.
inline constexpr int kSilentPathProbes = 3;
// The link is given up once bytes it wrote (data, a keep-alive probe, a SYN) stay
// unacknowledged this long (TCP_USER_TIMEOUT), or once the peer's window stays closed this long
// (the kernel counts a closed window against the same time-out). An idle link is given up at
// most 8 s after the path went silent, one that wrote into the silence 7 s after that write:
// within 15 s either way.
inline constexpr std::chrono::seconds kSilentPathUnacked{7};

// Sets the options above on a TCP socket, connected or not yet (before the connect they also
// bound the wait for the SYN's answer). An error names the option the system refused; the
// socket then keeps the system's defaults for it, which find a dead path later, never wrongly.
ostrel::Error GuardSilentPath(int fd);

}  // namespace goutils::dnet
