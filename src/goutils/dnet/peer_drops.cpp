// The log lines of the blocks an output drops for a peer.
#include "goutils/dnet/peer_drops.h"

#include "goutils/utils/logger.h"

namespace goutils::dnet {

void PeerDrops::Dropped(std::string_view why) {
  if (!burst_.Refused()) return;
  const std::uint64_t n = burst_.InBurst();
  if (n > 1) {
    utils::GlobalLogger().WarnTypef(
        type_, "[%s]dropping blocks for the peer: %s (%d dropped so far)", who_, why, n);
  } else {
    utils::GlobalLogger().WarnTypef(type_, "[%s]dropping blocks for the peer: %s", who_, why);
  }
}

void PeerDrops::End(std::string_view until) {
  if (burst_.InBurst() == 0) return;
  if (const std::uint64_t n = burst_.End(); n > 0)
    utils::GlobalLogger().WarnTypef(type_, "[%s]%d blocks dropped for the peer %s", who_, n, until);
}

}  // namespace goutils::dnet
