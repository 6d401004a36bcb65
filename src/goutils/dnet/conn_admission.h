// ConnAdmission: what every listener asks before it serves an accepted connection: the
// process keeps a reserve of descriptors that new peers cannot take, one client address may
// take more than its share of a listener's connections only while descriptors are plenty, and
// under pressure the address that holds the most connections yields to a lighter one.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "goutils/dnet/address_shares.h"

namespace goutils::dnet {

// Descriptors the process may open now (its soft limit).
std::int64_t DescriptorLimit();
// Raises the soft descriptor limit to the hard one (at start); the limit then in force.
std::int64_t RaiseDescriptorLimit();
// The descriptors new peers may not take at that limit: a sixteenth, at least 32. Peer
// listeners stop short of all of it; the console's HTTP listener may use half, so outgoing
// dials, databases and files keep the other half.
std::int64_t DescriptorReserve(std::int64_t limit);
// The connections one address is always given on a listener by default at that limit (its
// floor): an eighth, at least 16 (128 at 1024, 8192 at 65536).
std::int64_t DefaultConnsPerAddress(std::int64_t limit);

class ConnAdmission {
 public:
  // kPeers: rover ports and raw TCP servers; kConsole: the HTTP listener that carries the console.
  enum class Reserve { kPeers, kConsole };

  // `name` begins the log lines ("http [:8080]"); `setting` is the key of the listener's
  // per-address setting, which they name ("max-conn-per-addr").
  ConnAdmission(std::string name, Reserve reserve, std::string setting);

  // At most n connections per address, a ceiling the operator set; 0 or less: none, and
  // DefaultConnsPerAddress of the limit is the address's floor.
  void SetMaxPerAddress(std::int64_t n) { max_per_address_.store(n, std::memory_order_relaxed); }
  std::int64_t MaxPerAddress(std::int64_t limit) const;
  Share ShareAt(std::int64_t limit) const;

  // An accepted socket, its descriptor and its peer's "ip:port": true with the lease the
  // connection keeps while it lives, or false, and the caller closes the socket at once. The
  // caller then tells the lease how its connection yields (ShareLease::OnYield), by the ranks
  // of ShareHolder: one that has not finished a request first, then an idle one, one being
  // answered, one that streams. On the console's listener a connection admitted into the
  // descriptors that peers leave to the console yields before all others. Refusals and yields
  // are counted and logged per burst.
  [[nodiscard]] bool Admit(int fd, std::string_view remote, ShareLease& lease);
  // Whether `open` descriptors leave the reserve alone at the limit. Admit counts as open all
  // below the accepted descriptor (the kernel gives the lowest free number) and at least the
  // connections every listener holds.
  static bool WithinReserve(std::int64_t open, std::int64_t limit, Reserve reserve);
  // How much room `open` descriptors leave: plenty below the pressure threshold (twice the
  // reserve from the limit), short up to the reserve, none past it.
  static Room RoomAt(std::int64_t open, std::int64_t limit, Reserve reserve);

  // Connections refused at accept, and this listener's connections closed for lighter
  // addresses (on any listener).
  std::uint64_t Refused() const { return conns_->Refused(); }
  std::uint64_t Yielded() const { return conns_->Yielded(); }
  // The connections the listener's table holds now (a WebSocket keeps its connection's), and
  // the addresses that hold them.
  std::int64_t Held() const { return conns_->Total(); }
  std::size_t Addresses() const { return conns_->Addresses(); }

 private:
  const std::string name_;
  const Reserve reserve_;
  std::atomic<std::int64_t> max_per_address_{0};
  // Shared with the leases: a connection may outlive its listener.
  const std::shared_ptr<AddressShares> conns_;
};

}  // namespace goutils::dnet
