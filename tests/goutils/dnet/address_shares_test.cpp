// Per-address shares: how a peer's text becomes its address, what one address may take of a
// table beside others, a table that forgets an address once it holds nothing, and who yields
// to whom under pressure: floors, the order of an address's holders, holdings over a group,
// and the console's newcomers.
#include "goutils/dnet/address_shares.h"

#include <gtest/gtest.h>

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

// Leases of one table, each counting the times it was told to yield.
struct Holders {
  explicit Holders(std::shared_ptr<AddressShares> table) : t(std::move(table)) {}
  // A lease of n for the peer under the room, yielding at the rank (before all others when
  // `first`); its index, or -1 refused.
  int Take(const PeerAddress& peer, std::int64_t n, Share share, Room room, int rank = 0,
           bool first = false) {
    leases.emplace_back();
    yields.push_back(std::make_shared<int>(0));
    if (first) leases.back().YieldFirst();
    leases.back().OnYield([y = yields.back()] { ++*y; }, rank);
    if (!leases.back().Take(t, peer, n, share, room, "x")) return -1;
    return static_cast<int>(leases.size()) - 1;
  }
  int Yields(int i) const { return *yields[static_cast<std::size_t>(i)]; }
  int AllYields() const {
    int n = 0;
    for (const auto& y : yields)
      n += *y;
    return n;
  }
  std::shared_ptr<AddressShares> t;
  std::vector<ShareLease> leases;
  std::vector<std::shared_ptr<int>> yields;
};

TEST(AddressShares, AShareIsAFloorWhileThereIsRoomAndTheHeaviestYieldsWhenNoneIsLeft) {
  Holders h(std::make_shared<AddressShares>("test"));
  const PeerAddress heavy = PeerAddress::Of("10.0.0.1:1");
  const PeerAddress light = PeerAddress::Of("10.0.0.2:1");
  const Share floor2{2, 0};
  // With room, past its floor: a NAT of many peers is served.
  const int answering = h.Take(heavy, 1, floor2, Room::kPlenty, 2);
  const int idle = h.Take(heavy, 1, floor2, Room::kPlenty, 1);
  const int unfinished = h.Take(heavy, 1, floor2, Room::kPlenty, 0);
  const int newest_idle = h.Take(heavy, 1, floor2, Room::kPlenty, 1);
  for (int i = 0; i < 5; ++i)
    ASSERT_GE(h.Take(heavy, 1, floor2, Room::kPlenty, ShareHolder::kNever), 0);
  for (int i : {answering, idle, unfinished, newest_idle})
    ASSERT_GE(i, 0);
  EXPECT_EQ(h.t->Held(heavy), 9);
  // Short: the heaviest, past its floor, takes no more; a lighter address does, and nobody
  // yields while there is still room.
  EXPECT_LT(h.Take(heavy, 1, floor2, Room::kShort), 0);
  EXPECT_GE(h.Take(light, 1, floor2, Room::kShort), 0);
  EXPECT_EQ(h.AllYields(), 0);
  // None left: the lighter address is served once the heaviest yields, two for each take
  // (what yields is given back a moment later): its unfinished take first, then the newest of
  // the next rank; never one marked kNever, never one twice.
  EXPECT_GE(h.Take(light, 1, floor2, Room::kNone), 0);
  EXPECT_EQ(h.Yields(unfinished), 1);
  EXPECT_EQ(h.Yields(newest_idle), 1);
  const int third = h.Take(light, 1, floor2, Room::kNone);
  EXPECT_GE(third, 0);
  EXPECT_EQ(h.Yields(idle), 1);
  EXPECT_EQ(h.Yields(answering), 1);
  EXPECT_EQ(h.AllYields(), 4);
  EXPECT_EQ(h.t->Yielded(), 4u);
  EXPECT_EQ(h.t->Staying(), h.t->Total() - 4) << "what yielded is on its way out";
  // Nothing of the heaviest may yield until what yielded is given back; and the heavy address
  // is not lighter.
  EXPECT_LT(h.Take(light, 1, floor2, Room::kNone), 0);
  EXPECT_LT(h.Take(heavy, 1, floor2, Room::kNone), 0);
  EXPECT_EQ(h.AllYields(), 4);
  // What yielded is given back by its owner, as a closed connection does.
  h.leases[static_cast<std::size_t>(unfinished)].Release();
  EXPECT_EQ(h.t->Held(heavy), 8);
  EXPECT_EQ(h.t->Staying(), h.t->Total() - 3);
  // A lease taken again may yield again.
  EXPECT_TRUE(h.leases[static_cast<std::size_t>(unfinished)].Take(h.t, heavy, 1, floor2,
                                                                  Room::kPlenty, "x"));
  h.leases[static_cast<std::size_t>(third)].Release();
  EXPECT_GE(h.Take(light, 1, floor2, Room::kNone), 0);
  EXPECT_EQ(h.Yields(unfinished), 2);
  h.leases.clear();
  EXPECT_EQ(h.t->Addresses(), 0u);
  EXPECT_EQ(h.t->Total(), 0);
}

