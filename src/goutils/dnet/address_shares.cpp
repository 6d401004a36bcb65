// Per-address accounting of a shared resource: a sharded table of what each address holds and
// which of its takes may yield, the floor and ceiling of a share, the heaviest address giving
// way under pressure, and the refusals and yields logged per burst.
#include "goutils/dnet/address_shares.h"

#include "goutils/utils/logger.h"

namespace goutils::dnet {

namespace {

const char* RoomText(Room room) {
  return room == Room::kNone ? "none left" : "short";
}

}  // namespace

AddressShares::AddressShares(std::string name, std::string setting, Victim victim,
                             std::shared_ptr<ShareGroup> group)
    : name_(std::move(name)),
      setting_(std::move(setting)),
      victim_(victim),
      group_(std::move(group)) {
  if (group_) group_->Add(this);
}

AddressShares::~AddressShares() {
  if (group_) group_->Remove(this);
}

bool AddressShares::TryTake(const PeerAddress& peer, std::int64_t n, const Share& share, Room room,
                            std::string_view what, ShareHolder* holder) {
  if (peer.Empty() || n <= 0) return true;
  if (room == Room::kPlenty) {
    if (const std::uint64_t burst = yields_.End(); burst > 1) {
      utils::GlobalLogger().Warnf("%s: %d yielded to lighter addresses in the burst", name_, burst);
    }
    return Commit(peer, n, share.ceiling, what, holder);
  }
  // Short: served only if lighter than the heaviest other address (or within its floor), and
  // the heaviest then gives way.
  const std::int64_t held = Held(peer);
  if (share.ceiling > 0 && held + n > share.ceiling) {
    Refuse(peer, held, share, Room::kPlenty, what, true);
    return false;
  }
  const std::int64_t mine = (group_ ? group_->Held(peer) : held) + n;
  const std::int64_t heaviest = group_ ? group_->HeaviestOther(peer) : HeaviestOther(peer);
  if (mine > share.floor && mine >= heaviest) {
    Refuse(peer, mine - n, share, room, what, true);
    return false;
  }
  // None left: served once a heavier address gave way.
  PeerAddress victim_peer;
  std::int64_t victim_held = 0, freed = 0;
  std::function<void()> yield;
  // Only an address that holds more than half of what the heaviest holds yields, and only to
  // one that holds at most half: while the heaviest's holders are on their way out, a light
  // address's (the rovers of the admin's office) are not taken instead, and addresses of like
  // weight (the many addresses of one attack) do not cut each other, which spent every holder
  // that could yield and left a lighter address refused.
  const std::int64_t than = heaviest / 2;
  if (room == Room::kNone) {
    if (2 * mine <= heaviest) yield = PickVictimOf(peer, than, n, victim_peer, victim_held, freed);
    if (!yield) {
      Refuse(peer, mine - n, share, room, what, true);
      return false;
    }
  }
  if (!Commit(peer, n, share.ceiling, what, holder)) {
    // Raced past its ceiling: the victim yields all the same, which only frees room.
    if (yield) yield();
    return false;
  }
  if (yield) {
    if (yields_.Refused()) {
      utils::GlobalLogger().Warnf(
          "%s: %s, which holds %d, the most, yields %s to %s, which holds %d against its floor "
          "of %d: room is %s%s",
          name_, victim_peer.Text(), victim_held,
          victim_ == Victim::kLargest ? "its largest" : "one", peer.Text(), mine - n, share.floor,
          RoomText(room), Setting());
    }
    yield();
    // Until twice the take yielded: what yields is given back a moment later, while other
    // takes may come first; use then goes back under the threshold instead of creeping past.
    while (freed < 2 * n) {
      auto more = PickVictimOf(peer, than, n, victim_peer, victim_held, freed);
      if (!more) break;
      more();
    }
  }
  return true;
}

std::function<void()> AddressShares::PickVictimOf(const PeerAddress& peer, std::int64_t than,
                                                  std::int64_t need, PeerAddress& victim_peer,
                                                  std::int64_t& victim_held, std::int64_t& freed) {
  return group_ ? group_->PickVictim(peer, than, need, victim_peer, victim_held, freed)
                : PickVictim(peer, than, need, victim_peer, victim_held, freed);
}

bool AddressShares::Commit(const PeerAddress& peer, std::int64_t n, std::int64_t ceiling,
                           std::string_view what, ShareHolder* holder) {
  Shard& shard = ShardOf(peer);
  std::int64_t held = 0;
  bool refused = false, listed = true, made = false;
  {
    ostrel::MutexLock lock(shard.mu);
    auto it = shard.entries.find(peer);
    if (it == shard.entries.end()) {
      if (addresses_.load(std::memory_order_relaxed) >= kMaxAddresses ||
          (ceiling > 0 && n > ceiling)) {
        // No entry is made for it: the table's burst counts the refusals of such addresses.
        refused = true;
        listed = false;
      } else {
        it = shard.entries.try_emplace(peer).first;
        addresses_.fetch_add(1, std::memory_order_relaxed);
        made = true;
      }
    }
    if (!refused) {
      Entry& e = it->second;
      held = e.held;
      e.share = ceiling;
      if (ceiling > 0 && e.held + n > ceiling) {
        refused = true;
      } else {
        e.held += n;
        total_.fetch_add(n, std::memory_order_relaxed);
        if (holder != nullptr) {
          if (holder->n_ == 0) Link(e, holder);
          holder->n_ += n;
        }
      }
    }
  }
  if (refused) {
    Refuse(peer, held, Share{ceiling, ceiling}, Room::kPlenty, what, listed);
    return false;
  }
  if (made) {
    if (const std::uint64_t burst = unlisted_.End(); burst > 1) {
      utils::GlobalLogger().Warnf("%s: %d refused to addresses that held nothing", name_, burst);
    }
  }
  return true;
}

void AddressShares::Refuse(const PeerAddress& peer, std::int64_t held, const Share& share,
                           Room room, std::string_view what, bool listed) {
  refused_.fetch_add(1, std::memory_order_relaxed);
  bool log = false;
  if (listed) {
    Shard& shard = ShardOf(peer);
    ostrel::MutexLock lock(shard.mu);
    auto it = shard.entries.find(peer);
    if (it != shard.entries.end()) {
      it->second.share = std::max(share.ceiling, share.floor);
      log = it->second.burst.Refused();
    } else {
      listed = false;
    }
  }
  if (!listed) log = unlisted_.Refused();
  if (!log) return;
  if (room == Room::kPlenty) {
    utils::GlobalLogger().Warnf("%s: %s refused to %s, which holds %d of its share of %d%s", name_,
                                std::string(what), peer.Text(), held, share.ceiling, Setting());
  } else {
    utils::GlobalLogger().Warnf(
        "%s: %s refused to %s, which holds %d against its floor of %d, and no heavier address "
        "yields: room is %s%s",
        name_, std::string(what), peer.Text(), held, share.floor, RoomText(room), Setting());
  }
}

void AddressShares::Give(const PeerAddress& peer, std::int64_t n, ShareHolder* holder) {
  if (peer.Empty() || n <= 0) return;
  Shard& shard = ShardOf(peer);
  std::uint64_t burst = 0;
  {
    ostrel::MutexLock lock(shard.mu);
    auto it = shard.entries.find(peer);
    if (it == shard.entries.end()) return;
    Entry& e = it->second;
    e.held -= n;
    total_.fetch_sub(n, std::memory_order_relaxed);
    if (holder != nullptr && holder->n_ > 0) {
      holder->n_ -= n;
      if (holder->n_ <= 0) {
        holder->n_ = 0;
        if (holder->yielded_) yielding_.fetch_sub(holder->yielding_, std::memory_order_relaxed);
        holder->yielded_ = false;
        if (holder->prev_ != nullptr) {
          holder->prev_->next_ = holder->next_;
        } else {
          e.newest = holder->next_;
        }
        if (holder->next_ != nullptr) holder->next_->prev_ = holder->prev_;
        holder->prev_ = holder->next_ = nullptr;
      }
    }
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

void AddressShares::Link(Entry& e, ShareHolder* holder) {
  holder->prev_ = nullptr;
  holder->next_ = e.newest;
  if (e.newest != nullptr) e.newest->prev_ = holder;
  e.newest = holder;
}

void AddressShares::Attach(const PeerAddress& peer, ShareHolder* holder, std::int64_t n) {
  if (peer.Empty() || n <= 0 || holder->n_ > 0) return;
  Shard& shard = ShardOf(peer);
  ostrel::MutexLock lock(shard.mu);
  auto it = shard.entries.find(peer);
  if (it == shard.entries.end()) return;
  Link(it->second, holder);
  holder->n_ = n;
}

std::int64_t AddressShares::Held(const PeerAddress& peer) const {
  if (peer.Empty()) return 0;
  Shard& shard = ShardOf(peer);
  ostrel::MutexLock lock(shard.mu);
  auto it = shard.entries.find(peer);
  return it == shard.entries.end() ? 0 : it->second.held;
}

ShareHolder* AddressShares::Candidate(const Entry& e, std::int64_t need) const {
  ShareHolder* best = nullptr;
  int best_rank = 0;
  for (ShareHolder* h = e.newest; h != nullptr; h = h->next_) {
    const int r = h->rank_.load(std::memory_order_relaxed);
    if (r < 0 || h->yielded_ || h->n_ < need) continue;
    if (best == nullptr || (victim_ == Victim::kNewest ? r < best_rank : h->n_ > best->n_)) {
      best = h;
      best_rank = r;
    }
  }
  return best;
}

std::int64_t AddressShares::HeaviestOther(const PeerAddress& peer) const {
  std::int64_t most = 0;
  for (Shard& shard : shards_) {
    ostrel::MutexLock lock(shard.mu);
    for (const auto& [key, e] : shard.entries)
      if (e.held > most && !(key == peer)) most = e.held;
  }
  return most;
}

std::function<void()> AddressShares::PickVictim(const PeerAddress& peer, std::int64_t than,
                                                std::int64_t need, PeerAddress& victim_peer,
                                                std::int64_t& victim_held, std::int64_t& freed) {
  // The heaviest address with a holder that may yield; then, its shard locked again, the
  // holder itself (the address may have changed meanwhile: looked for again).
  std::int64_t best = than;
  bool found = false;
  for (Shard& shard : shards_) {
    ostrel::MutexLock lock(shard.mu);
    for (const auto& [key, e] : shard.entries) {
      if (e.held <= best || key == peer) continue;
      if (Candidate(e, need) == nullptr) continue;
      best = e.held;
      victim_peer = key;
      found = true;
    }
  }
  if (!found) return nullptr;
  Shard& shard = ShardOf(victim_peer);
  ostrel::MutexLock lock(shard.mu);
  auto it = shard.entries.find(victim_peer);
  if (it == shard.entries.end()) return nullptr;
  ShareHolder* h = Candidate(it->second, need);
  if (h == nullptr) return nullptr;
  h->yielded_ = true;
  h->yielding_ = h->n_;
  yielding_.fetch_add(h->n_, std::memory_order_relaxed);
  victim_held = it->second.held;
  freed += h->n_;
  yielded_.fetch_add(1, std::memory_order_relaxed);
  return h->yield_;
}

void ShareGroup::Add(AddressShares* t) {
  ostrel::MutexLock lock(mu_);
  tables_.push_back(t);
}

void ShareGroup::Remove(AddressShares* t) {
  ostrel::MutexLock lock(mu_);
  std::erase(tables_, t);
}

std::int64_t ShareGroup::Held(const PeerAddress& peer) const {
  ostrel::MutexLock lock(mu_);
  std::int64_t held = 0;
  for (const AddressShares* t : tables_)
    held += t->Held(peer);
  return held;
}

std::int64_t ShareGroup::Total() const {
  ostrel::MutexLock lock(mu_);
  std::int64_t total = 0;
  for (const AddressShares* t : tables_)
    total += t->Total();
  return total;
}

std::int64_t ShareGroup::HeaviestOther(const PeerAddress& peer) const {
  ostrel::MutexLock lock(mu_);
  std::int64_t most = 0;
  for (const AddressShares* t : tables_)
    most = std::max(most, t->HeaviestOther(peer));
  return most;
}

std::function<void()> ShareGroup::PickVictim(const PeerAddress& peer, std::int64_t than,
                                             std::int64_t need, PeerAddress& victim_peer,
                                             std::int64_t& victim_held, std::int64_t& freed) {
  // The table where the heaviest address holds most gives way: an address's holdings are
  // mostly on one listener.
  ostrel::MutexLock lock(mu_);
  AddressShares* best = nullptr;
  std::int64_t most = than;
  for (AddressShares* t : tables_) {
    const std::int64_t h = t->HeaviestOther(peer);
    if (h > most) {
      most = h;
      best = t;
    }
  }
  if (best != nullptr) {
    if (auto yield = best->PickVictim(peer, than, need, victim_peer, victim_held, freed))
      return yield;
  }
  for (AddressShares* t : tables_) {
    if (t == best) continue;
    if (auto yield = t->PickVictim(peer, than, need, victim_peer, victim_held, freed)) return yield;
  }
  return nullptr;
}

bool ShareLease::Take(const std::shared_ptr<AddressShares>& table, const PeerAddress& peer,
                      std::int64_t n, const Share& share, Room room, std::string_view what) {
  Release();
  if (!table->TryTake(peer, n, share, room, what, holder_.get())) return false;
  table_ = table;
  peer_ = peer;
  n_ = n;
  return true;
}

void ShareLease::OnYield(std::function<void()> yield, int rank) {
  if (holder_) return;
  holder_ = std::make_unique<ShareHolder>(std::move(yield));
  holder_->SetRank(rank);
  if (table_ != nullptr) table_->Attach(peer_, holder_.get(), n_);
}

void ShareLease::Release() {
  if (table_ != nullptr) table_->Give(peer_, n_, holder_.get());
  table_.reset();
}

}  // namespace goutils::dnet
