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
#include <utility>
#include <vector>

#include "goutils/dnet/peer_address.h"
#include "goutils/dnet/refusal_burst.h"
#include "ostrel/clock.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"

namespace goutils::dnet {

// How much of the resource is left, as its owner measures it before a take: plenty (the share
// is a floor, not a ceiling), short (only addresses within their floor or lighter than the
// heaviest take more) or none (a take needs another holder to give way first).
enum class Room { kPlenty, kShort, kNone };

// What one address is given: `floor`, which it is given whenever it holds less (addresses above
// theirs yield to it) and below which nothing of it that moves is cut, and `ceiling` (0: none),
// which it never passes.
struct Share {
  std::int64_t floor = 0;
  std::int64_t ceiling = 0;
};

// When bytes last moved on what one or more holders belong to (a connection, a message being
// received), and how fast the piece being received comes: what has stopped moving yields
// before what moves, and within its address's floor only it does. Under pressure a piece
// counts as moving only while it keeps a minimum rate, as web servers time requests: a head
// finished within kHeadTime of its first byte, a second more for every kMinRate bytes, at
// most kHeadTimeMax; a body or message at kMinRate or more over the last kWindow once it has
// come for as long. A byte a second is stalled however long it keeps coming; what comes
// steadily moves. A piece whose bytes are all in belongs to its handler: its buffers never
// yield. Stamped per read on the connection's strand (one writer), read by any thread: a few
// relaxed atomics, no lock. Made without a time, nothing has moved yet.
class Activity {
 public:
  static constexpr std::int64_t kMinRate = 500;  // bytes a second
  static constexpr std::chrono::seconds kHeadTime{20};
  static constexpr std::chrono::seconds kHeadTimeMax{40};
  static constexpr std::chrono::seconds kWindow{4};
  // The window counts bytes in slots of this: it spans the last kWindow less a part of a slot.
  static constexpr std::chrono::milliseconds kSlot{500};