// The heaviest address has one holder that may yield (the rest never do): a lighter
// address's take makes it yield, and an address at its floor is not cut for the second yield
// (the rovers of the admin's office).
TEST(AddressShares, OnlyAnAddressNearTheHeaviestYields) {
  Holders h(std::make_shared<AddressShares>("test"));
  const PeerAddress heavy = PeerAddress::Of("10.0.0.1:1");
  const PeerAddress office = PeerAddress::Of("10.0.0.2:1");
  const PeerAddress light = PeerAddress::Of("10.0.0.3:1");
  const Share floor2{2, 0};
  for (int i = 0; i < 5; ++i)
    ASSERT_GE(h.Take(heavy, 1, floor2, Room::kPlenty, ShareHolder::kNever), 0);
  const int idle = h.Take(heavy, 1, floor2, Room::kPlenty, 1);
  const int rovers[] = {h.Take(office, 1, floor2, Room::kPlenty, 1),
                        h.Take(office, 1, floor2, Room::kPlenty, 1)};
  EXPECT_GE(h.Take(light, 1, floor2, Room::kNone), 0);
  EXPECT_EQ(h.Yields(idle), 1);
  EXPECT_EQ(h.Yields(rovers[0]) + h.Yields(rovers[1]), 0);
}

TEST(AddressShares, TheLargestTakeYieldsWhereTheRuleSaysSoAndTablesOfAGroupYieldToEachOther) {
  Holders sizes(std::make_shared<AddressShares>("bytes", "", AddressShares::Victim::kLargest));
  const PeerAddress heavy = PeerAddress::Of("10.0.0.1:1");
  const PeerAddress light = PeerAddress::Of("10.0.0.2:1");
  const Share half{50, 50};
  const int small = sizes.Take(heavy, 10, half, Room::kPlenty);
  const int large = sizes.Take(heavy, 30, half, Room::kPlenty);
  const int newest = sizes.Take(heavy, 5, half, Room::kPlenty);
  // A take of 20 needs a holder of at least 20 to yield.
  EXPECT_GE(sizes.Take(light, 20, half, Room::kNone), 0);
  EXPECT_EQ(sizes.Yields(large), 1);
  EXPECT_EQ(sizes.Yields(small) + sizes.Yields(newest), 0);
  // A take of 12: none left of that size. The address above, holding 20 of the heaviest's 45,
  // is no longer at most half of it after a take of 3, though holders of 3 are left.
  const PeerAddress lighter = PeerAddress::Of("10.0.0.3:1");
  EXPECT_LT(sizes.Take(lighter, 12, half, Room::kNone), 0) << "none left of at least 12";
  EXPECT_LT(sizes.Take(light, 3, half, Room::kNone), 0) << "23 is more than half of 45";

  // The heaviest address on one listener yields to a lighter one on another.
  auto group = std::make_shared<ShareGroup>();
  Holders one(std::make_shared<AddressShares>("one", "", AddressShares::Victim::kNewest, group));
  Holders two(std::make_shared<AddressShares>("two", "", AddressShares::Victim::kNewest, group));
  for (int i = 0; i < 4; ++i)
    ASSERT_GE(one.Take(heavy, 1, Share{8, 0}, Room::kPlenty), 0);
  ASSERT_GE(two.Take(light, 1, Share{8, 0}, Room::kPlenty), 0);
  EXPECT_GE(two.Take(light, 1, Share{8, 0}, Room::kNone), 0);
  EXPECT_EQ(one.Yields(3), 1);
  EXPECT_EQ(one.Yields(2), 1);
  EXPECT_EQ(one.t->Yielded(), 2u) << "counted where the connections were";
  EXPECT_EQ(two.t->Yielded(), 0u);
  // Counted over the group, the heavy address is no lighter on the other listener.
  EXPECT_LT(two.Take(heavy, 1, Share{1, 0}, Room::kShort), 0);
}

