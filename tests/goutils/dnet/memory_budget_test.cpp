// The peer memory budget: takes past the limit are refused whole, leases give back what they
// hold, and concurrent takes never overshoot the limit.
#include "goutils/dnet/memory_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace goutils::dnet {
namespace {

TEST(MemoryBudget, RefusesATakeThatWouldPassTheLimitAndTakesNothingOfIt) {
  MemoryBudget b(100);
  EXPECT_TRUE(b.TryTake(60, "a"));
  EXPECT_FALSE(b.TryTake(41, "b"));
  EXPECT_EQ(b.InUse(), 60);
  EXPECT_EQ(b.Refused(), 1u);
  EXPECT_TRUE(b.TryTake(40, "c"));
  b.Give(100);
  EXPECT_EQ(b.InUse(), 0);
}

TEST(MemoryBudget, LeaseGrowsInStepsAndGivesBackOnceAtItsEnd) {
  MemoryBudget b(100);
  {
    BudgetLease a(b);
    EXPECT_TRUE(a.GrowTo(30, "a"));
    EXPECT_TRUE(a.GrowTo(20, "a"));  // never shrinks by growing
    EXPECT_TRUE(a.GrowTo(70, "a"));
    EXPECT_EQ(b.InUse(), 70);
    EXPECT_FALSE(a.GrowTo(101, "a"));
    EXPECT_EQ(a.Held(), 70);
    BudgetLease moved = std::move(a);
    EXPECT_EQ(b.InUse(), 70);
  }
  EXPECT_EQ(b.InUse(), 0);
}

TEST(MemoryBudget, ConcurrentTakesNeverHoldMoreThanTheLimit) {
  MemoryBudget b(1000);
  std::vector<std::jthread> threads;
  std::atomic<int> taken{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (b.TryTake(7, "x")) {
          taken.fetch_add(1);
          EXPECT_LE(b.InUse(), 1000);
          b.Give(7);
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(b.InUse(), 0);
  EXPECT_GT(taken.load(), 0);
}

}  // namespace
}  // namespace goutils::dnet