  Activity() = default;
  explicit Activity(ostrel::MonoTime at) { MovedAt(at); }
  // Made at a connection's accept: nothing has moved yet, so its own address's newcomer on the
  // same listener may replace it at once (a proxy's idle connections give way to the admin's),
  // and any other only once it sent nothing for kStalledAfter (cut at once, a new connection
  // could never show its head: the admin's console request, for the admin's own new rover).
  static std::shared_ptr<Activity> Accepted(ostrel::MonoTime at) {
    auto a = std::make_shared<Activity>();
    a->accepted_ = at.time_since_epoch().count();
    return a;
  }
  // Bytes went or came now, outside a piece that is timed (a reply written).
  void MovedAt(ostrel::MonoTime at) {
    at_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // A request head came with its first bytes at `at`: timed from then.
  void BeginHead(ostrel::MonoTime at) { Begin(Piece::kHead, at); }
  // A body or message begins to be read at `at`: its rate is judged once it has come for
  // kWindow.
  void BeginBody(ostrel::MonoTime at) { Begin(Piece::kBody, at); }
  // n bytes of the piece came at `at`.
  void ReceivedAt(std::size_t n, ostrel::MonoTime at);
  // Nobody waits for the body's bytes now (its handler works between reads): judged by when
  // bytes last moved, its rate again once Resume.
  void Pause() { Set(Piece::kPaused); }
  void Resume() { Set(Piece::kBody); }
  // All bytes of the piece are in: its buffers belong to the handler and never yield.
  void Complete() { Set(Piece::kComplete); }
  // Nothing is received now (a connection between requests).
  void Rest() { Set(Piece::kNone); }

  // When bytes last moved; the clock's epoch while none has.
  ostrel::MonoTime Last() const {
    return ostrel::MonoTime(ostrel::MonoTime::duration(at_.load(std::memory_order_relaxed)));
  }
  // When it was accepted; the clock's epoch if it was not made so.
  ostrel::MonoTime Accepted() const {
    return ostrel::MonoTime(ostrel::MonoTime::duration(accepted_));
  }
  bool IsComplete() const { return piece_.load(std::memory_order_acquire) == Piece::kComplete; }
  // Whether the piece being received keeps under its rate at `now`: a head past its time, a
  // body or message that came for kWindow with less than kMinRate over it.
  bool Trickling(ostrel::MonoTime now) const;

 private:
  enum class Piece : std::uint8_t { kNone, kHead, kBody, kPaused, kComplete };
  static constexpr std::int64_t kSlots = kWindow / kSlot;
  // A slot's number (its time over kSlot) in the high bits and its bytes in the low ones, so
  // a reader sees them together.
  static constexpr int kSlotBytesBits = 40;
  static std::int64_t SlotOf(ostrel::MonoTime at) { return at.time_since_epoch() / kSlot; }
  void Begin(Piece piece, ostrel::MonoTime at) {
    since_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    received_.store(0, std::memory_order_relaxed);
    Set(piece);
  }
  void Set(Piece piece) { piece_.store(piece, std::memory_order_release); }
  // The bytes of the slots within kWindow of `now`.
  std::int64_t InWindow(ostrel::MonoTime now) const;

  std::atomic<ostrel::MonoTime::rep> at_{0};
  ostrel::MonoTime::rep accepted_ = 0;
  std::atomic<Piece> piece_{Piece::kNone};
  std::atomic<ostrel::MonoTime::rep> since_{0};
  std::atomic<std::int64_t> received_{0};  // of the piece
  std::array<std::atomic<std::uint64_t>, kSlots> slots_{};
};

class AddressShares;
class ShareGroup;
class ShareLease;

// A take that can be asked to give itself back under pressure: a connection, a handler, a
// buffer. Registered with its address's entry while it holds something.
class ShareHolder {
 public:
  // What the holder is doing, which its owner sets as it changes (SetRank):
  // - kUnfinished: a request head or body still coming, a handler waiting on its client (its
  //   download or upload) or for a thread, a buffer being received: stalled once its activity
  //   is older than kStalledAfter or what it receives trickles (Activity::Trickling), else
  //   moving;
  // - kIdle: a kept-alive connection between requests: idle once quiet for kStalledAfter;
  // - kAnswering: a request being answered; kStreaming: a rover, a WebSocket, a raw TCP peer
  //   (whether bytes flow or not: a device may report once a minute);
  // - kConsole: a request that carried credentials the console accepted, while it is served
  //   (a WebSocket opened with them, for its life); and kNever: never yield.
  static constexpr int kNever = -1;
  static constexpr int kUnfinished = 0, kIdle = 1, kAnswering = 2, kStreaming = 3, kConsole = 4;
  // How long an unfinished or idle holder goes without a byte before it counts as stopped.
  static constexpr std::chrono::seconds kStalledAfter{1};

  // A `buffer` holds bytes of what its activity receives (BudgetLease): it never yields once
  // all of that is in (Activity::Complete), whatever its rank.
  explicit ShareHolder(std::function<void()> yield,
                       std::shared_ptr<const Activity> activity = nullptr, bool buffer = false)
      : yield_(std::move(yield)), activity_(std::move(activity)), buffer_(buffer) {}
  void SetRank(int rank) { rank_.store(rank, std::memory_order_relaxed); }

