// Per-address accounting of a shared resource: a sharded table of what each address holds, its
// group's sums per address with their index by weight and which of their takes may yield, the
// floor and ceiling of a share, who yields to whom under pressure, and the refusals and yields
// logged per burst.
#include "goutils/dnet/address_shares.h"

#include "goutils/utils/logger.h"

namespace goutils::dnet {

namespace {

const char* RoomText(Room room) {
  return room == Room::kNone ? "none left" : "short";
}

}  // namespace

void Activity::ReceivedAt(std::size_t n, ostrel::MonoTime at) {
  MovedAt(at);
  if (n == 0) return;
  received_.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  // One writer: a slot of an older number is started again.
  constexpr std::uint64_t kBytes = (std::uint64_t{1} << kSlotBytesBits) - 1;
  const auto slot = static_cast<std::uint64_t>(SlotOf(at));
  std::atomic<std::uint64_t>& s = slots_[slot % kSlots];
  const std::uint64_t v = s.load(std::memory_order_relaxed);
  const std::uint64_t tag = slot << kSlotBytesBits;
  const std::uint64_t bytes = (v & ~kBytes) == tag ? v & kBytes : 0;
  s.store(tag | std::min<std::uint64_t>(bytes + n, kBytes), std::memory_order_relaxed);
}

std::int64_t Activity::InWindow(ostrel::MonoTime now) const {
  constexpr std::uint64_t kBytes = (std::uint64_t{1} << kSlotBytesBits) - 1;
  const auto last = static_cast<std::uint64_t>(SlotOf(now));
  std::int64_t sum = 0;
  for (std::uint64_t slot = last - (kSlots - 1); slot != last + 1; ++slot) {
    const std::uint64_t v = slots_[slot % kSlots].load(std::memory_order_relaxed);
    if ((v & ~kBytes) == slot << kSlotBytesBits) sum += static_cast<std::int64_t>(v & kBytes);
  }
  return sum;
}

bool Activity::Trickling(ostrel::MonoTime now) const {
  const Piece piece = piece_.load(std::memory_order_acquire);
  if (piece != Piece::kHead && piece != Piece::kBody) return false;
  const auto since =
      now - ostrel::MonoTime(ostrel::MonoTime::duration(since_.load(std::memory_order_relaxed)));
  if (piece == Piece::kHead) {
    const auto more = std::chrono::seconds(received_.load(std::memory_order_relaxed) / kMinRate);
    return since >= std::min<ostrel::MonoTime::duration>(kHeadTimeMax, kHeadTime + more);
  }
  // What the window spans at least: its slots less a part of the one now.
  constexpr std::int64_t kFloor =
      kMinRate * std::chrono::duration_cast<std::chrono::milliseconds>(kWindow - kSlot).count() /
      1000;
  return since >= kWindow && InWindow(now) < kFloor;
}

AddressShares::AddressShares(std::string name, std::string setting, Victim victim,
                             std::shared_ptr<ShareGroup> group)
    : name_(std::move(name)),
      setting_(std::move(setting)),
      group_(group ? std::move(group) : std::make_shared<ShareGroup>(victim)) {
  group_->Add(this);
}

AddressShares::~AddressShares() {
  group_->Remove(this);
}

bool AddressShares::TryTake(const PeerAddress& peer, std::int64_t n, const Share& share, Room room,
                            std::string_view what, ShareHolder* holder) {
  if (peer.Empty() || n <= 0) return true;
  floor_.store(share.floor, std::memory_order_relaxed);
  if (room == Room::kPlenty) {
    if (const std::uint64_t burst = yields_.End(); burst > 1) {
      utils::GlobalLogger().Warnf("%s: %d yielded to lighter addresses in the burst", name_, burst);
    }
    return Commit(peer, n, share, what, holder);
  }
  const std::int64_t held = Held(peer);
  if (share.ceiling > 0 && held + n > share.ceiling) {
    Refuse(peer, held, share, Room::kPlenty, what, true);
    return false;
  }
  // Judged by what the address holds over the group, against its floor over the group.
  const auto [held_over, floor] = group_->Weigh(peer, this, n, share.floor);
  const std::int64_t mine = held_over + n;
  using Standing = ShareGroup::Standing;
  YieldPick pick;
  bool served = false;
  if (room == Room::kShort) {
    served = mine <= floor || mine < group_->HeaviestOther(peer) ||
             group_->Pick(peer, mine, floor, n, Standing::kIdle, this, pick);
  } else {
    served =
        PickFirst(peer, pick) || group_->Pick(peer, mine, floor, n, Standing::kMoving, this, pick);
  }
  if (!served) {
    Refuse(peer, mine - n, Share{floor, share.ceiling}, room, what, true);
    return false;
  }
  if (!Commit(peer, n, share, what, holder)) {
    // Raced past its ceiling: the victim yields all the same, which only frees room.
    if (pick.yield) pick.yield();
    return false;
  }
  if (!pick.yield) return true;
  if (yields_.Refused()) {
    utils::GlobalLogger().Warnf(
        "%s: %s, which holds %d, yields %s to %s, which will hold %d against its floor of %d: "
        "room is %s%s",
        name_, pick.peer.Text(), pick.held,
        group_->victim_ == Victim::kLargest ? "its largest" : "one", peer.Text(), mine, floor,
        RoomText(room), Setting());
  }
  pick.yield();
  // Until twice the take yielded: what yields is given back a moment later, while other takes
  // may come first; use then goes back under the threshold instead of creeping past. Only
  // other addresses: the taker's own would free nothing, the take itself among them.
  std::int64_t freed = pick.n;
  while (room == Room::kNone && freed < 2 * n) {
    YieldPick more;
    if (!group_->Pick(peer, mine, floor, n, Standing::kMoving, nullptr, more)) break;
    freed += more.n;
    more.yield();
  }
  return true;
}

bool AddressShares::Commit(const PeerAddress& peer, std::int64_t n, const Share& share,
                           std::string_view what, ShareHolder* holder) {
  const std::int64_t ceiling = share.ceiling;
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
      }
    }
  }
  if (refused) {
    Refuse(peer, held, Share{ceiling, ceiling}, Room::kPlenty, what, listed);
    return false;
  }
  group_->Take(peer, n, holder, this);
  if (holder != nullptr && holder->first_) ListFirst(holder);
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
        "%s: %s refused to %s, which holds %d against its floor of %d, and nothing that may "
        "yield to it has stopped moving or is above its floor: room is %s%s",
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
    if (e.held * 2 < e.share || e.held <= 0) burst = e.burst.End();
    if (e.held <= 0) {
      shard.entries.erase(it);
      addresses_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  // Off the list of those that yield first before the holder can go: a search holds the list.
  if (holder != nullptr && holder->first_) UnlistFirst(holder);
  group_->Give(peer, n, holder, this);
  if (burst > 1) {
    utils::GlobalLogger().Warnf("%s: %d refused to %s in the burst", name_, burst, peer.Text());
  }
}

