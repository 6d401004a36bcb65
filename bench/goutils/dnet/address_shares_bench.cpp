// The cost of a take under pressure in a share table of 100,000 addresses that each hold one
// idle connection, while one address holds more than its floor: a connection flood from new
// addresses, each take making a connection of the heavy address yield.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "goutils/dnet/address_shares.h"

namespace {

using goutils::dnet::AddressShares;
using goutils::dnet::PeerAddress;
using goutils::dnet::Room;
using goutils::dnet::Share;
using goutils::dnet::ShareGroup;
using goutils::dnet::ShareLease;

constexpr int kIdleRank = 1;
constexpr Share kFloor{128, 0};

PeerAddress Nth(int base, int i) {
  return PeerAddress::Of(std::to_string(base) + "." + std::to_string((i >> 16) & 255) + "." +
                         std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ":1");
}

// The flood takes on `t`; the addresses that hold are on `held`, a table of the same group
// (another listener), where what yielded is taken again with room to spare: its takes end no
// burst of `t`'s yields, which is logged once.
struct Table {
  explicit Table(int addresses)
      : group(std::make_shared<ShareGroup>()),
        t(std::make_shared<AddressShares>("bench", "", AddressShares::Victim::kNewest, group)),
        held(std::make_shared<AddressShares>("held", "", AddressShares::Victim::kNewest, group)),
        idle(static_cast<std::size_t>(addresses)),
        heavy(kHeavy) {
    for (int i = 0; i < addresses; ++i) {
      ShareLease& l = idle[static_cast<std::size_t>(i)];
      l.OnYield([] {}, kIdleRank);
      (void)l.Take(held, Nth(10, i), 1, kFloor, Room::kPlenty, "bench");
    }
    for (int i = 0; i < kHeavy; ++i) {
      heavy[static_cast<std::size_t>(i)].OnYield([this, i] { yielded.push_back(i); }, kIdleRank);
      (void)heavy[static_cast<std::size_t>(i)].Take(held, kHeavyPeer, 1, kFloor, Room::kPlenty,
                                                    "bench");
    }
  }
  // What yielded comes back, as a client dialling again.
  void Restore() {
    for (int i : yielded) {
      ShareLease& l = heavy[static_cast<std::size_t>(i)];
      l.Release();
      (void)l.Take(held, kHeavyPeer, 1, kFloor, Room::kPlenty, "bench");
    }
    yielded.clear();
  }

  static constexpr int kHeavy = 400;
  inline static const PeerAddress kHeavyPeer = PeerAddress::Of("11.0.0.1:1");
  std::shared_ptr<ShareGroup> group;
  std::shared_ptr<AddressShares> t;
  std::shared_ptr<AddressShares> held;
  std::vector<ShareLease> idle;
  std::vector<ShareLease> heavy;
  std::vector<int> yielded;
};

// One connection of a new address under no room: the heavy address yields, then the
// connection goes and what yielded comes back.
void BM_TakeUnderPressure(benchmark::State& state) {
  Table table(static_cast<int>(state.range(0)));
  int next = 0;
  std::int64_t served = 0;
  for (auto _ : state) {
    ShareLease lease;
    served += lease.Take(table.t, Nth(12, next++ & 0xFFFF), 1, kFloor, Room::kNone, "bench");
    lease.Release();
    table.Restore();
  }
  state.counters["served"] =
      benchmark::Counter(static_cast<double>(served) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_TakeUnderPressure)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The same take and give while descriptors are plenty, for scale.
void BM_TakeWithRoom(benchmark::State& state) {
  Table table(static_cast<int>(state.range(0)));
  int next = 0;
  for (auto _ : state) {
    ShareLease lease;
    benchmark::DoNotOptimize(
        lease.Take(table.t, Nth(12, next++ & 0xFFFF), 1, kFloor, Room::kPlenty, "bench"));
  }
}
BENCHMARK(BM_TakeWithRoom)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
