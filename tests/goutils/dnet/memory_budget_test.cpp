// The peer memory budget: takes past the limit are refused whole, leases give back what they
// hold, concurrent takes never overshoot the limit, and under pressure only a buffer that
// stopped moving or trickles yields.
#include "goutils/dnet/memory_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ostrel/clock.h"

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

TEST(MemoryBudget, OneAddressHoldsAtMostItsShare) {
  MemoryBudget b(100);
  const PeerAddress a = PeerAddress::Of("10.0.0.1:1");
  const PeerAddress c = PeerAddress::Of("10.0.0.2:1");
  struct Step {
    const PeerAddress* peer;
    std::int64_t n;
    bool taken;
  };
  const Step steps[] = {
      {&a, 40, true},      {&a, 11, false},  // half the limit by default
      {&c, 50, true},                        // another address has a share of its own
      {&a, 10, true},                        // up to its share
      {nullptr, 1, false},                   // bytes of no address count in the sum, now full
  };
  for (const Step& s : steps) {
    EXPECT_EQ(b.TryTake(s.n, "x", s.peer ? *s.peer : PeerAddress()), s.taken) << s.n;
  }
  EXPECT_EQ(b.HeldBy(a), 50);
  EXPECT_EQ(b.InUse(), 100);
  EXPECT_EQ(b.Refused(), 2u);
  {
    BudgetLease lease(b, a);
    b.Give(50, a);
    EXPECT_TRUE(lease.GrowTo(30, "x"));
    b.SetAddressShare(40);
    EXPECT_FALSE(lease.GrowTo(41, "x"));
    EXPECT_EQ(lease.Held(), 30);
    EXPECT_EQ(b.HeldBy(a), 30);
  }
  EXPECT_EQ(b.HeldBy(a), 0);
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

// A take the budget's sum refuses gives its address's share back: else an address would be
// refused for good once such refusals added up to its share. The sum refuses a take its share
// allowed when the budget holds more than its limit and what yields (a limit lowered since).
TEST(MemoryBudget, ATakeTheSumRefusesLeavesNothingOfTheAddressShareTaken) {
  MemoryBudget b(100);
  const PeerAddress a = PeerAddress::Of("10.0.0.1:1");
  const PeerAddress c = PeerAddress::Of("10.0.0.2:1");
  const PeerAddress past = PeerAddress::Of("10.0.0.3:1");
  const PeerAddress refused = PeerAddress::Of("10.0.0.4:1");
  std::vector<BudgetLease> held;
  for (int i = 0; i < 20; ++i) {
    held.emplace_back(b, i % 2 == 0 ? a : c);
    held.back().OnYield([] {});
    ASSERT_TRUE(held.back().GrowTo(5, "x"));
  }
  BudgetLease over(b, past);
  ASSERT_TRUE(over.GrowTo(5, "x")) << "served past the limit as a heavier buffer yields";
  ASSERT_GT(b.InUse(), 100);
  b.SetLimit(60);
  // Each makes two more buffers yield: from the fourth on, what yields would make up for it.
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(b.TryTake(5, "x", refused)) << i;
  EXPECT_EQ(b.HeldBy(refused), 0);
  held.clear();
  over.Release();
  b.SetLimit(100);
  EXPECT_TRUE(b.TryTake(50, "x", refused)) << "the address's share is whole again";
  b.Give(50, refused);
  EXPECT_EQ(b.InUse(), 0);
}

// Two addresses hold the budget between them: a third's small buffer is served once the
// largest buffer of the heaviest that can yield was told to; what yielded then goes back.
TEST(MemoryBudget, AThirdAddressIsServedWhileTwoHoldTheBudget) {
  MemoryBudget b(1000);
  const PeerAddress a = PeerAddress::Of("10.0.0.1:1");
  const PeerAddress c = PeerAddress::Of("10.0.0.2:1");
  const PeerAddress third = PeerAddress::Of("10.0.0.3:1");
  std::vector<BudgetLease> held;
  std::vector<std::shared_ptr<int>> yields;
  for (const PeerAddress* p : {&a, &a, &c}) {
    held.emplace_back(b, *p);
    yields.push_back(std::make_shared<int>(0));
    held.back().OnYield([y = yields.back()] { ++*y; });
  }
  ASSERT_TRUE(held[0].GrowTo(100, "small"));
  ASSERT_TRUE(held[1].GrowTo(400, "large"));
  ASSERT_TRUE(held[2].GrowTo(500, "other"));
  EXPECT_EQ(b.InUse(), 1000);
  EXPECT_FALSE(held[2].GrowTo(501, "other")) << "past its share";
  BudgetLease light(b, third);
  EXPECT_TRUE(light.GrowTo(20, "light"));
  EXPECT_EQ(*yields[0] + *yields[1] + *yields[2], 1);
  EXPECT_EQ(*yields[0], 0) << "the heaviest address's largest buffer yields, not its small one";
  EXPECT_LE(b.InUse(), 1020);
  EXPECT_EQ(b.Yielded(), 1u);
  // The heavy addresses take nothing more while none is left.
  BudgetLease more(b, a);
  EXPECT_FALSE(more.GrowTo(10, "more"));
  held.clear();
  light.Release();
  EXPECT_EQ(b.InUse(), 0);
  EXPECT_EQ(b.HeldBy(a) + b.HeldBy(c) + b.HeldBy(third), 0);
}

// The budget full, a light client's buffer grows twice in a row (a body read in two pieces):
// the first take makes a heavy buffer yield, and the second counts what that buffer still
// holds as on its way back, so it is served without another buffer yielding for it.
TEST(MemoryBudget, TwoTakesInARowAfterAYieldAreBothServed) {
  MemoryBudget b(1000);
  const PeerAddress a = PeerAddress::Of("10.0.0.1:1");
  const PeerAddress c = PeerAddress::Of("10.0.0.2:1");
  const PeerAddress light = PeerAddress::Of("10.0.0.3:1");
  std::vector<BudgetLease> held;
  auto yields = std::make_shared<int>(0);
  for (const PeerAddress* p : {&a, &a, &c, &c}) {
    held.emplace_back(b, *p);
    // Told to yield, the buffer is not freed yet: its connection closes a moment later.
    held.back().OnYield([yields] { ++*yields; });
    ASSERT_TRUE(held.back().GrowTo(250, "held"));
  }
  BudgetLease body(b, light);
  EXPECT_TRUE(body.GrowTo(16, "first piece"));
  EXPECT_EQ(*yields, 1);
  EXPECT_TRUE(body.GrowTo(20, "second piece"));
  EXPECT_EQ(*yields, 1) << "the second take made another buffer yield";
  EXPECT_EQ(b.Yielded(), 1u);
  EXPECT_LE(b.InUse(), 1020);
}

// The buffer told to yield is freed before the take that made it yield has ended (its
// connection's strand runs on another thread): the take counts the room freed, not the sum it
// read before, which still held that buffer and no longer showed it as yielding.
TEST(MemoryBudget, ATakeIsServedWhenItsVictimIsFreedBeforeItEnds) {
  MemoryBudget b(1000);
  const PeerAddress light = PeerAddress::Of("10.0.0.3:1");
  std::vector<BudgetLease> held;
  held.reserve(4);
  for (const char* from : {"10.0.0.1:1", "10.0.0.1:2", "10.0.0.2:1", "10.0.0.2:2"}) {
    held.emplace_back(b, PeerAddress::Of(from));
    held.back().OnYield([lease = &held.back()] { lease->Release(); });
    ASSERT_TRUE(held.back().GrowTo(250, "held"));
  }
  BudgetLease body(b, light);
  EXPECT_TRUE(body.GrowTo(20, "light"));
  EXPECT_EQ(b.Yielded(), 1u);
  EXPECT_EQ(b.InUse(), 770);
}

// Under pressure a buffer counts as moving only while what it receives keeps a worker's rate:
// a head finished within 20 s of its first byte (a second more for every 500 bytes, at most
// 40 s), a body or message at 500 bytes a second over the last 4 s once it has come that long.
// A byte a second is stalled however long it keeps coming, and yields to a lighter address;
// what comes steadily, and what is all in, never does.
TEST(MemoryBudget, ABufferMovesOnlyWhileItKeepsItsRateAndOnceAllInNeverYields) {
  using namespace std::chrono_literals;
  enum class Piece { kHead, kBody };
  struct Case {
    const char* what;
    Piece piece;
    int steps;  // each `every` after the last, `bytes` more
    std::chrono::milliseconds every;
    std::size_t bytes;
    bool all_in;                // then the piece is whole
    std::chrono::seconds then;  // and the handler works as long
    bool yields;
  };
  const Case cases[] = {
      {"a body, a byte a second", Piece::kBody, 10, 1000ms, 1, false, 0s, true},
      {"a body, a byte every 0.9 s", Piece::kBody, 12, 900ms, 1, false, 0s, true},
      {"a body at 400 B/s", Piece::kBody, 100, 100ms, 40, false, 0s, true},
      {"a body at 500 B/s in pieces of 250", Piece::kBody, 20, 500ms, 250, false, 0s, false},
      {"a body at 16 KiB a second", Piece::kBody, 100, 100ms, 1638, false, 0s, false},
      {"a body trickling for less than its window", Piece::kBody, 6, 500ms, 1, false, 0s, false},
      {"a head, a byte every 0.9 s, 19.8 s in", Piece::kHead, 23, 900ms, 1, false, 0s, false},
      {"a head, a byte every 0.9 s, 20.7 s in", Piece::kHead, 24, 900ms, 1, false, 0s, true},
      {"a head at 1,000 B/s, 29.9 s in", Piece::kHead, 300, 100ms, 100, false, 0s, false},
      {"a head at 1,000 B/s, 40.9 s in", Piece::kHead, 410, 100ms, 100, false, 0s, true},
      {"a body all in, its handler working a minute", Piece::kBody, 10, 100ms, 1000, true, 60s,
       false},
      {"a trickled message all in at last", Piece::kBody, 12, 900ms, 1, true, 60s, false},
      {"a head all in, its handler working a minute", Piece::kHead, 1, 0ms, 300, true, 60s, false},
  };
  for (const Case& c : cases) {
    ostrel::ManualClock clock;
    MemoryBudget b(1000, clock);
    b.SetAddressShare(1000);  // within its share, only what stopped moving yields
    const PeerAddress crowd = PeerAddress::Of("10.0.0.1:1");
    const PeerAddress light = PeerAddress::Of("10.0.0.2:1");
    auto activity = std::make_shared<Activity>();
    BudgetLease filler(b, crowd);  // never yields
    ASSERT_TRUE(filler.GrowTo(400, "filler"));
    BudgetLease buffer(b, crowd);
    int yielded = 0;
    buffer.OnYield([&] { ++yielded; }, activity);
    if (c.piece == Piece::kHead) {
      activity->BeginHead(clock.Mono());
    } else {
      activity->BeginBody(clock.Mono());
    }
    activity->ReceivedAt(c.bytes, clock.Mono());
    ASSERT_TRUE(buffer.GrowTo(400, "buffer"));
    for (int i = 1; i < c.steps; ++i) {
      clock.Advance(c.every);
      activity->ReceivedAt(c.bytes, clock.Mono());
    }
    if (c.all_in) activity->Complete();
    clock.Advance(c.then);
    // Past the limit: served only by the buffer yielding.
    const bool served = b.TryTake(300, "light", light);
    EXPECT_EQ(served, c.yields) << c.what;
    EXPECT_EQ(yielded, c.yields ? 1 : 0) << c.what;
    if (served) b.Give(300, light);
  }
}

}  // namespace
}  // namespace goutils::dnet