void AddressShares::Attach(const PeerAddress& peer, ShareHolder* holder, std::int64_t n) {
  if (peer.Empty() || n <= 0) return;
  group_->Attach(peer, holder, n, this);
  if (holder->first_) ListFirst(holder);
}

void AddressShares::ListFirst(ShareHolder* holder) {
  ostrel::MutexLock lock(first_mu_);
  if (holder->listed_first_) return;
  holder->listed_first_ = true;
  holder->first_next_ = nullptr;
  holder->first_prev_ = first_newest_;
  if (first_newest_ != nullptr) {
    first_newest_->first_next_ = holder;
  } else {
    first_oldest_ = holder;
  }
  first_newest_ = holder;
}

void AddressShares::UnlistFirst(ShareHolder* holder) {
  ostrel::MutexLock lock(first_mu_);
  if (!holder->listed_first_) return;
  holder->listed_first_ = false;
  if (holder->first_prev_ != nullptr) {
    holder->first_prev_->first_next_ = holder->first_next_;
  } else {
    first_oldest_ = holder->first_next_;
  }
  if (holder->first_next_ != nullptr) {
    holder->first_next_->first_prev_ = holder->first_prev_;
  } else {
    first_newest_ = holder->first_prev_;
  }
  holder->first_prev_ = holder->first_next_ = nullptr;
}

