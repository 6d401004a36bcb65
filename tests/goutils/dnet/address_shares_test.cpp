// Per-address shares: how a peer's text becomes its address, what one address may take of a
// table beside others, a table that forgets an address once it holds nothing, and who yields
// to whom under pressure: floors over a group, what stopped moving before what moves, even
// addresses that settle, and the connections that yield first on the console's listener.
#include "goutils/dnet/address_shares.h"

#include <gtest/gtest.h>

#include "ostrel/clock.h"
#include "ostrel/format.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace goutils::dnet {
namespace {

TEST(PeerAddress, ParsesConnectionTextsIntoTheAddressCounted) {
  struct Case {
    std::string remote;
    std::string text;  // empty: no address
  };
  const Case cases[] = {
      {"192.0.2.1:80", "192.0.2.1"},
      {"192.0.2.1", "192.0.2.1"},
      {"[::ffff:192.0.2.1]:443", "192.0.2.1"},
      {"[2001:db8:1:2:3:4:5:6]:443", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
      {"[::1]:80", "::/64"},
      {"", ""},
      {"pipe", ""},
      {"[2001:db8::1:80", ""},
      {"300.1.1.1:80", ""},
  };
  for (const Case& c : cases) {
    const PeerAddress a = PeerAddress::Of(c.remote);
    EXPECT_EQ(a.Text(), c.text) << c.remote;
    EXPECT_EQ(a.Empty(), c.text.empty()) << c.remote;
  }
  // One subscriber's /64 is one address; the IPv4 form of a mapped address is the same one.
  EXPECT_EQ(PeerAddress::Of("[2001:db8:1:2::1]:1"), PeerAddress::Of("[2001:db8:1:2:ffff::]:2"));
  EXPECT_NE(PeerAddress::Of("[2001:db8:1:2::1]:1"), PeerAddress::Of("[2001:db8:1:3::1]:1"));
  EXPECT_EQ(PeerAddress::Of("[::ffff:10.0.0.1]:5"), PeerAddress::Of("10.0.0.1:6"));
  EXPECT_NE(PeerAddress::Of("10.0.0.1:6"), PeerAddress::Of("10.0.0.2:6"));
}

TEST(AddressShares, AnAddressTakesUpToItsShareAndOthersTakeTheirOwn) {
  AddressShares t("test");
  const PeerAddress a = PeerAddress::Of("10.0.0.1:1");
  const PeerAddress b = PeerAddress::Of("10.0.0.2:1");
  struct Step {
    const PeerAddress* peer;
    std::int64_t n;
    bool taken;
  };
  const Step steps[] = {
      {&a, 2, true},  {&a, 1, true},  {&a, 1, false},  // the share of 3 is full
      {&b, 3, true},  {&b, 1, false},                  // b has a share of its own
      {&a, 4, false},                                  // more than the share at once
  };
  for (const Step& s : steps) {
    EXPECT_EQ(t.TryTake(*s.peer, s.n, 3, "x"), s.taken) << s.peer->Text() << " " << s.n;
  }
  EXPECT_EQ(t.Held(a), 3);
  EXPECT_EQ(t.Held(b), 3);
  EXPECT_EQ(t.Refused(), 3u);
  t.Give(a, 1);
  EXPECT_TRUE(t.TryTake(a, 1, 3, "x"));
  // No share, and no address, refuse nothing.
  EXPECT_TRUE(t.TryTake(a, 100, 0, "x"));
  t.Give(a, 100);
  EXPECT_TRUE(t.TryTake(PeerAddress(), 100, 3, "x"));
  EXPECT_EQ(t.Addresses(), 2u);
  t.Give(a, 3);
  t.Give(b, 3);
  EXPECT_EQ(t.Addresses(), 0u) << "an address that holds nothing has no entry";
  EXPECT_EQ(t.Held(a), 0);
}

TEST(AddressShares, LeasesGiveBackWhatTheyTookOnceAndKeepTheirTable) {
  auto t = std::make_shared<AddressShares>("test");
  const PeerAddress a = PeerAddress::Of("10.0.0.1:1");
  ShareLease outliving;
  {
    ShareLease first;
    ASSERT_TRUE(first.Take(t, a, 1, 2, "x"));
    ShareLease second;
    ASSERT_TRUE(second.Take(t, a, 1, 2, "x"));
    ShareLease third;
    EXPECT_FALSE(third.Take(t, a, 1, 2, "x"));
    EXPECT_FALSE(third.Holds());
    ShareLease moved = std::move(first);
    EXPECT_EQ(t->Held(a), 2);
    second.Release();
    second.Release();
    EXPECT_EQ(t->Held(a), 1);
    EXPECT_TRUE(third.Take(t, a, 1, 2, "x"));
    outliving = std::move(third);
  }
  EXPECT_EQ(t->Held(a), 1);
  // A connection may outlive its listener's table.
  std::weak_ptr<AddressShares> gone = t;
  t.reset();
  EXPECT_FALSE(gone.expired());
  outliving.Release();
  EXPECT_TRUE(gone.expired());
}

TEST(AddressShares, ANewAddressRefusedAtItsFirstTakeLeavesNoEntry) {
  AddressShares t("test");
  const PeerAddress a = PeerAddress::Of("10.0.0.1:1");
  EXPECT_FALSE(t.TryTake(a, 4, 3, "x"));
  EXPECT_FALSE(t.TryTake(a, 4, Share{3, 3}, Room::kShort, "x"));
  EXPECT_EQ(t.Addresses(), 0u);
  EXPECT_EQ(t.Held(a), 0);
  EXPECT_EQ(t.Total(), 0);
}

// Leases of tables of one group on a manual clock, each counting the times it was told to
// yield. A holder moves when given a fresh activity; without one it cannot tell, and counts as
// stopped.
struct Holders {
  explicit Holders(AddressShares::Victim victim = AddressShares::Victim::kNewest)
      : group(std::make_shared<ShareGroup>(victim, clock)), t(Table("test")) {}
  std::shared_ptr<AddressShares> Table(const char* name) {
    return std::make_shared<AddressShares>(name, "", AddressShares::Victim::kNewest, group);
  }
  // Bytes that moved now.
  std::shared_ptr<Activity> Moving() { return std::make_shared<Activity>(clock.Mono()); }
  // A lease of n for the peer on `table` under the room, yielding at the rank (before all
  // others when `first`); its index, or -1 refused.
  int TakeOn(const std::shared_ptr<AddressShares>& table, const PeerAddress& peer, std::int64_t n,
             Share share, Room room, int rank = 0, std::shared_ptr<Activity> activity = nullptr,
             bool first = false) {
    leases.emplace_back();
    yields.push_back(std::make_shared<int>(0));
    if (first) leases.back().YieldFirst();
    leases.back().OnYield([y = yields.back()] { ++*y; }, rank, std::move(activity));
    if (!leases.back().Take(table, peer, n, share, room, "x")) return -1;
    return static_cast<int>(leases.size()) - 1;
  }
  int Take(const PeerAddress& peer, std::int64_t n, Share share, Room room, int rank = 0,
           std::shared_ptr<Activity> activity = nullptr, bool first = false) {
    return TakeOn(t, peer, n, share, room, rank, std::move(activity), first);
  }
  int Yields(int i) const { return *yields[static_cast<std::size_t>(i)]; }
  int AllYields() const {
    int n = 0;
    for (const auto& y : yields)
      n += *y;
    return n;
  }
  // Gives back what was told to yield, as closed connections do.
  void GiveBackYielded() {
    for (std::size_t i = 0; i < leases.size(); ++i)
      if (*yields[i] > 0) leases[i].Release();
  }
  ostrel::ManualClock clock;
  std::shared_ptr<ShareGroup> group;
  std::shared_ptr<AddressShares> t;
  std::vector<ShareLease> leases;
  std::vector<std::shared_ptr<int>> yields;
};

constexpr int kUnfinished = ShareHolder::kUnfinished, kIdle = ShareHolder::kIdle,
              kAnswering = ShareHolder::kAnswering, kStreaming = ShareHolder::kStreaming,
              kConsole = ShareHolder::kConsole, kNever = ShareHolder::kNever;

// Above its floor an address gives what stopped moving first, oldest first, then what is idle,
// then what moves, the newest of the lowest rank; never what the console admitted or what
// never yields, never one twice; two yields a take, as what yields goes a moment later. Short
// of room, an address past its floor takes more only by giving up its own stopped holder.
TEST(AddressShares, AboveItsFloorAnAddressGivesWhatStoppedFirstThenWhatMoves) {
  Holders h;
  const PeerAddress heavy = PeerAddress::Of("10.0.0.1:1");
  const PeerAddress light = PeerAddress::Of("10.0.0.2:1");
  const Share floor2{2, 0};
  const int streaming = h.Take(heavy, 1, floor2, Room::kPlenty, kStreaming);
  const int answering = h.Take(heavy, 1, floor2, Room::kPlenty, kAnswering);
  const int idle = h.Take(heavy, 1, floor2, Room::kPlenty, kIdle, h.Moving());
  const int stalled = h.Take(heavy, 1, floor2, Room::kPlenty, kUnfinished, h.Moving());
  const int newer_idle = h.Take(heavy, 1, floor2, Room::kPlenty, kIdle, h.Moving());
  const int coming = h.Take(heavy, 1, floor2, Room::kPlenty, kUnfinished);
  for (int i = 0; i < 3; ++i) {
    ASSERT_GE(h.Take(heavy, 1, floor2, Room::kPlenty, kNever), 0);
    ASSERT_GE(h.Take(heavy, 1, floor2, Room::kPlenty, kConsole), 0);
  }
  for (int i : {streaming, answering, idle, stalled, newer_idle, coming})
    ASSERT_GE(i, 0);
  // The holders stamped then stop moving; the last unfinished one keeps coming.
  h.clock.Advance(ShareHolder::kStalledAfter);
  h.leases[static_cast<std::size_t>(coming)].OnYield(
      [y = h.yields[static_cast<std::size_t>(coming)]] { ++*y; }, kUnfinished, h.Moving());
  EXPECT_EQ(h.t->Held(heavy), 12);
  // Short: a lighter address is served, and nobody yields while there is still room but the
  // heaviest's own: past its floor it takes one more as its stalled one goes.
  EXPECT_GE(h.Take(light, 1, floor2, Room::kShort, kStreaming), 0);
  EXPECT_EQ(h.AllYields(), 0);
  EXPECT_GE(h.Take(heavy, 1, floor2, Room::kShort, kStreaming), 0);
  EXPECT_EQ(h.Yields(stalled), 1);
  EXPECT_EQ(h.AllYields(), 1);
  const std::vector<std::vector<int>> rounds = {
      {idle, newer_idle}, {coming, answering}, {streaming}};
  for (const auto& round : rounds) {
    ASSERT_GE(h.Take(light, 1, floor2, Room::kNone, kStreaming), 0);
    for (int i : round)
      EXPECT_EQ(h.Yields(i), 1) << i;
  }
  EXPECT_EQ(h.AllYields(), 7);
  EXPECT_EQ(h.t->Yielded(), 7u);
  EXPECT_EQ(h.t->Staying(), h.t->Total() - 7) << "what yielded is on its way out";
  // Nothing else may yield; and the heavy address is not lighter.
  EXPECT_LT(h.Take(light, 1, floor2, Room::kNone, kStreaming), 0);
  EXPECT_LT(h.Take(heavy, 1, floor2, Room::kNone, kStreaming), 0);
  EXPECT_EQ(h.AllYields(), 7);
  // What yielded is given back by its owner, as a closed connection does; a lease taken again
  // may yield again.
  h.leases[static_cast<std::size_t>(stalled)].Release();
  EXPECT_EQ(h.t->Staying(), h.t->Total() - 6);
  EXPECT_TRUE(
      h.leases[static_cast<std::size_t>(stalled)].Take(h.t, heavy, 1, floor2, Room::kPlenty, "x"));
  EXPECT_GE(h.Take(light, 1, floor2, Room::kNone, kStreaming), 0);
  EXPECT_EQ(h.Yields(stalled), 2);
  h.leases.clear();
  EXPECT_EQ(h.t->Addresses(), 0u);
  EXPECT_EQ(h.t->Total(), 0);
}

// Within its floor an address gives only what stopped moving, and only to a taker no heavier
// than it keeps: a body or download that keeps moving, a stream, a raw TCP peer is never cut;
// once nothing of it has stopped a newcomer is refused.
TEST(AddressShares, WithinItsFloorOnlyWhatStoppedMovingYields) {
  Holders h;
  const PeerAddress crowd = PeerAddress::Of("10.0.0.1:1");
  const Share floor8{8, 0};
  const int moving = h.Take(crowd, 1, floor8, Room::kPlenty, kUnfinished, h.Moving());
  const int stream = h.Take(crowd, 1, floor8, Room::kPlenty, kStreaming);
  const int answering = h.Take(crowd, 1, floor8, Room::kPlenty, kAnswering);
  const int idle = h.Take(crowd, 1, floor8, Room::kPlenty, kIdle, h.Moving());
  const int stalled = h.Take(crowd, 1, floor8, Room::kPlenty, kUnfinished, h.Moving());
  const int just_idle = h.Take(crowd, 1, floor8, Room::kPlenty, kIdle);
  h.clock.Advance(ShareHolder::kStalledAfter);
  // The moving one moved again; the one just idle was idle from its start (no activity).
  h.leases[static_cast<std::size_t>(moving)].OnYield([y = h.yields[0]] { ++*y; }, kUnfinished,
                                                     h.Moving());
  std::vector<int> takers;
  for (int i = 0; i < 3; ++i) {
    takers.push_back(h.Take(PeerAddress::Of("10.1.0." + std::to_string(i) + ":1"), 1, floor8,
                            Room::kNone, kIdle, h.Moving()));
  }
  EXPECT_GE(takers[0], 0);
  EXPECT_EQ(h.Yields(stalled), 1) << "what stopped coming first";
  EXPECT_EQ(h.Yields(idle), 1) << "then the oldest idle";
  EXPECT_GE(takers[1], 0);
  EXPECT_EQ(h.Yields(just_idle), 1);
  EXPECT_LT(takers[2], 0) << "nothing left that stopped moving";
  for (int i : {moving, stream, answering})
    EXPECT_EQ(h.Yields(i), 0) << i;
  // A light address's own connection, idle, does not yield to another light address.
  for (int i : takers)
    EXPECT_TRUE(i < 0 || h.Yields(i) == 0);
}

// A connection that has sent nothing since its accept counts as stalled for another address,
// or for its own address's newcomer on another listener, only once it has been quiet for
// kStalledAfter (else it could be cut before its head came: the admin's console request, cut
// for the admin's own new rover); its own address's newcomer on its listener replaces it at
// once.
TEST(AddressShares, ANewConnectionThatSentNothingWaitsAWhileBeforeAnotherAddressCutsIt) {
  Holders h;
  const PeerAddress heavy = PeerAddress::Of("10.0.0.1:1");
  const PeerAddress light = PeerAddress::Of("10.0.0.2:1");
  const Share floor4{4, 0};
  const std::shared_ptr<AddressShares> rovers = h.Table("rovers");
  for (int i = 0; i < 2; ++i)
    ASSERT_GE(h.Take(heavy, 1, floor4, Room::kPlenty, kStreaming), 0);
  const struct {
    PeerAddress newcomer;
    std::shared_ptr<AddressShares> on;
  } cases[] = {{light, h.t}, {heavy, rovers}};
  for (const auto& c : cases) {
    const int fresh =
        h.Take(heavy, 1, floor4, Room::kPlenty, kUnfinished, Activity::Accepted(h.clock.Mono()));
    ASSERT_GE(fresh, 0);
    EXPECT_LT(h.TakeOn(c.on, c.newcomer, 1, floor4, Room::kNone, kStreaming), 0)
        << c.newcomer.Text() << " on " << c.on->Name() << ": cut as it came";
    h.clock.Advance(ShareHolder::kStalledAfter);
    EXPECT_GE(h.TakeOn(c.on, c.newcomer, 1, floor4, Room::kNone, kStreaming), 0);
    EXPECT_EQ(h.Yields(fresh), 1) << "quiet since its accept";
    h.GiveBackYielded();
  }
  const int again =
      h.Take(heavy, 1, floor4, Room::kPlenty, kUnfinished, Activity::Accepted(h.clock.Mono()));
  ASSERT_GE(again, 0);
  EXPECT_GE(h.Take(heavy, 1, floor4, Room::kNone, kUnfinished, Activity::Accepted(h.clock.Mono())),
            0);
  EXPECT_EQ(h.Yields(again), 1) << "its own address's newcomer on its listener replaces it at once";
}

// Of what stopped moving, the oldest goes first: stalled holders, then idle ones, each oldest
// first, to the address's own newcomers (one replacing another) and to another's alike. A
// proxy in front of the admin keeps its newest connections, which its next requests reuse.
TEST(AddressShares, WhatStoppedMovingYieldsOldestFirst) {
  Holders h;
  const PeerAddress proxy = PeerAddress::Of("10.0.0.1:1");
  const Share floor2{2, 0};
  // Without an activity a holder counts as stopped from its take: its standing by its rank.
  const int order[] = {kIdle, kUnfinished, kIdle, kUnfinished, kIdle};
  std::vector<int> held;
  for (int rank : order)
    held.push_back(h.Take(proxy, 1, floor2, Room::kPlenty, rank));
  const int yield_order[] = {held[1], held[3], held[0], held[2], held[4]};
  int next = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_GE(h.Take(proxy, 1, floor2, Room::kShort, kStreaming), 0);
    EXPECT_EQ(h.Yields(yield_order[next++]), 1) << "its own newcomer " << i;
  }
  // Another address's newcomer: two yield for it.
  ASSERT_GE(h.Take(PeerAddress::Of("10.0.0.2:1"), 1, floor2, Room::kNone, kStreaming), 0);
  for (; next < 5; ++next)
    EXPECT_EQ(h.Yields(yield_order[next]), 1) << next;
  EXPECT_EQ(h.AllYields(), 5);
}

// Within their floors, an address is not served by cutting one that would then keep less than
// it holds: else two of like weight would cut each other's connections without end, and
// whatever could yield would be on its way out when a newcomer came. A lighter one is served.
TEST(AddressShares, AddressesOfEvenWeightSettleAndALighterOneIsServed) {
  Holders h;
  const PeerAddress a = PeerAddress::Of("10.0.0.1:1"), b = PeerAddress::Of("10.0.0.2:1");
  const Share floor8{8, 0};
  for (int i = 0; i < 3; ++i)
    ASSERT_GE(h.Take(a, 1, floor8, Room::kPlenty, kStreaming), 0);
  for (int i = 0; i < 4; ++i)
    ASSERT_GE(h.Take(b, 1, floor8, Room::kPlenty, kIdle), 0);
  // a would hold 4 and b keep 3.
  EXPECT_LT(h.Take(a, 1, floor8, Room::kNone, kStreaming), 0);
  EXPECT_EQ(h.AllYields(), 0);
  EXPECT_GE(h.Take(PeerAddress::Of("10.0.0.3:1"), 1, floor8, Room::kNone, kStreaming), 0);
  EXPECT_EQ(h.AllYields(), 2) << "two for the take: what yields goes a moment later";
}

// An address's floor over the group is, table by table, what it holds there up to that
// table's floor, summed: a table's floor protects what is held there and lends nothing
// elsewhere. Each case: what addresses hold first (moving streams, room to spare), then takes
// of one connection each with no room left, what yielded given back before the next.
TEST(AddressShares, AnAddressFloorIsWhatItHoldsOnEachTableUpToThatTablesFloor) {
  enum TableId { kRovers, kGenerous, kSmall, kOther };
  struct Hold {
    const char* peer;  // with "%d": a new address for each take
    TableId table;
    int n;
    Share share;
  };
  struct Case {
    const char* name;
    std::vector<Hold> before;
    Hold takes;  // n of them, one connection each
    int served;
    const char* kept_by;  // whose holdings are checked after
    std::int64_t kept, floor;
  };
  const Share rovers4{4, 0}, rovers6{6, 0}, rovers16{16, 0}, generous{90, 90}, small{2, 2};
  const Case cases[] = {
      // One connection on a listener of floor 90 lends no floor to a crowd on the rovers': heavier
      // than the NAT and past its floor there, the stranger is refused (a borrowed floor of 90
      // cut the NAT to 4).
      {"a generous listener lends nothing",
       {{"10.0.0.1", kRovers, 10, rovers4},
        {"10.0.0.2", kGenerous, 1, generous},
        {"10.0.0.2", kRovers, 12, rovers4}},
       {"10.0.0.2", kRovers, 4, rovers4},
       0,
       "10.0.0.1",
       10,
       4},
      // One connection on a listener of floor 2 lowers no floor: light addresses cut the NAT's
      // rovers to their floor, and its capped connection stays, protected by its own listener.
      {"a capped listener lowers nothing",
       {{"10.0.0.1", kRovers, 10, rovers6}, {"10.0.0.1", kSmall, 1, small}},
       {"10.1.0.%d", kRovers, 16, rovers6},
       2,
       "10.0.0.1",
       7,
       7},
      // A taker's floor counts what it holds on other tables: an address of 10 rovers under a
      // floor of 16 is within its floor when it takes one on a listener of floor 2, and an
      // address past its floor elsewhere gives way to it, down to that floor.
      {"a taker's floor counts every table",
       {{"10.0.0.1", kRovers, 10, rovers16}, {"10.0.0.2", kOther, 6, rovers4}},
       {"10.0.0.1", kSmall, 1, small},
       1,
       "10.0.0.2",
       4,
       4},
  };
  for (const Case& c : cases) {
    Holders h;
    const std::shared_ptr<AddressShares> tables[] = {h.Table("rovers"), h.Table("generous"),
                                                     h.Table("small"), h.Table("other")};
    for (const Hold& b : c.before) {
      for (int i = 0; i < b.n; ++i) {
        ASSERT_GE(h.TakeOn(tables[b.table], PeerAddress::Of(b.peer), 1, b.share, Room::kPlenty,
                           kStreaming),
                  0)
            << c.name;
      }
    }
    int served = 0;
    for (int i = 0; i < c.takes.n; ++i) {
      const std::string_view pattern = c.takes.peer;
      const std::string peer = pattern.find('%') == std::string_view::npos
                                   ? std::string(pattern)
                                   : ostrel::Sprintf(pattern, i);
      served += h.TakeOn(tables[c.takes.table], PeerAddress::Of(peer), 1, c.takes.share,
                         Room::kNone, kStreaming) >= 0;
      h.GiveBackYielded();
    }
    const PeerAddress kept = PeerAddress::Of(c.kept_by);
    EXPECT_EQ(served, c.served) << c.name;
    EXPECT_EQ(h.group->Held(kept), c.kept) << c.name;
    EXPECT_EQ(h.group->Floor(kept), c.floor) << c.name;
  }
}

// A taker is weighed with all it holds, what it has on its way out included, against a floor
// made of the same: an address within its floor whose stalled connection was just cut is within
// it still, and an address past its floor elsewhere gives way to it.
TEST(AddressShares, ATakerWithAHolderOnItsWayOutIsStillWithinItsFloor) {
  Holders h;
  auto small = h.Table("small");
  const PeerAddress a = PeerAddress::Of("10.0.0.1:1"), heavy = PeerAddress::Of("10.0.0.2:1");
  const Share floor4{4, 0}, floor2{2, 0};
  const int stalled = h.Take(a, 1, floor4, Room::kPlenty, kUnfinished);
  for (int i = 0; i < 2; ++i)
    ASSERT_GE(h.Take(a, 1, floor4, Room::kPlenty, kStreaming), 0);
  for (int i = 0; i < 4; ++i)
    ASSERT_GE(h.TakeOn(small, heavy, 1, floor2, Room::kPlenty, kStreaming), 0);
  // A light newcomer: the stalled connection first, then one of the heavy address past its floor.
  ASSERT_GE(h.Take(PeerAddress::Of("10.0.0.3:1"), 1, floor4, Room::kNone, kStreaming), 0);
  ASSERT_EQ(h.Yields(stalled), 1);
  ASSERT_EQ(h.AllYields(), 2);
  // Holding 3 with the one on its way out, the address takes a fourth within its floor of 4.
  EXPECT_GE(h.Take(a, 1, floor4, Room::kNone, kStreaming), 0);
  EXPECT_EQ(h.AllYields(), 3);
  EXPECT_EQ(h.group->Held(heavy) - small->Yielding(), 2) << "the heavy address keeps its floor";
}

// The largest buffer yields where a buffer yields at all: of the heaviest address that keeps at
// least what the taker will hold, only one whose bytes stopped coming, and none that keeps
// moving, however heavy its address.
TEST(AddressShares, OnlyABufferWhoseBytesStoppedYieldsTheLargestFirst) {
  Holders h(AddressShares::Victim::kLargest);
  auto bytes =
      std::make_shared<AddressShares>("bytes", "", AddressShares::Victim::kLargest, h.group);
  const PeerAddress heavy = PeerAddress::Of("10.0.0.1:1");
  const PeerAddress light = PeerAddress::Of("10.0.0.2:1");
  const Share half{100, 100};
  const int small = h.TakeOn(bytes, heavy, 10, half, Room::kPlenty);
  const int large = h.TakeOn(bytes, heavy, 30, half, Room::kPlenty);
  const int moving = h.TakeOn(bytes, heavy, 45, half, Room::kPlenty, kUnfinished, h.Moving());
  ASSERT_GE(moving, 0);
  h.clock.Advance(ShareHolder::kStalledAfter / 2);
  // A take of 20 needs a holder of at least 20 to yield: the stalled 30, not the moving 45.
  EXPECT_GE(h.TakeOn(bytes, light, 20, half, Room::kNone), 0);
  EXPECT_EQ(h.Yields(large), 1);
  EXPECT_EQ(h.Yields(small) + h.Yields(moving), 0);
  // A take of 12: no stalled buffer of that size is left.
  EXPECT_LT(h.TakeOn(bytes, PeerAddress::Of("10.0.0.3:1"), 12, half, Room::kNone), 0);
  EXPECT_EQ(h.Yields(moving), 0);
}

// The heaviest address on one listener yields to a lighter one on another, and is counted where
// its connections were; spread over two listeners, an attacker yields before a NAT that holds
// more on one but less over the group.
TEST(AddressShares, TheVictimIsJudgedByItsHoldingsOverTheGroup) {
  Holders h;
  auto console = h.Table("console"), tcp = h.Table("tcp"), rovers = h.Table("rovers");
  const PeerAddress attacker = PeerAddress::Of("10.0.0.2:1");
  const PeerAddress nat = PeerAddress::Of("10.0.0.3:1");
  const Share floor4{4, 0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_GE(h.TakeOn(console, attacker, 1, floor4, Room::kPlenty, kStreaming), 0);
    ASSERT_GE(h.TakeOn(tcp, attacker, 1, floor4, Room::kPlenty, kStreaming), 0);
  }
  for (int i = 0; i < 7; ++i)
    ASSERT_GE(h.TakeOn(rovers, nat, 1, floor4, Room::kPlenty, kStreaming), 0);
  EXPECT_EQ(h.group->Held(attacker), 10);
  EXPECT_EQ(h.group->HeaviestOther(nat), 10);
  EXPECT_GE(h.TakeOn(rovers, PeerAddress::Of("10.0.0.4:1"), 1, floor4, Room::kNone), 0);
  EXPECT_EQ(console->Yielded() + tcp->Yielded(), 2u) << "counted where the connections were";
  EXPECT_EQ(rovers->Yielded(), 0u) << "the NAT, lighter over the group, keeps its rovers";
  EXPECT_EQ(h.group->HeaviestOther(nat), 8) << "what yields is on its way out";
  // Counted over the group, the attacker is no lighter on the rovers' listener.
  EXPECT_LT(h.TakeOn(rovers, attacker, 1, Share{1, 0}, Room::kShort), 0);
}

// A NAT of streaming rovers above its floor, then many light addresses with no room left: the
// NAT yields down to its floor and no further; at its floor the light addresses are refused,
// and the NAT's cut rovers come back once they leave.
TEST(AddressShares, ManyLightAddressesCutACrowdToItsFloorAndNoFurther) {
  Holders h;
  const PeerAddress nat = PeerAddress::Of("10.0.0.1:1");
  const Share floor4{4, 0};
  std::vector<int> rovers;
  for (int i = 0; i < 8; ++i)
    rovers.push_back(h.Take(nat, 1, floor4, Room::kPlenty, kStreaming));
  std::vector<int> light;
  for (int i = 0; i < 8; ++i)
    light.push_back(h.Take(PeerAddress::Of("10.1.0." + std::to_string(i) + ":1"), 1, floor4,
                           Room::kNone, kStreaming));
  int cut = 0;
  for (int r : rovers)
    cut += h.Yields(r);
  EXPECT_EQ(cut, 4) << "8 held, floor 4";
  EXPECT_EQ(std::count(light.begin(), light.end(), -1), 6)
      << "two yields per take: two served, the rest refused at the NAT's floor";
  for (int i : light)
    EXPECT_TRUE(i < 0 || h.Yields(i) == 0) << "light addresses are not cut for each other";
  h.GiveBackYielded();
  for (int i : light)
    if (i >= 0) h.leases[static_cast<std::size_t>(i)].Release();
  EXPECT_EQ(h.t->Held(nat), 4);
  EXPECT_EQ(h.t->Staying(), 4);
  for (int i = 0; i < 4; ++i)
    EXPECT_GE(h.Take(nat, 1, floor4, Room::kPlenty, kStreaming), 0);
}

// Connections taken to yield first (into the descriptors peers leave to the console) go before
// all others, oldest first, whatever they do, to a newcomer of their own address or of one no
// heavier; never one the console admitted. A newcomer of an address at its floor replaces its
// own oldest idle connection (a TLS proxy in front of the admin), short of room or without.
TEST(AddressShares, WhatYieldsFirstGoesFirstAndAnAddressReplacesItsOwnIdle) {
  Holders h;
  const PeerAddress proxy = PeerAddress::Of("10.0.0.1:1");
  const Share floor2{2, 0};
  const int answering = h.Take(proxy, 1, floor2, Room::kPlenty, kAnswering);
  const int oldest = h.Take(proxy, 1, floor2, Room::kPlenty, kIdle);
  const int next = h.Take(proxy, 1, floor2, Room::kPlenty, kUnfinished);
  for (int i = 0; i < 3; ++i)
    ASSERT_GE(h.Take(proxy, 1, floor2, Room::kPlenty, kStreaming), 0);
  EXPECT_GE(h.Take(proxy, 1, floor2, Room::kShort, kStreaming), 0);
  EXPECT_EQ(h.Yields(next), 1) << "what stopped coming first";
  EXPECT_GE(h.Take(proxy, 1, floor2, Room::kNone, kStreaming), 0);
  EXPECT_EQ(h.Yields(oldest), 1);
  EXPECT_EQ(h.Yields(answering), 0);

  Holders band;
  const PeerAddress a = PeerAddress::Of("10.0.1.1:1"), b = PeerAddress::Of("10.0.1.2:1");
  const int admin = band.Take(a, 1, floor2, Room::kPlenty, kConsole, nullptr, true);
  const int first = band.Take(a, 1, floor2, Room::kPlenty, kStreaming, band.Moving(), true);
  const int second = band.Take(b, 1, floor2, Room::kPlenty, kAnswering, band.Moving(), true);
  for (int i = 0; i < 6; ++i)
    ASSERT_GE(band.Take(b, 1, floor2, Room::kPlenty, kIdle), 0);
  // The second yield of each take: the oldest idle of an address above its floor.
  EXPECT_GE(band.Take(PeerAddress::Of("10.0.1.3:1"), 1, floor2, Room::kNone, kStreaming), 0);
  EXPECT_EQ(band.Yields(first), 1) << "a stream that moves, taken to yield first";
  EXPECT_EQ(band.Yields(admin) + band.Yields(second), 0);
  band.leases[static_cast<std::size_t>(first)].Release();
  EXPECT_GE(band.Take(PeerAddress::Of("10.0.1.4:1"), 1, floor2, Room::kNone, kStreaming), 0);
  EXPECT_EQ(band.Yields(second), 1);
  EXPECT_EQ(band.Yields(admin), 0) << "what the console admitted never yields";
  EXPECT_EQ(band.AllYields(), 4);
}

// The console's last descriptors (what yields first) go to a newcomer whose address holds none
// of them that may yield, whatever it holds elsewhere: the admin, holding rovers on another
// listener and its WebSocket there, is served while strangers of one connection each hold them
// all. A newcomer whose address holds some there takes from an address holding at least as
// many, oldest first, else its own: the admin's second connection, before its first has shown
// its head, takes a stranger's, and an address churning there cuts its own, never a lighter
// address's. Each holder yields once; with all on their way out a newcomer is refused.
TEST(AddressShares, TheConsolesLastDescriptorsGoToANewcomerHoldingNoneThere) {
  Holders h;
  auto rovers = h.Table("rovers");
  const PeerAddress admin = PeerAddress::Of("10.0.0.1:1"), churner = PeerAddress::Of("10.0.0.9:1");
  const Share floor8{8, 0};
  auto stranger = [](int i) { return PeerAddress::Of("10.2.0." + std::to_string(i) + ":1"); };
  // A listed holder that moves: a connection answered, or one that just came.
  auto listed = [&](const PeerAddress& peer, int rank) {
    return h.Take(peer, 1, floor8, Room::kNone, rank, Activity::Accepted(h.clock.Mono()), true);
  };
  for (int i = 0; i < 3; ++i)
    ASSERT_GE(h.TakeOn(rovers, admin, 1, floor8, Room::kPlenty, kStreaming), 0);
  const int websocket = h.Take(admin, 1, floor8, Room::kPlenty, kConsole, nullptr, true);
  std::vector<int> strangers;
  for (int i = 0; i < 4; ++i)
    strangers.push_back(
        h.Take(stranger(i), 1, floor8, Room::kPlenty, kAnswering, h.Moving(), true));
  std::vector<int> churned;
  for (int i = 0; i < 3; ++i)
    churned.push_back(h.Take(churner, 1, floor8, Room::kPlenty, kAnswering, h.Moving(), true));
  struct Step {
    const char* what;
    PeerAddress taker;
    int yields;  // the lease told to yield; -1: refused
  };
  const int first_of_admin = static_cast<int>(h.leases.size());
  const Step steps[] = {
      {"the admin's newcomer, its address holding 4 elsewhere", admin, strangers[0]},
      {"the admin's second newcomer, its first not yet shown", admin, strangers[1]},
      {"the churner's newcomer cuts its own oldest", churner, churned[0]},
      {"a stranger's newcomer takes the oldest", stranger(7), strangers[2]},
  };
  for (const Step& step : steps) {
    const int before = h.AllYields();
    const int taken = listed(step.taker, kUnfinished);
    EXPECT_EQ(taken >= 0, step.yields >= 0) << step.what;
    if (step.yields >= 0) {
      EXPECT_EQ(h.Yields(step.yields), 1) << step.what;
    }
    EXPECT_EQ(h.AllYields(), before + (step.yields >= 0 ? 1 : 0)) << step.what;
  }
  EXPECT_EQ(h.Yields(first_of_admin), 0) << "the admin's connection that came first";
  EXPECT_EQ(h.Yields(websocket), 0) << "what the console admitted";
  // Newcomers that do not stay there take the 7 left that may yield, one each, then are
  // refused: nothing is told twice.
  int served = 0;
  while (served < 20 && h.Take(stranger(10 + served), 1, floor8, Room::kNone, kUnfinished,
                               Activity::Accepted(h.clock.Mono())) >= 0) {
    ++served;
  }
  EXPECT_EQ(served, 7);
  for (std::size_t i = 0; i < h.yields.size(); ++i)
    EXPECT_LE(*h.yields[i], 1) << i;
  EXPECT_EQ(h.Yields(websocket), 0);
}

}  // namespace
}  // namespace goutils::dnet
