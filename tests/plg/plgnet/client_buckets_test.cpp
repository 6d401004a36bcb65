// The per-address buckets of the console's rate limits: each address spends its own tokens,
// and the table keeps a bounded number of addresses and paths.
#include "plg/plgnet/client_buckets.h"

#include <gtest/gtest.h>

#include <string>

namespace plg::plgnet {
namespace {

using Verdict = ClientBuckets::Verdict;

TEST(ClientBucketsTest, EachAddressSpendsItsOwnTokens) {
  ostrel::ManualClock clock;
  ClientBuckets buckets(clock);
  buckets.SetLimits({1, 3}, {1, 2});
  struct Step {
    const char* client;
    const char* path;
    Verdict want;
    ostrel::Duration before{};
  };
  const Step steps[] = {
      {"a", "/x", Verdict::kAdmitted},
      {"a", "/x", Verdict::kAdmitted},
      {"a", "/x", Verdict::kPathRefused},  // a token of all three went on it
      {"a", "/y", Verdict::kAllRefused},
      {"b", "/x", Verdict::kAdmitted},
      {"b", "/y", Verdict::kAdmitted},
      {"b", "/x", Verdict::kAdmitted},
      {"b", "/z", Verdict::kAllRefused},
      // One second: one token back in each bucket.
      {"a", "/y", Verdict::kAdmitted, std::chrono::seconds(1)},
      {"a", "/x", Verdict::kAllRefused},
      {"b", "/x", Verdict::kAdmitted},
  };
  int i = 0;
  for (const Step& s : steps) {
    clock.Advance(s.before);
    EXPECT_EQ(buckets.Take(s.client, s.path), s.want) << "step " << i << ": " << s.client;
    ++i;
  }
}

TEST(ClientBucketsTest, OnlyAChangedLimitRefillsTheBuckets) {
  ostrel::ManualClock clock;
  ClientBuckets buckets(clock);
  buckets.SetLimits({1, 1}, {1, 5});
  EXPECT_EQ(buckets.Take("a", "/x"), Verdict::kAdmitted);
  buckets.SetLimits({1, 1}, {1, 5});
  EXPECT_EQ(buckets.Take("a", "/x"), Verdict::kAllRefused) << "an unchanged limit keeps its use";
  buckets.SetLimits({1, 2}, {1, 1});
  EXPECT_EQ(buckets.Take("a", "/x"), Verdict::kAdmitted);
  EXPECT_EQ(buckets.Take("a", "/x"), Verdict::kPathRefused);
  // Limits off: nothing refused, nothing kept.
  buckets.SetLimits({0, 0}, {0, 0});
  EXPECT_EQ(buckets.Clients(), 0u);
  for (int n = 0; n < 10; ++n)
    EXPECT_EQ(buckets.Take("a", "/x"), Verdict::kAdmitted);
  EXPECT_EQ(buckets.Clients(), 0u);
}

TEST(ClientBucketsTest, TheTableForgetsTheLeastRecentlyUsedAddressAndPath) {
  ostrel::ManualClock clock;
  ClientBuckets buckets(clock);
  buckets.SetLimits({1, 1}, {1, 1});
  EXPECT_EQ(buckets.Take("old", "/x"), Verdict::kAdmitted);
  EXPECT_EQ(buckets.Take("busy", "/x"), Verdict::kAdmitted);
  for (std::size_t n = 0; n + 1 < ClientBuckets::kMaxClients; ++n) {
    // "busy" is used again between the others, so it stays the most recent of the old ones.
    if (n % 512 == 0) {
      EXPECT_EQ(buckets.Take("busy", "/x"), Verdict::kAllRefused) << n;
    }
    (void)buckets.Take("c" + std::to_string(n), "/x");  // fills the table
  }
  EXPECT_EQ(buckets.Clients(), ClientBuckets::kMaxClients);
  // "old" was forgotten: it comes back with a full bucket; "busy" was kept, still empty.
  EXPECT_EQ(buckets.Take("old", "/x"), Verdict::kAdmitted);
  EXPECT_EQ(buckets.Take("busy", "/x"), Verdict::kAllRefused);
  EXPECT_EQ(buckets.Clients(), ClientBuckets::kMaxClients);

  // Paths of one address: the least recently used is forgotten past the bound.
  buckets.SetLimits({1000, 1000}, {1, 1});
  EXPECT_EQ(buckets.Take("p", "/first"), Verdict::kAdmitted);
  EXPECT_EQ(buckets.Take("p", "/kept"), Verdict::kAdmitted);
  for (std::size_t n = 0; n + 2 < ClientBuckets::kMaxPathsPerClient; ++n)
    EXPECT_EQ(buckets.Take("p", "/p" + std::to_string(n)), Verdict::kAdmitted);
  EXPECT_EQ(buckets.Take("p", "/kept"), Verdict::kPathRefused) << "all paths still held";
  EXPECT_EQ(buckets.Take("p", "/one-more"), Verdict::kAdmitted);
  EXPECT_EQ(buckets.Take("p", "/first"), Verdict::kAdmitted) << "forgotten, back full";
  EXPECT_EQ(buckets.Take("p", "/kept"), Verdict::kPathRefused);
}

}  // namespace
}  // namespace plg::plgnet