bool AddressShares::PickFirst(const PeerAddress& peer, YieldPick& pick) {
  // The list keeps its holders alive (Give takes them off it first), and a holder's address is
  // set before it is listed. What may yield counts, whether already told to or not.
  auto may_yield = [](const ShareHolder* h) {
    const int r = h->rank_.load(std::memory_order_relaxed);
    return r >= 0 && r < ShareHolder::kConsole;
  };
  ostrel::MutexLock lock(first_mu_);
  std::int64_t mine = 0;
  for (const ShareHolder* h = first_oldest_; h != nullptr; h = h->first_next_)
    mine += may_yield(h) && h->peer_ == peer;
  // A newcomer whose address holds none there takes the oldest that may yield.
  std::unordered_map<PeerAddress, std::int64_t, PeerAddressHash> holds;
  if (mine > 0) {
    for (const ShareHolder* h = first_oldest_; h != nullptr; h = h->first_next_)
      if (may_yield(h)) ++holds[h->peer_];
  }
  for (ShareHolder* h = first_oldest_; h != nullptr; h = h->first_next_) {
    if (!may_yield(h)) continue;
    if (mine > 0 && !(h->peer_ == peer) && holds[h->peer_] < mine) continue;
    if (group_->MarkListed(h, pick)) return true;
  }
  return false;
}

std::int64_t AddressShares::Held(const PeerAddress& peer) const {
  if (peer.Empty()) return 0;
  Shard& shard = ShardOf(peer);
  ostrel::MutexLock lock(shard.mu);
  auto it = shard.entries.find(peer);
  return it == shard.entries.end() ? 0 : it->second.held;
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
  if (peer.Empty()) return 0;
  Shard& shard = ShardOf(peer);
  ostrel::MutexLock lock(shard.mu);
  auto it = shard.sums.find(peer);
  return it == shard.sums.end() ? 0 : it->second.held;
}

std::int64_t ShareGroup::Floor(const PeerAddress& peer) const {
  if (peer.Empty()) return 0;
  Shard& shard = ShardOf(peer);
  ostrel::MutexLock lock(shard.mu);
  auto it = shard.sums.find(peer);
  return it == shard.sums.end() ? 0 : it->second.Floor();
}

std::int64_t ShareGroup::On::Above() const {
  return Staying() - table->Floor();
}

std::int64_t ShareGroup::Sum::Floor(const AddressShares* table, std::int64_t n,
                                    std::int64_t floor) const {
  // A taker's holdings count whole, as what it takes is weighed: what it has on its way out
  // leaves it no further within its floor.
  const bool taker = table != nullptr;
  std::int64_t sum = 0;
  bool taken = false;
  for (const On& on : tables) {
    const std::int64_t has = taker ? on.held : on.Staying();
    if (on.table == table) {
      sum += std::min(has + n, floor);
      taken = true;
    } else {
      sum += std::min(has, on.table->Floor());
    }
  }
  if (!taken && table != nullptr) sum += std::min(n, floor);
  return sum;
}

ShareGroup::On* ShareGroup::Sum::Of(const AddressShares* table) {
  auto it =
      std::find_if(tables.begin(), tables.end(), [&](const On& on) { return on.table == table; });
  return it == tables.end() ? nullptr : &*it;
}

std::pair<std::int64_t, std::int64_t> ShareGroup::Weigh(const PeerAddress& peer,
                                                        const AddressShares* table, std::int64_t n,
                                                        std::int64_t floor) const {
  Shard& shard = ShardOf(peer);
  ostrel::MutexLock lock(shard.mu);
  auto it = shard.sums.find(peer);
  if (it == shard.sums.end()) return {0, std::min(n, floor)};
  return {it->second.held, it->second.Floor(table, n, floor)};
}

