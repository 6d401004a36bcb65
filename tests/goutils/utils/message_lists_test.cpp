// The bounded message lists: trimming, walks and the time-stamped message of SyncCycleList,
// the order of latest use in RingStrlist, and overflow, pairs and removal in QueueMax.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "goutils/utils/queue_max.h"
#include "goutils/utils/ring_strlist.h"
#include "goutils/utils/sync_cycle_list.h"

namespace goutils::utils {
namespace {

using ostrel::Args;
using ostrel::Value;

std::vector<std::int64_t> FirstInts(const SyncCycleList& list) {
  std::vector<std::int64_t> out;
  list.Range([&](const Args& e) {
    out.push_back(e.at(0).AsInt());
    return true;
  });
  return out;
}

TEST(SyncCycleList, KeepsTheNewestEntriesUpToItsMaximum) {
  auto list = NewSyncCycleList();
  std::vector<Value> dropped;
  list->OnRemoveEvent = [&](const Args& e) { dropped.push_back(e.at(0)); };
  for (int i = 0; i < 1025; i++)
    list->Push(i, "msg");
  EXPECT_EQ(list->Count(), 1024);
  EXPECT_EQ(list->PeekFirst()->at(0), Value(1));
  EXPECT_EQ(dropped, std::vector<Value>{Value(0)});

  // A lower maximum takes effect at the next push.
  list->ConfigMaxSize(10);
  EXPECT_EQ(list->Count(), 1024);
  list->Push(1025);
  EXPECT_EQ(list->Count(), 10);
  std::vector<std::int64_t> expect;
  for (int i = 1016; i <= 1025; i++)
    expect.push_back(i);
  EXPECT_EQ(FirstInts(*list), expect);

  // No maximum: nothing is dropped.
  list->ConfigMaxSize(0);
  for (int i = 0; i < 20; i++)
    list->Push(i);
  EXPECT_EQ(list->Count(), 30);
}

TEST(SyncCycleList, WalksCountTheirCallsAndMayChangeTheList) {
  SyncCycleList list;
  EXPECT_EQ(list.Clear(), 0);
  EXPECT_FALSE(list.PeekFirst().has_value());
  EXPECT_FALSE(list.RemoveFirst().has_value());
  for (int i = 1; i <= 3; i++)
    list.Push(i);

  std::vector<std::int64_t> seen;
  EXPECT_EQ(list.RangeDesc([&](const Args& e) {
    seen.push_back(e[0].AsInt());
    return false;
  }),
            1);
  EXPECT_EQ(seen, std::vector<std::int64_t>{3});

  // A visitor that pushes and removes works on the copy taken before the walk.
  EXPECT_EQ(list.Range([&](const Args&) {
    list.Push(9);
    list.RemoveFirst();
    return true;
  }),
            3);
  EXPECT_EQ(FirstInts(list), (std::vector<std::int64_t>{9, 9, 9}));

  auto first = list.RemoveFirst();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->at(0), Value(9));
  EXPECT_EQ(list.Clear(), 2);
  EXPECT_EQ(list.Count(), 0);
}

TEST(SyncCycleList, LogMsgStoresOneTimeStampedText) {
  SyncCycleList list;
  list.LogMsg("连接[%s]断开, code:%d", "caster", 7);
  ASSERT_EQ(list.Count(), 1);
  Args entry = *list.PeekFirst();
  ASSERT_EQ(entry.size(), 1u);
  const std::string& text = entry[0].AsString();
  // "[2006-01-02 15:04:05]" and the message right after it.
  ASSERT_EQ(text.size(), 21 + std::string("连接[caster]断开, code:7").size());
  EXPECT_EQ(text.front(), '[');
  EXPECT_EQ(text[5], '-');
  EXPECT_EQ(text[20], ']');
  EXPECT_EQ(text.substr(21), "连接[caster]断开, code:7");
}

TEST(SyncCycleList, ConcurrentPushesKeepTheCountWithinTheMaximum) {
  SyncCycleList list;
  list.ConfigMaxSize(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&list, t] {
      for (int i = 0; i < 2000; i++) {
        list.Push(t, i);
        if (i % 64 == 0) list.Range([](const Args&) { return true; });
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(list.Count(), 100);
  int walked = list.Range([](const Args& e) { return e.size() == 2; });
  EXPECT_EQ(walked, 100);
}

TEST(RingStrlist, KeepsTextsInOrderOfLatestUse) {
  RingStrlist ring(3);
  for (const char* t : {"a", "b", "c", "a"})
    ring.CheckWrite(t);
  EXPECT_EQ(ring.Join(","), "b,c,a");
  EXPECT_EQ(ring.IndexLastWrite("a"), 0);
  EXPECT_EQ(ring.IndexLastWrite("c"), 1);
  EXPECT_EQ(ring.IndexLastWrite("b"), 2);
  EXPECT_EQ(ring.IndexLastWrite("x"), -1);
  EXPECT_EQ(ring.Index("a"), 0);

  ring.CheckWrite("d");  // replaces the oldest, b
  EXPECT_EQ(ring.Join(","), "c,a,d");
  EXPECT_EQ(ring.Index("b"), -1);

  // Moving a middle text keeps the others' order, whichever side of the write index it is.
  EXPECT_TRUE(ring.Move2Last("a"));
  EXPECT_EQ(ring.Join(","), "c,d,a");
  EXPECT_TRUE(ring.Move2Last("c"));
  EXPECT_EQ(ring.Join(","), "d,a,c");
  EXPECT_TRUE(ring.Move2Last("c"));
  EXPECT_EQ(ring.Join(","), "d,a,c");
  EXPECT_FALSE(ring.Move2Last("zz"));
}

TEST(RingStrlist, MovesFromEitherSideOfTheWriteIndex) {
  RingStrlist ring(5);
  for (const char* t : {"a", "b", "c", "d", "e", "f", "g"})
    ring.WriteVal(t);
  // Slots: f g c d e, write index 2 (c is the oldest).
  ASSERT_EQ(ring.Join(","), "c,d,e,f,g");
  EXPECT_TRUE(ring.Move2Last("d"));  // above the write index
  EXPECT_EQ(ring.Join(","), "c,e,f,g,d");
  EXPECT_TRUE(ring.Move2Last("f"));  // below the write index
  EXPECT_EQ(ring.Join(","), "c,e,g,d,f");
  EXPECT_EQ(ring.IndexLastWrite("c"), 4);
}

TEST(RingStrlist, RemoveLeavesAnEmptySlotThatIsWrittenNext) {
  struct Case {
    const char* remove;
    const char* after;
    const char* after_write;
  };
  // Ring of 4 written with a..f: slots e f c d, write index 2.
  const Case cases[] = {
      {"f", ",c,d,e", "c,d,e,x"},    // the newest
      {"c", ",d,e,f", "d,e,f,x"},    // the oldest
      {"d", ",c,e,f", "c,e,f,x"},    // above the write index
      {"e", ",c,d,f", "c,d,f,x"},    // below the write index
      {"zz", "c,d,e,f", "d,e,f,x"},  // absent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remove);
    RingStrlist ring(4);
    for (const char* t : {"a", "b", "c", "d", "e", "f"})
      ring.WriteVal(t);
    EXPECT_EQ(ring.Remove(c.remove), std::string(c.remove) != "zz");
    EXPECT_EQ(ring.Join(","), c.after);
    ring.WriteVal("x");
    EXPECT_EQ(ring.Join(","), c.after_write);
  }
}

TEST(RingStrlist, ResetAndWriteIndex) {
  RingStrlist ring(3);
  ring.WriteVal("a");
  ring.WriteVal("b");
  EXPECT_EQ(ring.GetLastWriteIdx(), 1);
  ring.Reset();
  EXPECT_EQ(ring.Join(","), ",,");
  ring.WriteVal("c");  // goes to the slot that was the oldest
  EXPECT_EQ(ring.Index("c"), 2);
  EXPECT_EQ(ring.GetLastWriteIdx(), 2);
  ring.MoveWriteIdx(4);
  EXPECT_EQ(ring.GetLastWriteIdx(), 0);
  ring.MoveWriteIdx(-1);
  EXPECT_EQ(ring.GetLastWriteIdx(), 1);

  RingStrlist empty(0);
  empty.WriteVal("a");
  empty.CheckWrite("a");
  empty.MoveWriteIdx(3);
  EXPECT_EQ(empty.Join(","), "");
  EXPECT_EQ(empty.Index("a"), -1);
}

TEST(QueueMax, DropsTheOldestWhenFull) {
  struct Case {
    std::int64_t max;
    int pushes;
    std::vector<Value> kept;
    std::vector<Value> dropped;
  };
  const Case cases[] = {
      {5, 6, {2, 3, 4, 5, 6}, {1}},
      {0, 3, {3}, {1, 2}},
      {-1, 7, {1, 2, 3, 4, 5, 6, 7}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    QueueMax q(c.max);
    std::vector<Value> dropped;
    q.OnRemoveFunc = [&](QueueMax& owner, const Value& v) {
      EXPECT_EQ(&owner, &q);
      dropped.push_back(v);
    };
    for (int i = 1; i <= c.pushes; i++)
      q.Push(i);
    EXPECT_EQ(q.PeekAll(), c.kept);
    EXPECT_EQ(dropped, c.dropped);
  }
}

TEST(QueueMax, PopPeekAndCursor) {
  QueueMax q(5);
  std::vector<Value> removed;
  q.OnRemoveFunc = [&](QueueMax&, const Value& v) { removed.push_back(v); };
  EXPECT_FALSE(q.Pop().has_value());
  EXPECT_FALSE(q.FetchLast().has_value());
  for (int i = 1; i <= 3; i++)
    q.Push(i);
  EXPECT_EQ(*q.Peek(), Value(1));
  EXPECT_EQ(*q.FetchLast(), Value(3));
  EXPECT_EQ(*q.FetchPre(), Value(2));
  EXPECT_EQ(*q.FetchPre(), Value(1));
  EXPECT_FALSE(q.FetchPre().has_value());
  EXPECT_EQ(*q.Pop(), Value(1));
  EXPECT_EQ(removed, std::vector<Value>{Value(1)});
  EXPECT_EQ(q.Count(), 2);
  EXPECT_EQ(q.PeekLast(), (std::vector<Value>{2, 3}));
}

TEST(QueueMax, CheckMatchNComparesTheNewestPairs) {
  QueueMax q(-1);
  std::vector<std::pair<Value, Value>> calls;
  auto ascending = [&](const Value& older, const Value& newer) {
    calls.emplace_back(older, newer);
    return older.AsInt() < newer.AsInt();
  };
  q.Push(9);
  EXPECT_FALSE(q.CheckMatchN(1, ascending));  // one item is never a match
  for (int v : {1, 2, 3})
    q.Push(v);
  EXPECT_TRUE(q.CheckMatchN(3, ascending));
  EXPECT_EQ(calls, (std::vector<std::pair<Value, Value>>{{2, 3}, {1, 2}}));
  calls.clear();
  EXPECT_FALSE(q.CheckMatchN(4, ascending));  // 9 then 1 breaks it, after two good pairs
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_FALSE(q.CheckMatchN(5, ascending));  // fewer than 5 items
  EXPECT_EQ(calls.size(), 3u);
}

TEST(QueueMax, RangeRemovesFlaggedItems) {
  QueueMax q(-1);
  std::vector<Value> removed;
  q.OnRemoveFunc = [&](QueueMax&, const Value& v) { removed.push_back(v); };
  for (int i = 1; i <= 5; i++)
    q.Push(i);
  std::vector<int> positions;
  q.Range([&](int pos, Value& v, bool& del) {
    positions.push_back(pos);
    del = v.AsInt() % 2 == 0;
    return v.AsInt() < 4;
  });
  EXPECT_EQ(positions, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(removed, (std::vector<Value>{2, 4}));
  EXPECT_EQ(q.PeekAll(), (std::vector<Value>{1, 3, 5}));
}

}  // namespace
}  // namespace goutils::utils
