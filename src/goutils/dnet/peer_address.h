// PeerAddress: a client's address as the per-address shares count it, parsed once from the
// "ip:port" text of a connection: IPv4 whole, IPv6 by its /64 (what one subscriber holds).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace goutils::dnet {

class PeerAddress {
 public:
  // No address: counted against no share.
  PeerAddress() = default;
  // From "ip:port", "[ip6]:port" or a bare address; an IPv4-mapped IPv6 address is its IPv4
  // one. Text that is no address gives none.
  static PeerAddress Of(std::string_view remote);
  // As Of, but an IPv6 address whole: the one host, where Of gives its subscriber's /64.
  static PeerAddress Exact(std::string_view remote);
  // The wider network of an address, for counts that one holder of many addresses must not
  // spread thin: an IPv4 address by its /16, an IPv6 one by its /48.
  static PeerAddress Network(std::string_view remote);
  // This address cut to its first `v4_bits` or `v6_bits` (multiples of 8, at most what it
  // keeps), without parsing it again: Exact(r).Cut(32, 64) is Of(r), Cut(16, 48) Network(r).
  PeerAddress Cut(int v4_bits, int v6_bits) const;

  bool Empty() const { return family_ == 0; }
  // "192.0.2.1", a network as "192.0.0.0/16" or "2001:db8:1:2::/64", an IPv6 address whole
  // as "2001:db8:1:2::1".
  std::string Text() const;
  std::size_t Hash() const;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
  // Any order, for ordered indexes.
  friend auto operator<=>(const PeerAddress&, const PeerAddress&) = default;

 private:
  // Keeps the first `v4_bits` or `v6_bits` of the address (multiples of 8).
  static PeerAddress Parse(std::string_view remote, int v4_bits, int v6_bits);

  std::array<std::uint8_t, 16> bytes_{};
  std::uint8_t family_ = 0;  // 0 none, 4 or 6
  std::uint8_t bits_ = 0;    // the prefix kept: 32 or 16 for IPv4; 128, 64 or 48 for IPv6
};

struct PeerAddressHash {
  std::size_t operator()(const PeerAddress& a) const { return a.Hash(); }
};

}  // namespace goutils::dnet