std::int64_t ShareGroup::Total() const {
  ostrel::MutexLock lock(mu_);
  std::int64_t total = 0;
  for (const AddressShares* t : tables_)
    total += t->Total();
  return total;
}

std::int64_t ShareGroup::HeaviestOther(const PeerAddress& peer) const {
  ostrel::MutexLock lock(index_mu_);
  for (const auto& [staying, key] : index_)
    if (!(key == peer)) return staying;
  return 0;
}

std::vector<std::pair<std::int64_t, PeerAddress>> ShareGroup::Heaviest(
    const PeerAddress& peer) const {
  std::vector<std::pair<std::int64_t, PeerAddress>> out;
  ostrel::MutexLock lock(index_mu_);
  for (auto it = index_.begin(); it != index_.end() && out.size() < kSearched; ++it)
    if (!(it->second == peer)) out.push_back(*it);
  return out;
}

void ShareGroup::Reindex(const PeerAddress& peer, std::int64_t before, const Sum* sum) {
  ostrel::MutexLock lock(index_mu_);
  if (before < 0) {
    if (sum != nullptr) index_.emplace(sum->Staying(), peer);
    return;
  }
  auto node = index_.extract({before, peer});
  if (sum == nullptr || node.empty()) return;
  node.value().first = sum->Staying();
  index_.insert(std::move(node));
}

void ShareGroup::Take(const PeerAddress& peer, std::int64_t n, ShareHolder* holder,
                      AddressShares* table) {
  Shard& shard = ShardOf(peer);
  ostrel::MutexLock lock(shard.mu);
  auto [it, made] = shard.sums.try_emplace(peer);
  Sum& s = it->second;
  const std::int64_t before = made ? -1 : s.Staying();
  s.held += n;
  if (On* on = s.Of(table)) {
    on->held += n;
  } else {
    s.tables.push_back(On{table, n, 0});
  }
  if (holder != nullptr) {
    if (holder->n_ == 0) Link(s, holder, peer, table);
    holder->n_ += n;
  }
  Reindex(peer, before, &s);
}

void ShareGroup::Link(Sum& s, ShareHolder* holder, const PeerAddress& peer, AddressShares* table) {
  holder->table_ = table;
  holder->peer_ = peer;
  holder->prev_ = nullptr;
  holder->next_ = s.newest;
  if (s.newest != nullptr) {
    s.newest->prev_ = holder;
  } else {
    s.oldest = holder;
  }
  s.newest = holder;
}

void ShareGroup::Attach(const PeerAddress& peer, ShareHolder* holder, std::int64_t n,
                        AddressShares* table) {
  Shard& shard = ShardOf(peer);
  ostrel::MutexLock lock(shard.mu);
  if (holder->n_ > 0) return;
  auto it = shard.sums.find(peer);
  if (it == shard.sums.end()) return;
  Link(it->second, holder, peer, table);
  holder->n_ = n;
}

void ShareGroup::Give(const PeerAddress& peer, std::int64_t n, ShareHolder* holder,
                      AddressShares* table) {
  Shard& shard = ShardOf(peer);
  ostrel::MutexLock lock(shard.mu);
  auto it = shard.sums.find(peer);
  if (it == shard.sums.end()) return;
  Sum& s = it->second;
  const std::int64_t before = s.Staying();
  s.held -= n;
  On* on = s.Of(table);
  if (on != nullptr) on->held -= n;
  if (holder != nullptr && holder->n_ > 0) {
    holder->n_ -= n;
    if (holder->n_ <= 0) {
      holder->n_ = 0;
      if (holder->yielded_) {
        s.yielding -= holder->yielding_;
        if (On* was = s.Of(holder->table_)) was->yielding -= holder->yielding_;
        holder->table_->yielding_.fetch_sub(holder->yielding_, std::memory_order_release);
      }
      holder->yielded_ = false;
      if (holder->prev_ != nullptr) {
        holder->prev_->next_ = holder->next_;
      } else {
        s.newest = holder->next_;
      }
      if (holder->next_ != nullptr) {
        holder->next_->prev_ = holder->prev_;
      } else {
        s.oldest = holder->prev_;
      }
      holder->prev_ = holder->next_ = nullptr;
    }
  }
  if (on != nullptr && on->held <= 0) {
    std::erase_if(s.tables, [&](const On& o) { return o.table == table; });
  }
  if (s.held <= 0) {
    Reindex(peer, before, nullptr);
    shard.sums.erase(it);
  } else {
    Reindex(peer, before, &s);
  }
}

