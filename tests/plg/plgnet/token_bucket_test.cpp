// The console's token bucket and its "N/B" texts.
#include "plg/plgnet/token_bucket.h"

#include <gtest/gtest.h>

namespace plg::plgnet {
namespace {

TEST(TokenBucketTest, StartsFullRefusesBeyondTheBurstAndRefillsOnTheClock) {
  ostrel::ManualClock clock;
  TokenBucket bucket(2, 3, clock);
  EXPECT_TRUE(bucket.Allow());
  EXPECT_TRUE(bucket.Allow());
  EXPECT_TRUE(bucket.Allow());
  EXPECT_FALSE(bucket.Allow());
  clock.Advance(std::chrono::milliseconds(499));
  EXPECT_FALSE(bucket.Allow()) << "less than one token after 499 ms at 2/s";
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(bucket.Allow());
  EXPECT_FALSE(bucket.Allow());
  // A long pause refills no more than the bucket holds.
  clock.Advance(std::chrono::hours(1));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(bucket.Allow()) << i;
  EXPECT_FALSE(bucket.Allow());
}

TEST(TokenBucketTest, SizeZeroRefusesEverything) {
  ostrel::ManualClock clock;
  TokenBucket bucket(100, 0, clock);
  EXPECT_FALSE(bucket.Allow());
  clock.Advance(std::chrono::seconds(10));
  EXPECT_FALSE(bucket.Allow());
}

TEST(TokenBucketTest, RateLimitTexts) {
  struct Case {
    std::string_view text;
    std::int64_t n, b;
  };
  const Case cases[] = {
      {"100/10", 100, 10}, {"2/2", 2, 2}, {"0/0", 0, 0}, {"100", 100, 0}, {"x/5", 0, 5},
      {"5/x", 5, 0},       {"", 0, 0},    {"/7", 0, 7},  {"3/4/5", 3, 0},
  };
  for (const Case& c : cases) {
    const RateLimit limit = ParseRateLimit(c.text);
    EXPECT_EQ(limit.n, c.n) << c.text;
    EXPECT_EQ(limit.b, c.b) << c.text;
  }
}

}  // namespace
}  // namespace plg::plgnet
