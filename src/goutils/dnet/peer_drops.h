// PeerDrops: the blocks an output drops for one peer (its queue full, its link down), counted,
// and logged once as the dropping begins and once with its count when the peer takes blocks
// again or its link ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "goutils/dnet/refusal_burst.h"

namespace goutils::dnet {

// Lock-free; its owner tells it of each drop and of the peer's progress.
class PeerDrops {
 public:
  // Lines go to the process log as warnings of `type`, "[<who>]…".
  PeerDrops(std::string type, std::string who) : type_(std::move(type)), who_(std::move(who)) {}

  // One block dropped, for `why`: the first of a burst is logged at once (and the burst again
  // every RefusalBurst::kInterval while it lasts).
  void Dropped(std::string_view why);
  // The peer took bytes again: the burst under way, if any, is logged with its count. Costs an
  // atomic load when nothing was dropped.
  void Resumed() { End("until it read again"); }
  // The link ended: as Resumed.
  void LinkEnded() { End("until the link ended"); }
  // Blocks dropped since the owner was made.
  std::uint64_t Total() const { return burst_.Total(); }

 private:
  void End(std::string_view until);

  const std::string type_;
  const std::string who_;
  RefusalBurst burst_;
};

}  // namespace goutils::dnet
