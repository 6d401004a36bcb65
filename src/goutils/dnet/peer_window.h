// Whether a TCP peer keeps its receive window closed: a slow reader, which a write deadline
// must not take for one that takes nothing (a dead path is the silent-path guard's to find).
#pragma once

namespace goutils::dnet {

// The kernel holds bytes for the peer and has none of them on the way: it waits for the
// peer's window to open. False when the socket cannot tell.
bool PeerWindowClosed(int fd);

}  // namespace goutils::dnet