void ShareGroup::Rebind(ShareHolder* holder, std::function<void()> yield,
                        std::shared_ptr<const Activity> activity) {
  Shard& shard = ShardOf(holder->peer_);
  ostrel::MutexLock lock(shard.mu);
  holder->yield_ = std::move(yield);
  holder->activity_ = std::move(activity);
}

ShareGroup::Standing ShareGroup::StandingOf(const ShareHolder& h, ostrel::MonoTime now,
                                            bool own) const {
  const int r = h.rank_.load(std::memory_order_relaxed);
  if (r < 0 || r >= ShareHolder::kConsole) return Standing::kNever;
  const Activity* a = h.activity_.get();
  // What is all in belongs to its handler, however long that works.
  if (h.buffer_ && a != nullptr && a->IsComplete()) return Standing::kNever;
  if (r == ShareHolder::kUnfinished || r == ShareHolder::kIdle) {
    bool quiet = a == nullptr;
    if (!quiet) {
      const ostrel::MonoTime last = a->Last();
      quiet = last != ostrel::MonoTime{} ? now - last >= ShareHolder::kStalledAfter
                                         : own || now - a->Accepted() >= ShareHolder::kStalledAfter;
      // A trickle is not work: a byte now and then keeps nothing moving.
      if (!quiet && r == ShareHolder::kUnfinished) quiet = a->Trickling(now);
    }
    if (quiet) return r == ShareHolder::kIdle ? Standing::kIdle : Standing::kStalled;
  }
  return Standing::kMoving;
}

ShareHolder* ShareGroup::Candidate(const Sum& s, std::int64_t need, Standing standing,
                                   ostrel::MonoTime now, const AddressShares* own,
                                   bool above) const {
  // Held where its address keeps at least the table's floor once it is gone.
  auto past_floor = [&](const ShareHolder* h) {
    for (const On& on : s.tables)
      if (on.table == h->table_) return on.Above() >= h->n_;
    return false;
  };
  auto eligible = [&](const ShareHolder* h) {
    return !h->yielded_ && h->n_ >= need &&
           StandingOf(*h, now, own != nullptr && h->table_ == own) == standing &&
           (!above || past_floor(h));
  };
  ShareHolder* best = nullptr;
  if (victim_ == AddressShares::Victim::kLargest) {
    for (ShareHolder* h = s.newest; h != nullptr; h = h->next_)
      if (eligible(h) && (best == nullptr || h->n_ > best->n_)) best = h;
    return best;
  }
  // What stopped moving goes oldest first; of what moves, the newest of the lowest rank (a
  // rover of long standing is kept before one that came last).
  if (standing != Standing::kMoving) {
    for (ShareHolder* h = s.oldest; h != nullptr; h = h->prev_)
      if (eligible(h)) return h;
    return nullptr;
  }
  int best_rank = 0;
  for (ShareHolder* h = s.newest; h != nullptr; h = h->next_) {
    if (!eligible(h)) continue;
    const int r = h->rank_.load(std::memory_order_relaxed);
    if (best == nullptr || r < best_rank) {
      best = h;
      best_rank = r;
      if (r == ShareHolder::kUnfinished) break;  // none yields before it
    }
  }
  return best;
}

