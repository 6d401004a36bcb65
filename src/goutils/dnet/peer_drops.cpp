// The log lines of the blocks an output drops for a peer.
#include "goutils/dnet/peer_drops.h"

#include "goutils/utils/logger.h"
#include "ostrel/format.h"

namespace goutils::dnet {
namespace {

void Write(const DropsLog& log, const std::string& line) {
  if (log.sink != nullptr) return (*log.sink)(line);
  utils::GlobalLogger().WarnTypef(log.type, "%s", line);
}

}  // namespace

void PeerDrops::Dropped(DropsLog log, std::string_view why, std::uint64_t n) {
  if (n == 0 || !burst_.Refused(n)) return;
  std::string line = ostrel::Sprintf("[%s]dropping blocks for the peer: %s", log.who, why);
  if (const std::uint64_t so_far = burst_.InBurst(); so_far > 1)
    line += ostrel::Sprintf(" (%d dropped so far)", so_far);
  Write(log, line);
}

void PeerDrops::End(DropsLog log, std::string_view until) {
  if (burst_.InBurst() == 0) return;
  if (const std::uint64_t n = burst_.End(); n > 0)
    Write(log, ostrel::Sprintf("[%s]%d blocks dropped for the peer %s", log.who, n, until));
}

}  // namespace goutils::dnet
