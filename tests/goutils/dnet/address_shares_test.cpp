// Per-address shares: how a peer's text becomes its address, what one address may take of a
// table beside others, and a table that forgets an address once it holds nothing.
#include "goutils/dnet/address_shares.h"

#include <gtest/gtest.h>

#include <memory>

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

}  // namespace
}  // namespace goutils::dnet