// A NAT of streaming rovers above its floor, then many light addresses with no room left: the
// NAT yields down to its floor and no further, its idle connection first; at its floor the
// light addresses are refused, and the NAT's cut rovers come back once they leave.
TEST(AddressShares, ManyLightAddressesCutACrowdToItsFloorAndNoFurther) {
  Holders h(std::make_shared<AddressShares>("test"));
  const PeerAddress nat = PeerAddress::Of("10.0.0.1:1");
  const Share floor4{4, 0};
  std::vector<int> rovers;
  for (int i = 0; i < 7; ++i)
    rovers.push_back(h.Take(nat, 1, floor4, Room::kPlenty, ShareHolder::kStreaming));
  const int idle = h.Take(nat, 1, floor4, Room::kPlenty, ShareHolder::kIdle);
  std::vector<int> light;
  for (int i = 0; i < 8; ++i)
    light.push_back(h.Take(PeerAddress::Of("10.1.0." + std::to_string(i) + ":1"), 1, floor4,
                           Room::kNone, ShareHolder::kIdle));
  EXPECT_EQ(h.Yields(idle), 1) << "an idle connection yields before the streams";
  int cut = 0;
  for (int r : rovers)
    cut += h.Yields(r);
  EXPECT_EQ(cut, 3) << "8 held, floor 4";
  EXPECT_EQ(std::count(light.begin(), light.end(), -1), 6)
      << "two yields per take: two served, the rest refused at the NAT's floor";
  for (int i : light)
    EXPECT_TRUE(i < 0 || h.Yields(i) == 0) << "light addresses are not cut for each other";
  // The cut rovers are given back; the light addresses leave; the rovers come back.
  for (std::size_t i = 0; i < h.leases.size(); ++i)
    if (h.Yields(static_cast<int>(i)) > 0) h.leases[i].Release();
  for (int i : light)
    if (i >= 0) h.leases[static_cast<std::size_t>(i)].Release();
  EXPECT_EQ(h.t->Held(nat), 4);
  EXPECT_EQ(h.t->Staying(), 4);
  for (int i = 0; i < 4; ++i)
    EXPECT_GE(h.Take(nat, 1, floor4, Room::kPlenty, ShareHolder::kStreaming), 0);
}

// The victim is judged as the take is, by what an address holds over every table of the
// group: spread over two listeners, an attacker yields before a heavier NAT on one.
TEST(AddressShares, TheVictimIsJudgedByItsHoldingsOverTheGroup) {
  auto group = std::make_shared<ShareGroup>();
  auto table = [&](const char* name) {
    return std::make_shared<AddressShares>(name, "", AddressShares::Victim::kNewest, group);
  };
  Holders console(table("console")), tcp(table("tcp")), rovers(table("rovers"));
  const PeerAddress attacker = PeerAddress::Of("10.0.0.2:1");
  const PeerAddress nat = PeerAddress::Of("10.0.0.3:1");
  const Share floor4{4, 0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_GE(console.Take(attacker, 1, floor4, Room::kPlenty, ShareHolder::kIdle), 0);
    ASSERT_GE(tcp.Take(attacker, 1, floor4, Room::kPlenty, ShareHolder::kIdle), 0);
  }
  for (int i = 0; i < 7; ++i)
    ASSERT_GE(rovers.Take(nat, 1, floor4, Room::kPlenty, ShareHolder::kStreaming), 0);
  EXPECT_EQ(group->Held(attacker), 10);
  EXPECT_EQ(group->HeaviestOther(nat), 10);
  EXPECT_GE(rovers.Take(PeerAddress::Of("10.0.0.4:1"), 1, floor4, Room::kNone), 0);
  EXPECT_EQ(console.AllYields() + tcp.AllYields(), 2);
  EXPECT_EQ(rovers.AllYields(), 0) << "the NAT, lighter over the group, keeps its rovers";
  EXPECT_EQ(group->HeaviestOther(nat), 8) << "what yields is on its way out";
}

