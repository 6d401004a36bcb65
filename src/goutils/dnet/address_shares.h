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
#include <set>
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

// What one address is given: `floor`, which it is given whenever it holds less (addresses above
// theirs yield to it) and below which it is never cut, and `ceiling` (0: none), which it never
// passes.
struct Share {
  std::int64_t floor = 0;
  std::int64_t ceiling = 0;
};

class AddressShares;
class ShareGroup;
class ShareLease;

// A take that can be asked to give itself back under pressure: a connection, a handler, a
// buffer. Registered with its address's entry while it holds something.
class ShareHolder {
 public:
  // The order in which an address's holders yield: lower first; kNever never. Connections:
  // one that has not finished a request, an idle one, one being answered, one that streams
  // (a rover, a WebSocket), one being answered on the console's own pages.
  static constexpr int kNever = -1;
  static constexpr int kUnfinished = 0, kIdle = 1, kAnswering = 2, kStreaming = 3, kConsole = 4;
  explicit ShareHolder(std::function<void()> yield) : yield_(std::move(yield)) {}
  void SetRank(int rank) { rank_.store(rank, std::memory_order_relaxed); }

 private:
  friend class AddressShares;
  friend class ShareGroup;
  friend class ShareLease;
  // Ends the take: closes the connection, cuts the download, refuses the buffer; any thread,
  // never waits. Called at most once per take. Guarded by the group's shard of its address
  // while it holds something.
  std::function<void()> yield_;
  std::atomic<int> rank_{0};
  // Guarded by the group's shard of its address.
  AddressShares* table_ = nullptr;
  PeerAddress peer_;
  ShareHolder* prev_ = nullptr;
  ShareHolder* next_ = nullptr;
  std::int64_t n_ = 0;
  bool yielded_ = false;
  std::int64_t yielding_ = 0;  // what it held when told to yield
  // Whether it yields before every other holder of its table (ShareLease::YieldFirst); its
  // place in the table's list of those, guarded by the table's first_mu_.
  bool first_ = false;
  bool listed_first_ = false;
  ShareHolder* first_prev_ = nullptr;
  ShareHolder* first_next_ = nullptr;
};

// A holder told to yield: its yield, called by the taker once its take is made.
struct YieldPick {
  std::function<void()> yield;
  PeerAddress peer;
  std::int64_t held = 0;  // what its address held
  std::int64_t n = 0;     // what the holder holds
};

// An address has an entry only while it holds something, and all it holds belongs to its
// connections, so the table never has more entries than there are connections; a new
// address past kMaxAddresses is refused all the same. Takes and gives lock one of 16 shards
// of the table and one of its group: they come per connection and per request, never per
// byte. Every table belongs to a group (its own when given none), which keeps each address's
// holdings over its tables in an ordered index: a take under pressure finds the heaviest
// address without a scan. A refusal is counted and logged per burst of the address
// (RefusalBurst), a yield per burst of the table.
class AddressShares {
 public:
  static constexpr std::size_t kMaxAddresses = 1 << 20;
  // Which holder of an address yields: its newest of the lowest rank, or its largest.
  enum class Victim { kNewest, kLargest };

  // `name` begins the log lines ("peer memory budget", "http [:8080] connections");
  // `setting` says in them what governs the share: a setting's key ("max-conn-per-addr") or
  // words an operator can act on. Tables of one group count an address's holdings together
  // and yield to each other.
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
  // Takes n under the room the owner measured, counting the address's holdings over the
  // group. Plenty: up to the ceiling. Short: only for an address within its floor or lighter
  // than the heaviest other. None: once another address's holder of at least n yielded: of
  // an address above its floor (never taking it below), for a taker within its floor or
  // holding at most half as much; else, for a taker holding at most half of the heaviest, an
  // idle or unfinished holder of an address holding more than half of the heaviest. Heavier
  // addresses then yield by the same rules until twice n did. A holder, when given, holds the
  // take and may be asked to yield it.
  [[nodiscard]] bool TryTake(const PeerAddress& peer, std::int64_t n, const Share& share, Room room,
                             std::string_view what, ShareHolder* holder = nullptr);
  void Give(const PeerAddress& peer, std::int64_t n, ShareHolder* holder = nullptr);

