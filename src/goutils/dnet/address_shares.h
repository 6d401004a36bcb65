// AddressShares: what each client address holds of one resource that peers share
// (connections of a listener, handler threads, the peer memory budget), so that one address
// cannot take more than its share while others need it; ShareLease gives back what it took
// when it ends.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "goutils/dnet/peer_address.h"
#include "goutils/dnet/refusal_burst.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"

namespace goutils::dnet {

// How much of the resource is left, as its owner measures it before a take: plenty (the share
// is a floor, not a ceiling), short (only addresses lighter than the heaviest take more) or
// none (a lighter address's take needs the heaviest address to give way first).
enum class Room { kPlenty, kShort, kNone };

// What one address is given: `floor`, which it is given whenever it holds less (heavier
// addresses yield to it), and `ceiling` (0: none), which it never passes.
struct Share {
  std::int64_t floor = 0;
  std::int64_t ceiling = 0;
};

// A take that can be asked to give itself back under pressure: a connection, a handler, a
// buffer. Registered with its address's entry while it holds something.
class ShareHolder {
 public:
  // The order in which an address's holders yield: lower first; kNever never.
  static constexpr int kNever = -1;
  explicit ShareHolder(std::function<void()> yield) : yield_(std::move(yield)) {}
  void SetRank(int rank) { rank_.store(rank, std::memory_order_relaxed); }

 private:
  friend class AddressShares;
  // Ends the take: closes the connection, cuts the download, refuses the buffer; any thread,
  // never waits. Called at most once per take.
  const std::function<void()> yield_;
  std::atomic<int> rank_{0};
  // Guarded by the shard of the address's entry.
  ShareHolder* prev_ = nullptr;
  ShareHolder* next_ = nullptr;
  std::int64_t n_ = 0;
  bool yielded_ = false;
  std::int64_t yielding_ = 0;  // what it held when told to yield
};

class ShareGroup;

// An address has an entry only while it holds something, and all it holds belongs to its
// connections, so the table never has more entries than there are connections; a new
// address past kMaxAddresses is refused all the same. Takes and gives lock one of 16 shards:
// they come per connection and per request, never per byte. Under pressure a take scans the
// table (and the others of its group) for the heaviest address, once per take. A refusal is
// counted and logged per burst of the address (RefusalBurst), a yield per burst of the table.
class AddressShares {
 public:
  static constexpr std::size_t kMaxAddresses = 1 << 20;
  // Which holder of the heaviest address yields: its newest of the lowest rank, or its largest.
  enum class Victim { kNewest, kLargest };

  // `name` begins the log lines ("peer memory budget", "http [:8080] connections");
  // `setting` names what governs the share in them ("max-conn-per-addr"). Tables of one group
  // count an address's holdings together and yield to each other.
  explicit AddressShares(std::string name, std::string setting = {},
                         Victim victim = Victim::kNewest,
                         std::shared_ptr<ShareGroup> group = nullptr);
  ~AddressShares();
  AddressShares(const AddressShares&) = delete;
  AddressShares& operator=(const AddressShares&) = delete;

  // Takes n for the peer, unless what it holds would pass `share` (0 or less: no share); `what`
  // names the take in the log line of a refusal. No address takes nothing and is never refused.
  [[nodiscard]] bool TryTake(const PeerAddress& peer, std::int64_t n, std::int64_t share,
                             std::string_view what) {
    return TryTake(peer, n, Share{share, share}, Room::kPlenty, what);
  }
  // Takes n under the room the owner measured. Plenty: up to the ceiling. Short: only for an
  // address lighter than the heaviest other (or within its floor). None: as short, and only
  // for an address that holds at most half of what the heaviest holds (after the take), once
  // the heaviest address with a holder of at least n that may yield was told to; holders of
  // addresses holding more than half of the heaviest's then yield until twice n did.
  // A holder, when given, holds the take and may be asked to yield it.
  [[nodiscard]] bool TryTake(const PeerAddress& peer, std::int64_t n, const Share& share, Room room,
                             std::string_view what, ShareHolder* holder = nullptr);
  void Give(const PeerAddress& peer, std::int64_t n, ShareHolder* holder = nullptr);

  std::int64_t Held(const PeerAddress& peer) const;
  // What every address holds together.
  std::int64_t Total() const { return total_.load(std::memory_order_relaxed); }
  // What every address holds together, less what holders told to yield still hold: they give
  // it back a moment later, which a loaded machine makes long.
  std::int64_t Staying() const { return Total() - Yielding(); }
  // What holders told to yield still hold.
  std::int64_t Yielding() const { return yielding_.load(std::memory_order_relaxed); }
  std::size_t Addresses() const { return addresses_.load(std::memory_order_relaxed); }
  std::uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }
  // Holders of this table told to yield since it was made (for a take on any table of its
  // group).
  std::uint64_t Yielded() const { return yielded_.load(std::memory_order_relaxed); }
  const std::string& Name() const { return name_; }

