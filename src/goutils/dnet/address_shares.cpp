// Per-address accounting of a shared resource: a sharded table of what each address holds,
// with the refusals of each address logged once per burst.
#include "goutils/dnet/address_shares.h"

#include "goutils/utils/logger.h"

namespace goutils::dnet {

bool AddressShares::TryTake(const PeerAddress& peer, std::int64_t n, std::int64_t share,
                            std::string_view what) {
  if (peer.Empty() || n <= 0) return true;
  Shard& shard = ShardOf(peer);
  std::int64_t held = 0;
  bool refused = false, log = false, made = false;
  {
    ostrel::MutexLock lock(shard.mu);
    auto it = shard.entries.find(peer);
    if (it == shard.entries.end()) {
      if (addresses_.load(std::memory_order_relaxed) >= kMaxAddresses || (share > 0 && n > share)) {
        // No entry is made for it: the table's burst counts the refusals of such addresses.
        refused = true;
        log = unlisted_.Refused();
      } else {
        it = shard.entries.try_emplace(peer).first;
        addresses_.fetch_add(1, std::memory_order_relaxed);
        made = true;
      }
    }
    if (!refused) {
      Entry& e = it->second;
      held = e.held;
      if (share > 0 && e.held + n > share) {
        refused = true;
        e.share = share;
        log = e.burst.Refused();
      } else {
        e.held += n;
        e.share = share;
      }
    }
  }
  if (!refused) {
    if (made) {
      if (const std::uint64_t burst = unlisted_.End(); burst > 1) {
        utils::GlobalLogger().Warnf("%s: %d refused to addresses that held nothing", name_, burst);
      }
    }
    return true;
  }
  refused_.fetch_add(1, std::memory_order_relaxed);
  if (log) {
    utils::GlobalLogger().Warnf("%s: %s refused to %s, which holds %d of its share of %d", name_,
                                std::string(what), peer.Text(), held, share);
  }
  return false;
}

void AddressShares::Give(const PeerAddress& peer, std::int64_t n) {
  if (peer.Empty() || n <= 0) return;
  Shard& shard = ShardOf(peer);
  std::uint64_t burst = 0;
  {
    ostrel::MutexLock lock(shard.mu);
    auto it = shard.entries.find(peer);
    if (it == shard.entries.end()) return;
    Entry& e = it->second;
    e.held -= n;
    if (e.held * 2 < e.share || e.held <= 0) burst = e.burst.End();
    if (e.held <= 0) {
      shard.entries.erase(it);
      addresses_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  if (burst > 1) {
    utils::GlobalLogger().Warnf("%s: %d refused to %s in the burst", name_, burst, peer.Text());
  }
}

std::int64_t AddressShares::Held(const PeerAddress& peer) const {
  if (peer.Empty()) return 0;
  Shard& shard = ShardOf(peer);
  ostrel::MutexLock lock(shard.mu);
  auto it = shard.entries.find(peer);
  return it == shard.entries.end() ? 0 : it->second.held;
}

bool ShareLease::Take(const std::shared_ptr<AddressShares>& table, const PeerAddress& peer,
                      std::int64_t n, std::int64_t share, std::string_view what) {
  Release();
  if (!table->TryTake(peer, n, share, what)) return false;
  table_ = table;
  peer_ = peer;
  n_ = n;
  return true;
}

void ShareLease::Release() {
  if (table_ != nullptr) table_->Give(peer_, n_);
  table_.reset();
}

}  // namespace goutils::dnet
