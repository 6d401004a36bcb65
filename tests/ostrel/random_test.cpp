// The process-wide generator's range and the secure source.
#include "ostrel/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "ostrel/panic.h"

namespace ostrel {
namespace {

TEST(Random, Int63nStaysInRange) {
  std::set<std::int64_t> seen;
  for (int i = 0; i < 2000; i++) {
    std::int64_t v = RandInt63n(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);
  EXPECT_EQ(RandInt63n(1), 0);
  EXPECT_THROW(RandInt63n(0), Panic);
}

TEST(Random, SecureRandomFillsTheBuffer) {
  std::array<std::uint8_t, 64> a{}, b{};
  ASSERT_EQ(SecureRandom(a), nullptr);
  ASSERT_EQ(SecureRandom(b), nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(SecureRandom(std::span<std::uint8_t>()), nullptr);
}

}  // namespace
}  // namespace ostrel