 private:
  friend class AddressShares;
  friend class ShareGroup;
  friend class ShareLease;
  // Ends the take: closes the connection, cuts the download, refuses the buffer; any thread,
  // never waits. Called at most once per take. Guarded by the group's shard of its address
  // while it holds something.
  std::function<void()> yield_;
  // When its bytes last moved; none: it cannot tell, and counts as stopped.
  std::shared_ptr<const Activity> activity_;
  const bool buffer_;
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
  // Which holder of an address yields among those of one standing: the oldest stalled or idle
  // one and the newest of the lowest rank that moves, or the largest.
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
  // Takes n under the room the owner measured. The taker and its victims are judged by what
  // their addresses hold over the group (less what is on its way out), each against its floor
  // over the group: on each table, what it holds there up to that table's floor, summed (the
  // taker's with this take). A table's floor protects what is held there and lends nothing
  // elsewhere: one connection to a listener of a large floor keeps that connection, not a
  // crowd on another listener. "Mine" is what the taker holds with the take; an address
  // "keeps" what it holds less the take.
  // - Plenty: served up to the ceiling.
  // - Short: served while mine is within the taker's floor or less than the heaviest other
  //   holds; else only as under none, by a stalled or idle holder.
  // - None: served once a holder of at least n was told to yield, the first in this order:
  //   1. on this table, one taken to yield first (ShareLease::YieldFirst), oldest first,
  //      whatever it does, of the taker's address or of one that holds at least as many of
  //      them as the taker's address holds before the take (of those, what may yield; the
  //      console's own never does): a newcomer whose address holds none there, the admin's
  //      among them, is served while any of them can yield, and one address churning
  //      connections there cuts its own oldest, never a lighter address's;
  //   2. stalled holders, then idle ones, then those that move (answers in flight, streams);
  //      within each standing the heaviest address first, the taker's own last:
  //      - an address gives any of them held on a table where it holds more than that
  //        table's floor (and keeps at least it there), to a taker within its floor or one no
  //        heavier than it keeps;
  //      - an address gives its stalled and idle holders, wherever they are, only to a taker
  //        no heavier than it keeps: two addresses of even weight settle instead of cutting
  //        each other's connections, and nothing that moves within a table's floor is cut;
  //      - the taker's own address gives its stalled and idle holders (one replaces another).
  //   Holders ranked kConsole or kNever never yield. Heavier addresses then yield by the same
  //   order until twice n did: what yields is given back a moment later, while other takes
  //   may come first. Else refused.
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
  // The first of TryTake's order: the oldest listed holder that may yield, of the taker's
  // address or of one holding at least as many listed holders that may yield, told to yield.
  bool PickFirst(const PeerAddress& peer, YieldPick& pick);
  // The floor of this table's last take: of what an address holds here, what counts in its
  // floor over the group.
  std::int64_t Floor() const { return floor_.load(std::memory_order_relaxed); }

  const std::string name_;
  const std::string setting_;
  const std::shared_ptr<ShareGroup> group_;
  mutable std::array<Shard, kShards> shards_;
  std::atomic<std::int64_t> floor_{0};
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
// it holds, less what is on its way out, so the heaviest is found in O(log n). The clock judges
// how long a holder has not moved.
class ShareGroup {
 public:
  explicit ShareGroup(AddressShares::Victim victim = AddressShares::Victim::kNewest,
                      ostrel::Clock& clock = ostrel::SystemClock())
      : victim_(victim), clock_(clock) {}
  std::int64_t Held(const PeerAddress& peer) const;
  // The address's floor over the group: on each table, what it holds there (less what is on its
  // way out) up to that table's floor, summed; 0 when it holds nothing.
  std::int64_t Floor(const PeerAddress& peer) const;
  // What every address holds in every table.
  std::int64_t Total() const;
  // What the heaviest address other than `peer` holds, less what it has on its way out.
  std::int64_t HeaviestOther(const PeerAddress& peer) const;

 private:
  friend class AddressShares;
  friend class ShareLease;
  // Where a holder stands in the order of AddressShares::TryTake.
  enum class Standing { kStalled, kIdle, kMoving, kNever };
  // What an address holds on one table of the group.
  struct On {
    const AddressShares* table = nullptr;
    std::int64_t held = 0;
    std::int64_t yielding = 0;  // of it, what holders told to yield still hold
    std::int64_t Staying() const { return std::max<std::int64_t>(0, held - yielding); }
    // How much it holds there past the table's floor.
    std::int64_t Above() const;
  };
  struct Sum {
    std::int64_t held = 0;
    std::int64_t yielding = 0;  // of it, what holders told to yield still hold
    // What it holds on each table, whose floors make its own.
    std::vector<On> tables;
    ShareHolder* newest = nullptr;
    ShareHolder* oldest = nullptr;
    std::int64_t Staying() const { return held - yielding; }
    // On each table what it holds there (less what is on its way out) up to the table's floor,
    // summed; for a taker of `n` more on `table` (under the floor `floor`), all it holds.
    std::int64_t Floor(const AddressShares* table = nullptr, std::int64_t n = 0,
                       std::int64_t floor = 0) const;
    On* Of(const AddressShares* table);
  };
  struct Shard {
    mutable ostrel::Mutex mu;
    std::unordered_map<PeerAddress, Sum, PeerAddressHash> sums PEX_GUARDED_BY(mu);
  };
  // Addresses a search looks at, heaviest first: the holdings of the ones it passes over
  // (holders that cannot yield) bound its cost.
  static constexpr std::size_t kSearched = 32;

