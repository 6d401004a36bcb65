// Parsing a connection's peer text into the key of the per-address shares.
#include "goutils/dnet/peer_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace goutils::dnet {

namespace {

// The address part of "ip:port", "[ip6]:port" or a bare address.
std::string HostOf(std::string_view remote) {
  if (remote.starts_with('[')) {
    const std::size_t close = remote.find(']');
    if (close == std::string_view::npos) return {};
    return std::string(remote.substr(1, close - 1));
  }
  const std::size_t colon = remote.find(':');
  // One colon: IPv4 with a port; more: a bare IPv6 address.
  if (colon != std::string_view::npos && remote.find(':', colon + 1) == std::string_view::npos)
    return std::string(remote.substr(0, colon));
  return std::string(remote);
}

}  // namespace

PeerAddress PeerAddress::Of(std::string_view remote) {
  return Parse(remote, 32, 64);
}

PeerAddress PeerAddress::Exact(std::string_view remote) {
  return Parse(remote, 32, 128);
}

PeerAddress PeerAddress::Network(std::string_view remote) {
  return Parse(remote, 16, 48);
}

PeerAddress PeerAddress::Parse(std::string_view remote, int v4_bits, int v6_bits) {
  PeerAddress a;
  const std::string host = HostOf(remote);
  if (host.empty()) return a;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    std::memcpy(a.bytes_.data(), &v4, static_cast<std::size_t>(v4_bits / 8));
    a.family_ = 4;
    a.bits_ = static_cast<std::uint8_t>(v4_bits);
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return a;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) {
    std::memcpy(a.bytes_.data(), v6.s6_addr + 12, static_cast<std::size_t>(v4_bits / 8));
    a.family_ = 4;
    a.bits_ = static_cast<std::uint8_t>(v4_bits);
    return a;
  }
  // A subscriber gets a /64 at least: counting its addresses one by one would count nothing.
  std::memcpy(a.bytes_.data(), v6.s6_addr, static_cast<std::size_t>(v6_bits / 8));
  a.family_ = 6;
  a.bits_ = static_cast<std::uint8_t>(v6_bits);
  return a;
}

PeerAddress PeerAddress::Cut(int v4_bits, int v6_bits) const {
  PeerAddress a = *this;
  if (family_ == 0) return a;
  const int bits = std::min<int>(bits_, family_ == 4 ? v4_bits : v6_bits);
  std::fill(a.bytes_.begin() + bits / 8, a.bytes_.end(), std::uint8_t{0});
  a.bits_ = static_cast<std::uint8_t>(bits);
  return a;
}

std::string PeerAddress::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family_ == 4) {
    ::inet_ntop(AF_INET, bytes_.data(), buf, sizeof buf);
    return bits_ == 32 ? std::string(buf) : std::string(buf) + "/" + std::to_string(bits_);
  }
  if (family_ == 6) {
    ::inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
    return bits_ == 128 ? std::string(buf) : std::string(buf) + "/" + std::to_string(bits_);
  }
  return {};
}

std::size_t PeerAddress::Hash() const {
  std::uint64_t lo = 0, hi = 0;
  std::memcpy(&lo, bytes_.data(), 8);
  std::memcpy(&hi, bytes_.data() + 8, 8);
  // Mixed so that addresses differing in one byte spread over the table's shards.
  std::uint64_t h = (lo ^ (hi * 0x9e3779b97f4a7c15ull) ^ family_ ^ (std::uint64_t{bits_} << 8)) *
                    0xff51afd7ed558ccdull;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

}  // namespace goutils::dnet
