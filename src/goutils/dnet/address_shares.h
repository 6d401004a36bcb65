// AddressShares: what each client address holds of one resource that peers share
// (connections of a listener, handler threads, the peer memory budget), so that one address
// cannot take more than its share; ShareLease gives back what it took when it ends.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "goutils/dnet/peer_address.h"
#include "goutils/dnet/refusal_burst.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"

namespace goutils::dnet {

// An address has an entry only while it holds something, and all it holds belongs to its
// connections, so the table never has more entries than there are connections; a new
// address past kMaxAddresses is refused all the same. Takes and gives lock one of 16 shards:
// they come per connection and per request, never per byte. A refusal is counted and logged
// once per burst of the address: the first at once, the count once it holds less than half
// its share again.
class AddressShares {
 public:
  static constexpr std::size_t kMaxAddresses = 1 << 20;

  // `name` begins the log lines ("peer memory budget", "http [:8080] connections").
  explicit AddressShares(std::string name) : name_(std::move(name)) {}
  AddressShares(const AddressShares&) = delete;
  AddressShares& operator=(const AddressShares&) = delete;

  // Takes n for the peer, unless what it holds would pass `share` (0 or less: no share); `what`
  // names the take in the log line of a refusal. No address takes nothing and is never refused.
  [[nodiscard]] bool TryTake(const PeerAddress& peer, std::int64_t n, std::int64_t share,
                             std::string_view what);
  void Give(const PeerAddress& peer, std::int64_t n);

  std::int64_t Held(const PeerAddress& peer) const;
  std::size_t Addresses() const { return addresses_.load(std::memory_order_relaxed); }
  std::uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }
  const std::string& Name() const { return name_; }

 private:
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

  const std::string name_;
  mutable std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> addresses_{0};
  std::atomic<std::uint64_t> refused_{0};
  // Refusals of addresses that get no entry (a take larger than the share, a full table); the
  // burst ends when a new address is admitted.
  RefusalBurst unlisted_;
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
    }
    return *this;
  }
  ~ShareLease() { Release(); }

  // Gives back what the lease held, then takes n for the peer as AddressShares::TryTake does;
  // false (holding nothing) when refused.
  [[nodiscard]] bool Take(const std::shared_ptr<AddressShares>& table, const PeerAddress& peer,
                          std::int64_t n, std::int64_t share, std::string_view what);
  void Release();
  bool Holds() const { return table_ != nullptr; }

 private:
  std::shared_ptr<AddressShares> table_;
  PeerAddress peer_;
  std::int64_t n_ = 0;
};

}  // namespace goutils::dnet