void ShareGroup::Mark(Sum& s, ShareHolder* h, YieldPick& pick) {
  const std::int64_t before = s.Staying();
  h->yielded_ = true;
  h->yielding_ = h->n_;
  s.yielding += h->n_;
  if (On* on = s.Of(h->table_)) on->yielding += h->n_;
  h->table_->yielding_.fetch_add(h->n_, std::memory_order_relaxed);
  h->table_->yielded_.fetch_add(1, std::memory_order_relaxed);
  pick.yield = h->yield_;
  pick.peer = h->peer_;
  pick.held = s.held;
  pick.n = h->n_;
  Reindex(h->peer_, before, &s);
}

bool ShareGroup::Pick(const PeerAddress& peer, std::int64_t mine, std::int64_t floor,
                      std::int64_t need, Standing last, const AddressShares* own, YieldPick& pick) {
  const auto heaviest = Heaviest(peer);
  const ostrel::MonoTime now = clock_.Mono();
  for (auto standing = Standing::kStalled; standing <= last;
       standing = static_cast<Standing>(static_cast<int>(standing) + 1)) {
    for (const auto& [staying, key] : heaviest) {
      // Heaviest first: past the first address the taker is heavier than, only one above its
      // floor may still yield, and only to a taker within its own.
      if (mine > staying - need && mine > floor) break;
      if (PickOf(key, nullptr, mine, floor, need, standing, now, pick)) return true;
    }
    if (own && standing != Standing::kMoving &&
        PickOf(peer, own, mine, floor, need, standing, now, pick)) {
      return true;
    }
  }
  return false;
}

bool ShareGroup::PickOf(const PeerAddress& key, const AddressShares* own, std::int64_t mine,
                        std::int64_t floor, std::int64_t need, Standing standing,
                        ostrel::MonoTime now, YieldPick& pick) {
  Shard& shard = ShardOf(key);
  ostrel::MutexLock lock(shard.mu);
  auto it = shard.sums.find(key);
  if (it == shard.sums.end()) return false;
  Sum& s = it->second;
  // Within a table's floor only what stopped moving yields, and only to a taker no heavier;
  // past it, what it holds there yields to a taker within its floor too.
  bool above = false;
  if (!own) {
    const bool even = mine <= s.Staying() - need;
    if (!(even && standing != Standing::kMoving)) {
      if (!even && mine > floor) return false;
      above = true;
    }
  }
  ShareHolder* h = Candidate(s, need, standing, now, own, above);
  if (h == nullptr) return false;
  Mark(s, h, pick);
  return true;
}

bool ShareGroup::MarkListed(ShareHolder* h, YieldPick& pick) {
  Shard& shard = ShardOf(h->peer_);
  ostrel::MutexLock lock(shard.mu);
  if (h->n_ <= 0 || h->yielded_) return false;
  auto it = shard.sums.find(h->peer_);
  if (it == shard.sums.end()) return false;
  Mark(it->second, h, pick);
  return true;
}

bool ShareLease::Take(const std::shared_ptr<AddressShares>& table, const PeerAddress& peer,
                      std::int64_t n, const Share& share, Room room, std::string_view what) {
  Release();
  if (holder_) holder_->first_ = first_;
  if (!table->TryTake(peer, n, share, room, what, holder_.get())) return false;
  table_ = table;
  peer_ = peer;
  n_ = n;
  return true;
}

void ShareLease::OnYield(std::function<void()> yield, int rank,
                         std::shared_ptr<const Activity> activity) {
  if (holder_) {
    holder_->SetRank(rank);
    if (table_ != nullptr) {
      table_->group_->Rebind(holder_.get(), std::move(yield), std::move(activity));
    } else {
      holder_->yield_ = std::move(yield);
      holder_->activity_ = std::move(activity);
    }
    return;
  }
  holder_ = std::make_unique<ShareHolder>(std::move(yield), std::move(activity));
  holder_->SetRank(rank);
  holder_->first_ = first_;
  if (table_ != nullptr) table_->Attach(peer_, holder_.get(), n_);
}

void ShareLease::Release() {
  if (table_ != nullptr) table_->Give(peer_, n_, holder_.get());
  table_.reset();
}

}  // namespace goutils::dnet