  // For the listener that carries the console: under pressure (short or none) a new
  // connection is also served when the oldest idle or unfinished connection on this table of
  // the heaviest address yields, the newcomer's own address included; and with none left,
  // holders taken to yield first (ShareLease::YieldFirst) yield before any other, oldest
  // first, unless answered on the console's pages or of an address lighter than the newcomer.
  void YieldIdleToNewcomers() { newcomers_.store(true, std::memory_order_relaxed); }

  std::int64_t Held(const PeerAddress& peer) const;
  // What every address holds together.
  std::int64_t Total() const { return total_.load(std::memory_order_relaxed); }
  // What every address holds together, less what holders told to yield still hold: they give
  // it back a moment later, which a loaded machine makes long.
  std::int64_t Staying() const { return Total() - Yielding(); }
  // What holders told to yield still hold.
  std::int64_t Yielding() const { return yielding_.load(std::memory_order_acquire); }
  std::size_t Addresses() const { return addresses_.load(std::memory_order_relaxed); }
  std::uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }
  // Holders of this table told to yield since it was made (for a take on any table of its
  // group).
  std::uint64_t Yielded() const { return yielded_.load(std::memory_order_relaxed); }
  const std::string& Name() const { return name_; }

 private:
  friend class ShareGroup;
  friend class ShareLease;
  struct Entry {
    std::int64_t held = 0;
    std::int64_t share = 0;  // of the last take, for the end of a burst
    RefusalBurst burst;
  };
  struct Shard {
    mutable ostrel::Mutex mu;
    std::unordered_map<PeerAddress, Entry, PeerAddressHash> entries PEX_GUARDED_BY(mu);
  };
  static constexpr std::size_t kShards = 16;
  Shard& ShardOf(const PeerAddress& peer) const { return shards_[peer.Hash() % kShards]; }

  // The take itself, within the ceiling.
  bool Commit(const PeerAddress& peer, std::int64_t n, const Share& share, std::string_view what,
              ShareHolder* holder);
  void Refuse(const PeerAddress& peer, std::int64_t held, const Share& share, Room room,
              std::string_view what, bool listed);
  // " (<setting>)" for the log lines, or nothing.
  std::string Setting() const { return setting_.empty() ? "" : " (" + setting_ + ")"; }
  // Makes the holder hold the n its lease took before it had one.
  void Attach(const PeerAddress& peer, ShareHolder* holder, std::int64_t n);
  // Lists a holder that yields first, or takes it off the list.
  void ListFirst(ShareHolder* holder);
  void UnlistFirst(ShareHolder* holder);
  // The oldest listed holder that yields first, is not being answered on the console's pages
  // and belongs to the newcomer's address or one holding at least `mine`, told to yield.
  bool PickFirst(const PeerAddress& peer, std::int64_t mine, YieldPick& pick);

  const std::string name_;
  const std::string setting_;
  const std::shared_ptr<ShareGroup> group_;
  mutable std::array<Shard, kShards> shards_;
  std::atomic<bool> newcomers_{false};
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
  // Holders that yield first, oldest first. Locked before a shard of the group.
  ostrel::Mutex first_mu_;
  ShareHolder* first_oldest_ PEX_GUARDED_BY(first_mu_) = nullptr;
  ShareHolder* first_newest_ PEX_GUARDED_BY(first_mu_) = nullptr;
};

// Tables of one resource counted apart (each listener's connections, for the process's
// descriptors): an address's holdings are summed over them, and the address that yields is
// judged by that sum. Each address's sum is kept in 16 shards and in an index ordered by what
// it holds, less what is on its way out, so the heaviest is found in O(log n).
class ShareGroup {
 public:
  explicit ShareGroup(AddressShares::Victim victim = AddressShares::Victim::kNewest)
      : victim_(victim) {}
  std::int64_t Held(const PeerAddress& peer) const;
  // What every address holds in every table.
  std::int64_t Total() const;
  // What the heaviest address other than `peer` holds, less what it has on its way out.
  std::int64_t HeaviestOther(const PeerAddress& peer) const;

