// PeerDrops: the blocks an output drops for one peer (its queue full, its link down), counted,
// and logged once as the dropping begins and once with its count when the peer takes blocks
// again or its link ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "goutils/dnet/refusal_burst.h"

namespace goutils::dnet {

// Where the lines go: warnings of the owner's log type, "[<who>]…", `who` naming the peer as
// the owner knows it at the time; or, with a sink, to the sink (a plug-in's own warnings).
struct DropsLog {
  std::string_view type;
  std::string_view who;
  const std::function<void(const std::string&)>* sink = nullptr;
};

// Lock-free; its owner tells it of each drop and of the peer's progress.
class PeerDrops {
 public:
  // n blocks dropped, for `why`: the first of a burst is logged at once (and the burst again
  // every RefusalBurst::kInterval while it lasts).
  void Dropped(DropsLog log, std::string_view why, std::uint64_t n = 1);
  // The peer took blocks again (room came back for them): the burst under way, if any, is
  // logged with its count. Costs an atomic load when nothing was dropped.
  void Resumed(DropsLog log) { End(log, "until it took blocks again"); }
  // The link ended: as Resumed.
  void LinkEnded(DropsLog log) { End(log, "until the link ended"); }
  // Blocks dropped since the owner was made.
  std::uint64_t Total() const { return burst_.Total(); }
  // A burst is under way: what Resumed would log.
  bool Dropping() const { return burst_.InBurst() > 0; }

 private:
  void End(DropsLog log, std::string_view until);

  RefusalBurst burst_;
};

}  // namespace goutils::dnet