  Shard& ShardOf(const PeerAddress& peer) const { return shards_[peer.Hash() % kShards]; }
  void Add(AddressShares* t);
  void Remove(AddressShares* t);
  void Take(const PeerAddress& peer, std::int64_t n, ShareHolder* holder, AddressShares* table);
  // What a taker of n more on `table`, whose floor there is `floor`, holds over the group
  // before the take, and its floor over the group with it.
  std::pair<std::int64_t, std::int64_t> Weigh(const PeerAddress& peer, const AddressShares* table,
                                              std::int64_t n, std::int64_t floor) const;
  void Give(const PeerAddress& peer, std::int64_t n, ShareHolder* holder, AddressShares* table);
  void Attach(const PeerAddress& peer, ShareHolder* holder, std::int64_t n, AddressShares* table);
  // Makes the holder its address's newest; under the address's shard.
  static void Link(Sum& s, ShareHolder* holder, const PeerAddress& peer, AddressShares* table);
  void Rebind(ShareHolder* holder, std::function<void()> yield,
              std::shared_ptr<const Activity> activity);
  // Moves the address in the index from `before` (-1: not in it) to its sum's staying holdings
  // (none once it holds nothing). Under the address's shard.
  void Reindex(const PeerAddress& peer, std::int64_t before, const Sum* sum);
  // The heaviest addresses other than `peer`, up to kSearched, with what they keep.
  std::vector<std::pair<std::int64_t, PeerAddress>> Heaviest(const PeerAddress& peer) const;
  // For a take of its own address on the holder's own table when `own` (Activity::Accepted).
  Standing StandingOf(const ShareHolder& h, ostrel::MonoTime now, bool own) const;
  // The holder of the sum that yields at `standing` for a take of `need`: the oldest stalled
  // or idle, the newest of the lowest rank that moves, or the largest; null when none may.
  // With `above`, only one held on a table where the address keeps at least its floor; `own`,
  // the taker's table when the sum is the taker's address.
  ShareHolder* Candidate(const Sum& s, std::int64_t need, Standing standing, ostrel::MonoTime now,
                         const AddressShares* own, bool above) const;
  // The second of TryTake's order, true with `pick` filled once a holder was told to yield:
  // the taker holds `mine` with the take against its floor `floor`; the last standing looked
  // at is `last` (kIdle while room is short); with `own`, the taker's table, the taker's
  // address gives too.
  bool Pick(const PeerAddress& peer, std::int64_t mine, std::int64_t floor, std::int64_t need,
            Standing last, const AddressShares* own, YieldPick& pick);
  // The best holder at `standing` of the address `key`, which the taker of `mine` against
  // `floor` may make yield, told to yield; `own` as for Candidate.
  bool PickOf(const PeerAddress& key, const AddressShares* own, std::int64_t mine,
              std::int64_t floor, std::int64_t need, Standing standing, ostrel::MonoTime now,
              YieldPick& pick);
  // Marks the holder told to yield and fills `pick`; under its address's shard.
  void Mark(Sum& s, ShareHolder* h, YieldPick& pick);
  // The holder itself, found while its table's first_mu_ keeps it alive, unless it already
  // yields.
  bool MarkListed(ShareHolder* h, YieldPick& pick);

  static constexpr std::size_t kShards = 16;
  const AddressShares::Victim victim_;
  ostrel::Clock& clock_;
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
  // How the takes of the lease yield under pressure (before or after its take), at which rank
  // and judged by which activity; a lease without it never yields. Set again, it replaces the
  // first (a connection handed over).
  void OnYield(std::function<void()> yield, int rank = 0,
               std::shared_ptr<const Activity> activity = nullptr);
  // Makes the lease's holder yield before every other holder of its table that yields to
  // newcomers (the first of AddressShares::TryTake's order); before its take.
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