 private:
  friend class AddressShares;
  friend class ShareLease;
  struct Sum {
    std::int64_t held = 0;
    std::int64_t yielding = 0;  // of it, what holders told to yield still hold
    std::int64_t floor = 0;     // of its last take
    ShareHolder* newest = nullptr;
    ShareHolder* oldest = nullptr;
    std::int64_t Staying() const { return held - yielding; }
  };
  struct Shard {
    mutable ostrel::Mutex mu;
    std::unordered_map<PeerAddress, Sum, PeerAddressHash> sums PEX_GUARDED_BY(mu);
  };
  // Which holders of an address a search may pick: of any rank or idle and unfinished ones,
  // of every table or one, the newest of the lowest rank (or the largest) or the oldest.
  struct Eligible {
    int max_rank = ShareHolder::kConsole;
    const AddressShares* table = nullptr;
    bool oldest = false;
  };
  // Addresses a search looks at, heaviest first: the holdings of the ones it passes over
  // (holders that cannot yield) bound its cost.
  static constexpr std::size_t kSearched = 32;

  Shard& ShardOf(const PeerAddress& peer) const { return shards_[peer.Hash() % kShards]; }
  void Add(AddressShares* t);
  void Remove(AddressShares* t);
  void Take(const PeerAddress& peer, std::int64_t n, std::int64_t floor, ShareHolder* holder,
            AddressShares* table);
  void Give(const PeerAddress& peer, std::int64_t n, ShareHolder* holder);
  void Attach(const PeerAddress& peer, ShareHolder* holder, std::int64_t n, AddressShares* table);
  // Makes the holder its address's newest; under the address's shard.
  static void Link(Sum& s, ShareHolder* holder, const PeerAddress& peer, AddressShares* table);
  void Rebind(ShareHolder* holder, std::function<void()> yield);
  // Moves the address in the index from `before` (-1: not in it) to its sum's staying holdings
  // (none once it holds nothing). Under the address's shard.
  void Reindex(const PeerAddress& peer, std::int64_t before, const Sum* sum);
  // The heaviest addresses other than `peer`, up to kSearched, with what they keep.
  std::vector<std::pair<std::int64_t, PeerAddress>> Heaviest(const PeerAddress& peer) const;
  ShareHolder* Candidate(const Sum& s, std::int64_t need, const Eligible& which) const;
  // Marks the holder told to yield and fills `pick`; under its address's shard.
  void Mark(Sum& s, ShareHolder* h, YieldPick& pick);
  // The searches of AddressShares::TryTake, each true with `pick` filled once a holder was
  // told to yield. An address above its floor, kept at it, for a taker holding `mine` within
  // `floor` or at most half as much.
  bool AboveFloor(const PeerAddress& peer, std::int64_t mine, std::int64_t floor, std::int64_t need,
                  YieldPick& pick);
  // An idle or unfinished holder of an address that holds more than half of `heaviest`, for a
  // taker that holds at most half of it.
  bool NearHeaviest(const PeerAddress& peer, std::int64_t mine, std::int64_t heaviest,
                    std::int64_t need, YieldPick& pick);
  // The oldest idle or unfinished holder on `table` of the heaviest address that holds at
  // least `mine`, or of the taker's own.
  bool OldestIdle(const PeerAddress& peer, std::int64_t mine, const AddressShares* table,
                  YieldPick& pick);
  // The holder itself, found while its table's first_mu_ keeps it alive, if it is of `peer` or
  // of an address holding at least `mine`.
  bool MarkListed(ShareHolder* h, const PeerAddress& peer, std::int64_t mine, YieldPick& pick);

  static constexpr std::size_t kShards = 16;
  const AddressShares::Victim victim_;
  mutable std::array<Shard, kShards> shards_;
  mutable ostrel::Mutex index_mu_;
  std::set<std::pair<std::int64_t, PeerAddress>, std::greater<>> index_ PEX_GUARDED_BY(index_mu_);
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
      first_ = o.first_;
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
  // How the takes of the lease yield under pressure (before or after its take); a lease
  // without it never yields. Set again, it replaces the first (a connection handed over).
  void OnYield(std::function<void()> yield, int rank = 0);
  // Makes the lease's holder yield before every other holder of a table that yields idle
  // connections to newcomers (AddressShares::YieldIdleToNewcomers); before its take.
  void YieldFirst() { first_ = true; }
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
  bool first_ = false;
  std::unique_ptr<ShareHolder> holder_;
};

}  // namespace goutils::dnet
