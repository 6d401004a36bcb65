// The peer send budget: past its limit the non-reader holding the most, quiet the longest, goes
// first whoever else holds bytes; readers only once no non-reader holds any; what was let go
// counts as free until its link ends.
#include "goutils/dnet/send_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/clock.h"

namespace goutils::dnet {
namespace {

using namespace std::chrono_literals;

// A peer's queue before the take: what it holds and how long it took nothing (at most 10 s). A
// fresh one took its last bytes that long ago with nothing queued, and is queued its bytes now.
struct HeldQueue {
  const char* name;
  std::int64_t bytes;
  int quiet_s;
  bool fresh = false;
};

struct TakeCase {
  const char* what;
  std::vector<HeldQueue> peers;
  const char* taker;  // one of the peers, or a new one
  std::int64_t n;
  bool taken;
  std::vector<std::string> gone;
};

TEST(SendBudget, PastTheLimitTheNonReaderHoldingTheMostGoesFirst) {
  const TakeCase cases[] = {
      {"the non-reader holding the most goes",
       {{"a", 300, 5}, {"b", 400, 3}, {"reader", 200, 0}},
       "t",
       200,
       true,
       {"b"}},
      {"of two holding as much, the one quiet the longer goes",
       {{"a", 400, 3}, {"b", 400, 6}, {"reader", 100, 0}},
       "t",
       200,
       true,
       {"b"}},
      {"a light non-reader goes before a reader holding more (a NAT's)",
       {{"nat", 600, 0}, {"stranger", 300, 4}},
       "admin",
       200,
       true,
       {"stranger"}},
      {"non-readers go until the take fits, one quiet 1 s is a reader",
       {{"a", 300, 3}, {"b", 300, 5}, {"c", 300, 4}, {"slow", 50, 1}},
       "t",
       500,
       true,
       {"b", "c"}},
      {"a peer that begins to hold bytes is no non-reader, however long it took none",
       {{"fresh", 400, 10, true}, {"a", 300, 3}},
       "t",
       400,
       true,
       {"a"}},
      {"with no non-reader, the reader holding more than the taker would goes",
       {{"r1", 500, 0}, {"r2", 300, 1}},
       "t",
       300,
       true,
       {"r1"}},
      {"no non-reader, no reader holding more: refused, nobody goes",
       {{"r1", 250, 0}, {"r2", 250, 0}, {"t", 450, 0}},
       "t",
       100,
       false,
       {}},
      {"a non-reader taking more is let go itself",
       {{"t", 600, 5}, {"reader", 300, 0}},
       "t",
       200,
       false,
       {"t"}},
  };
  for (const TakeCase& c : cases) {
    ostrel::ManualClock clock;
    SendBudget b(1 << 30, clock);
    std::map<std::string, std::unique_ptr<SendHold>> holds;
    std::vector<std::string> gone;
    auto make = [&](const std::string& name) {
      holds[name] = std::make_unique<SendHold>(b, name, [&gone, name] { gone.push_back(name); });
    };
    for (const HeldQueue& p : c.peers) {
      make(p.name);
      if (!p.fresh) {
        ASSERT_TRUE(holds[p.name]->Queued(p.bytes)) << c.what;
      }
    }
    for (int s = 10; s >= 0; --s) {
      for (const HeldQueue& p : c.peers) {
        if (p.quiet_s == s) holds[p.name]->Taken(0);
      }
      if (s > 0) clock.Advance(1s);
    }
    for (const HeldQueue& p : c.peers) {
      if (p.fresh) {
        ASSERT_TRUE(holds[p.name]->Queued(p.bytes)) << c.what;
      }
    }
    b.SetLimit(1000);
    if (!holds.contains(c.taker)) make(c.taker);
    EXPECT_EQ(holds[c.taker]->Queued(c.n), c.taken) << c.what;
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, c.gone) << c.what;
    EXPECT_EQ(b.LetGo(), c.gone.size()) << c.what;
    for (const std::string& name : c.gone)
      EXPECT_TRUE(holds[name]->LetGo()) << c.what << ": " << name;
  }
}

// The budget full, a reader's take lets a non-reader go; its queue is on its way back, so the
// reader's next take is served without another going. The peer let go takes nothing more, and
// what it held is back once its link ends.
TEST(SendBudget, WhatWasLetGoCountsAsFreeUntilItsLinkEnds) {
  ostrel::ManualClock clock;
  SendBudget b(1000, clock);
  int let_go = 0;
  SendHold quiet(b, "quiet", [&] { ++let_go; });
  SendHold other(b, "other", [&] { ++let_go; });
  SendHold reader(b, "reader", [] {});
  ASSERT_TRUE(quiet.Queued(500));
  ASSERT_TRUE(other.Queued(100));
  ASSERT_TRUE(reader.Queued(300));
  clock.Advance(5s);
  other.Taken(0);
  reader.Taken(300);
  EXPECT_TRUE(reader.Queued(200));
  EXPECT_TRUE(reader.Queued(200));
  EXPECT_EQ(let_go, 0);
  EXPECT_TRUE(reader.Queued(200)) << "past the limit: the non-reader goes";
  EXPECT_EQ(let_go, 1);
  EXPECT_TRUE(reader.Queued(200)) << "what it holds is on its way back";
  EXPECT_TRUE(quiet.LetGo());
  EXPECT_FALSE(quiet.Queued(1));
  EXPECT_EQ(let_go, 1);
  EXPECT_EQ(b.InUse(), 1400);
  quiet.Release();
  EXPECT_EQ(b.InUse(), 900);
  reader.Taken(1000);  // more than it holds: all it holds
  EXPECT_EQ(reader.Held(), 0);
  EXPECT_EQ(b.InUse(), 100);
}

}  // namespace
}  // namespace goutils::dnet