// On the console's listener: a newcomer of an address that holds the most is served as its
// own oldest idle or unfinished connection yields (a TLS proxy in front of the admin), while
// descriptors are short or gone; connections taken to yield first go before all others,
// oldest first, but one answered on the console's pages.
TEST(AddressShares, OnTheConsolesListenerTheOldestIdleYieldsToANewcomer) {
  Holders h(std::make_shared<AddressShares>("console"));
  h.t->YieldIdleToNewcomers();
  Holders plain(std::make_shared<AddressShares>("plain"));
  const PeerAddress proxy = PeerAddress::Of("10.0.0.1:1");
  const Share floor2{2, 0};
  const int answering = h.Take(proxy, 1, floor2, Room::kPlenty, ShareHolder::kAnswering);
  const int oldest = h.Take(proxy, 1, floor2, Room::kPlenty, ShareHolder::kIdle);
  const int next = h.Take(proxy, 1, floor2, Room::kPlenty, ShareHolder::kUnfinished);
  for (Holders* t : {&h, &plain})
    for (int i = 0; i < 3; ++i)
      ASSERT_GE(t->Take(proxy, 1, floor2, Room::kPlenty, ShareHolder::kIdle), 0);
  EXPECT_LT(plain.Take(proxy, 1, floor2, Room::kShort), 0) << "elsewhere the heaviest waits";
  EXPECT_GE(h.Take(proxy, 1, floor2, Room::kShort), 0);
  EXPECT_EQ(h.Yields(oldest), 1);
  EXPECT_GE(h.Take(proxy, 1, floor2, Room::kNone), 0);
  EXPECT_EQ(h.Yields(next), 1) << "the oldest left, unfinished or idle alike";
  EXPECT_EQ(h.Yields(answering), 0);
  EXPECT_EQ(plain.AllYields(), 0);

  // Taken to yield first: the oldest goes before any address's other connections, even a
  // stream, unless it is answered on the console's pages.
  Holders band(std::make_shared<AddressShares>("console"));
  band.t->YieldIdleToNewcomers();
  const PeerAddress a = PeerAddress::Of("10.0.1.1:1"), b = PeerAddress::Of("10.0.1.2:1");
  const int admin = band.Take(a, 1, floor2, Room::kPlenty, ShareHolder::kConsole, true);
  const int first = band.Take(a, 1, floor2, Room::kPlenty, ShareHolder::kStreaming, true);
  const int second = band.Take(b, 1, floor2, Room::kPlenty, ShareHolder::kIdle, true);
  // The second yield of each take: the newest of an address above its floor.
  for (int i = 0; i < 6; ++i)
    ASSERT_GE(band.Take(b, 1, floor2, Room::kPlenty, ShareHolder::kIdle), 0);
  EXPECT_GE(band.Take(PeerAddress::Of("10.0.1.3:1"), 1, floor2, Room::kNone), 0);
  EXPECT_EQ(band.Yields(first), 1);
  EXPECT_EQ(band.Yields(admin) + band.Yields(second), 0);
  band.leases[static_cast<std::size_t>(first)].Release();
  EXPECT_GE(band.Take(PeerAddress::Of("10.0.1.4:1"), 1, floor2, Room::kNone), 0);
  EXPECT_EQ(band.Yields(second), 1);
  EXPECT_EQ(band.Yields(admin), 0);
}

}  // namespace
}  // namespace goutils::dnet