 private:
  friend class ShareGroup;
  struct Entry {
    std::int64_t held = 0;
    std::int64_t share = 0;  // of the last take, for the end of a burst
    ShareHolder* newest = nullptr;
    RefusalBurst burst;
  };
  struct Shard {
    mutable ostrel::Mutex mu;
    std::unordered_map<PeerAddress, Entry, PeerAddressHash> entries PEX_GUARDED_BY(mu);
  };
  static constexpr std::size_t kShards = 16;
  Shard& ShardOf(const PeerAddress& peer) const { return shards_[peer.Hash() % kShards]; }

  // The take itself, within the ceiling.
  bool Commit(const PeerAddress& peer, std::int64_t n, std::int64_t ceiling, std::string_view what,
              ShareHolder* holder);
  // The holder of the entry that yields first by the rule, of at least `need`; null if none
  // may. Under the entry's shard lock.
  ShareHolder* Candidate(const Entry& e, std::int64_t need) const;
  // The largest holding of an address other than `peer`.
  std::int64_t HeaviestOther(const PeerAddress& peer) const;
  // The address that holds most, and more than `than`, with a holder of at least `need` that
  // may yield; its holder chosen by the victim rule is marked, what it holds added to `freed`
  // and its yield returned.
  std::function<void()> PickVictim(const PeerAddress& peer, std::int64_t than, std::int64_t need,
                                   PeerAddress& victim_peer, std::int64_t& victim_held,
                                   std::int64_t& freed);
  // PickVictim over the group, or this table alone.
  std::function<void()> PickVictimOf(const PeerAddress& peer, std::int64_t than, std::int64_t need,
                                     PeerAddress& victim_peer, std::int64_t& victim_held,
                                     std::int64_t& freed);
  void Refuse(const PeerAddress& peer, std::int64_t held, const Share& share, Room room,
              std::string_view what, bool listed);
  // " (<setting>)" for the log lines, or nothing.
  std::string Setting() const { return setting_.empty() ? "" : " (" + setting_ + ")"; }
  // Makes the holder its entry's newest; under the entry's shard lock.
  static void Link(Entry& e, ShareHolder* holder);
  // Makes the holder hold the n its lease took before it had one.
  void Attach(const PeerAddress& peer, ShareHolder* holder, std::int64_t n);
  friend class ShareLease;

  const std::string name_;
  const std::string setting_;
  const Victim victim_;
  const std::shared_ptr<ShareGroup> group_;
  mutable std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> addresses_{0};
  std::atomic<std::int64_t> total_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> yielded_{0};
  std::atomic<std::int64_t> yielding_{0};
  // Refusals of addresses that get no entry (a take larger than the share, a full table); the
  // burst ends when a new address is admitted.
  RefusalBurst unlisted_;
  // Yields for takes on this table, logged per burst.
  RefusalBurst yields_;
};

// Tables of one resource counted apart (each listener's connections, for the process's
// descriptors): an address's holdings are summed over them and the heaviest of all yields.
class ShareGroup {
 public:
  std::int64_t Held(const PeerAddress& peer) const;
  // What every address holds in every table.
  std::int64_t Total() const;
  std::int64_t HeaviestOther(const PeerAddress& peer) const;
  std::function<void()> PickVictim(const PeerAddress& peer, std::int64_t than, std::int64_t need,
                                   PeerAddress& victim_peer, std::int64_t& victim_held,
                                   std::int64_t& freed);

 private:
  friend class AddressShares;
  void Add(AddressShares* t);
  void Remove(AddressShares* t);
  mutable ostrel::Mutex mu_;
  std::vector<AddressShares*> tables_ PEX_GUARDED_BY(mu_);
};

// What one connection or request holds of a table: one take, given back by Release or at
// the end. It keeps the table alive: a connection may outlive its listener. Move-only; not for
// two threads at once.
class ShareLease {
 public:
  ShareLease() = default;
  ShareLease(ShareLease&& o) noexcept = default;
  ShareLease& operator=(ShareLease&& o) noexcept {
    if (this != &o) {
      Release();
      table_ = std::move(o.table_);
      peer_ = o.peer_;
      n_ = o.n_;
      holder_ = std::move(o.holder_);
    }
    return *this;
  }
  ~ShareLease() { Release(); }

  // Gives back what the lease held, then takes n for the peer as AddressShares::TryTake does;
  // false (holding nothing) when refused.
  [[nodiscard]] bool Take(const std::shared_ptr<AddressShares>& table, const PeerAddress& peer,
                          std::int64_t n, std::int64_t share, std::string_view what) {
    return Take(table, peer, n, Share{share, share}, Room::kPlenty, what);
  }
  [[nodiscard]] bool Take(const std::shared_ptr<AddressShares>& table, const PeerAddress& peer,
                          std::int64_t n, const Share& share, Room room, std::string_view what);
  // How the takes of the lease yield under pressure, set once (before or after its take); a
  // lease without it never yields.
  void OnYield(std::function<void()> yield, int rank = 0);
  // Its place in the order of its address's holders (ShareHolder::SetRank); any thread.
  void SetRank(int rank) {
    if (holder_) holder_->SetRank(rank);
  }
  void Release();
  bool Holds() const { return table_ != nullptr; }

 private:
  std::shared_ptr<AddressShares> table_;
  PeerAddress peer_;
  std::int64_t n_ = 0;
  std::unique_ptr<ShareHolder> holder_;
};

}  // namespace goutils::dnet
