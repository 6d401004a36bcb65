// How every link the host dials finds a path that went silent (no FIN, no reset, every packet
// dropped) without taking a peer that keeps its window closed for a dead one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ostrel/error.h"

namespace goutils::dnet {

// A link that received nothing this long is probed (SO_KEEPALIVE, TCP_KEEPIDLE), then once a
// second (TCP_KEEPINTVL): an idle link so has something waiting for an answer, which the watch
// below judges as it judges data. A peer whose kernel answers keeps the link however long its
// process stalls. The kernel itself ends the link once kSilentPathProbes went unanswered, about
// a second after the watch would (its timers round a 5 s wait up by as much as half a second).
inline constexpr std::chrono::seconds kSilentPathIdle{5};
inline constexpr std::chrono::seconds kSilentPathProbeGap{1};
inline constexpr int kSilentPathProbes = 3;
// The guard's time: a link is given up once its peer has answered nothing this long (no
// acknowledgement, no data) while something we sent waits for its answer: data, or a probe of
// the window the peer keeps closed. A SYN too (TCP_USER_TIMEOUT, set only until the link is
// made: the kernel's time-out would also end a window kept closed while its probes are
// answered).
inline constexpr std::chrono::seconds kSilentPathUnanswered{7};
// Retransmissions and probes of a closed window are at most this far apart (TCP_RTO_MAX_MS,
// where the system has it; else up to two minutes), so that a path that dies while the peer
// keeps its window closed is asked, and found dead, within the guard's time, and one probe or
// answer lost is followed by two more before it (5 s apart, one lost probe ended the link).
inline constexpr std::chrono::seconds kSilentPathRetryCap{2};
// How often the watch looks at every guarded link at least; sooner when one is due sooner.
inline constexpr std::chrono::milliseconds kSilentPathLook{500};

// Sets the options above on a TCP socket and hands it to the process's watch, connected or not
// yet (before the connect, the time-out on unanswered data bounds the wait for the SYN's
// answer; the watch lifts it once the link is made). The watch forgets the socket once it is
// closed, however that happens. An error names the option the system refused; the socket then
// keeps the system's default for it, which finds a dead path later, never wrongly.
ostrel::Error GuardSilentPath(int fd);

// For a socket the watch gave up (a disconnect, which empties the kernel's queue): the bytes
// the kernel held for its peer then (of the latest 1024 given up); nothing for any other.
std::optional<std::uint64_t> SilentPathHeld(int fd);

// Sockets the watch holds: the guarded ones still open, and those closed since its last look.
std::size_t SilentPathWatched();

// What the watch reads of a link at one look (TCP_INFO).
struct PathSample {
  // Data we sent, or a probe of a window the peer keeps closed, is not acknowledged yet.
  bool outstanding = false;
  // Since the peer's last segment: an acknowledgement, a window update or data.
  std::chrono::milliseconds heard{0};
  // The smoothed round trip and its variation.
  std::chrono::microseconds rtt{0};
  std::chrono::microseconds rtt_var{0};
};

// The watch's judgement of one link from look to look: given up once something sent has waited
// longer than a round trip's answer could take (at least 1 s) and the peer has said nothing for
// the guard's time. A closed window alone is no reason: its probes are answered, and one in
// flight when the peer last spoke long ago is given its round trip.
class SilentPathJudge {
 public:
  bool Dead(const PathSample& s, std::chrono::steady_clock::time_point now);
  // After a Dead that answered false: how long until it would answer true if the peer stays
  // silent; the longest duration while nothing waits.
  std::chrono::steady_clock::duration Due(const PathSample& s,
                                          std::chrono::steady_clock::time_point now) const;

 private:
  std::optional<std::chrono::steady_clock::time_point> waiting_since_;
};

}  // namespace goutils::dnet
