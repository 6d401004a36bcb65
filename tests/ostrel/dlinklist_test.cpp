// The linked list's cursor and sentinels, removal rules, walks and node pool, and the
// synchronised queue on it.
#include "ostrel/dlinklist.h"

#include <gtest/gtest.h>

#include <thread>

#include "ostrel/sync_queue.h"

namespace ostrel {
namespace {

std::vector<std::int64_t> ListInts(const DLinklist& l) {
  std::vector<std::int64_t> out;
  for (const Value& v : l.List())
    out.push_back(v.AsInt());
  return out;
}

TEST(DLinklist, CursorAndSentinels) {
  auto l = NewDlinklist();
  EXPECT_EQ(l->Count(), 0);
  EXPECT_EQ(l->First(), nullptr);
  EXPECT_TRUE(l->List().empty());
  EXPECT_EQ(l->FetchNext(), nullptr);

  auto l2 = NewDlinklist();
  l2->AppendValue(1);
  DLinkNode* only = l2->First();
  EXPECT_EQ(l2->FetchNext(), only);
  EXPECT_EQ(l2->FetchNext(), nullptr);  // parks on the tail sentinel
  EXPECT_EQ(l2->FetchPre(), only);
  EXPECT_EQ(l2->FetchPre(), nullptr);

  DLinkNode* tail = only->Next();
  EXPECT_EQ(tail, l2->Tail());
  EXPECT_EQ(tail->Value, Value("fixTail"));
  EXPECT_EQ(tail->Tag(), 254);
  EXPECT_EQ(tail->Next(), nullptr);
  EXPECT_EQ(l2->Head()->Value, Value("fixHead"));
  EXPECT_EQ(l2->Head()->Tag(), 255);

  EXPECT_EQ(l->SeekFirst(), nullptr);
  EXPECT_EQ(l->FetchPre(), nullptr);
  EXPECT_EQ(l->SeekLast(), nullptr);
  EXPECT_EQ(l->FetchNext(), nullptr);
}

TEST(DLinklist, InsertRemoveAndCursor) {
  DLinklist l;
  for (int i = 1; i <= 3; i++)
    l.AppendValue(i);
  auto zero = NewDlinknode(0);
  l.InsertToFirst(zero.get());
  EXPECT_EQ(ListInts(l), (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(zero->Owner(), &l);

  // Removing the node under the cursor moves the cursor to its successor.
  DLinkNode* second = l.SeekFirst()->Next();
  EXPECT_EQ(l.FetchNext(), second);
  EXPECT_TRUE(l.Remove(second));
  DLinkNode::Free(second);
  EXPECT_EQ(l.FetchPre(), zero.get());
  DLinkNode* last = l.SeekLast();
  EXPECT_TRUE(l.Remove(last));
  EXPECT_EQ(l.FetchNext(), nullptr);  // cursor was left on the tail sentinel
  EXPECT_EQ(l.FetchPre(), l.First()->Next());

  // Nodes not linked here are refused and nothing changes.
  DLinklist other;
  auto stray = NewDlinknode(9);
  other.Append(stray.get());
  EXPECT_FALSE(l.Remove(last));         // already removed
  EXPECT_FALSE(l.Remove(stray.get()));  // in another list
  auto never = NewDlinknode(8);
  EXPECT_FALSE(l.Remove(never.get()));
  EXPECT_EQ(ListInts(l), (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(other.Count(), 1);
  DLinkNode::Free(last);

  EXPECT_EQ(l.RemoveLast()->Value, Value(2));
  EXPECT_EQ(l.RemoveFirst().get(), zero.get());  // not the list's: left to its owner
  EXPECT_EQ(l.RemoveFirst(), nullptr);
  EXPECT_EQ(other.RemoveFirst().get(), stray.get());
}

TEST(DLinklist, RangeAndRangeEx) {
  DLinklist l;
  for (int i = 0; i < 3; i++)
    l.AppendValue(i);
  std::vector<bool> answers = {true, false, true};
  int calls = 0;
  EXPECT_EQ(l.Range([&](Value&) { return answers[calls++]; }), 2);
  EXPECT_EQ(calls, 3);

  calls = 0;
  EXPECT_EQ(l.RangeEx([&](int i, Value&, bool&) {
    calls++;
    return answers[i];
  }),
            1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(l.RangeEx([](int, Value&, bool&) { return true; }), 3);

  int removed = 0;
  EXPECT_EQ(l.RangeEx(
                [](int, Value&, bool& del) {
                  del = true;
                  return true;
                },
                [&](DLinkNodeRef<Value> n) {
                  EXPECT_EQ(n->Value, Value(removed));
                  removed++;
                }),
            3);
  EXPECT_EQ(removed, 3);
  EXPECT_EQ(l.Count(), 0);
  EXPECT_EQ(l.RangeEx([](int, Value&, bool&) { return true; }), 0);
}

TEST(DLinklist, PoolReleasesOnce) {
  auto& pool = detail::DLinkNodePool<std::string>::Instance();
  auto* node = NewDlinknodeFromPoolT<std::string>("x");
  EXPECT_EQ(node->PoolFlag(), 1);
  std::size_t before = pool.FreeCount();
  node->release2Pool();
  EXPECT_EQ(node->PoolFlag(), 2);
  EXPECT_TRUE(node->Value.empty());
  node->release2Pool();
  EXPECT_EQ(pool.FreeCount(), before + 1);
  auto* again = NewDlinknodeFromPoolT<std::string>("y");
  EXPECT_EQ(again, node);  // reused
  again->release2Pool();

  DLinklistT<std::string> l;
  l.AppendValue("direct");
  auto direct = l.RemoveFirst();
  direct->release2Pool();  // made by AppendValue: not the pool's
  EXPECT_EQ(direct->PoolFlag(), 0);
  EXPECT_EQ(pool.FreeCount(), before + 1);

  // A removed pooled node goes back to the pool when its handle is dropped.
  l.Append(NewDlinknodeFromPoolT<std::string>("pooled"));
  l.RemoveFirst();
  EXPECT_EQ(pool.FreeCount(), before + 1);  // took the free node, gave it back
}

TEST(SyncQueue, PushPopPeek) {
  auto q = NewSyncQueue();
  EXPECT_FALSE(q->Pop().has_value());
  EXPECT_FALSE(q->Peek().has_value());
  q->Push(Value("a"));
  q->Push(Value());  // a null value is a value
  EXPECT_EQ(q->Count(), 2);
  EXPECT_EQ(*q->Peek(), Value("a"));
  EXPECT_EQ(*q->Pop(), Value("a"));
  auto null = q->Pop();
  ASSERT_TRUE(null.has_value());
  EXPECT_TRUE(null->IsNull());
  q->Push(1);
  q->Push(2);
  q->Reset();
  EXPECT_EQ(q->Count(), 0);
  q->Push(3);
  q->Push(4);
  EXPECT_EQ(*q->Pop(), Value(3));
  EXPECT_EQ(*q->Pop(), Value(4));
}

TEST(SyncQueue, PopTaskArgMaxFunc) {
  SyncQueueT<int> q;
  for (int i = 0; i < 5; i++)
    q.Push(i);
  std::vector<int> seen;
  EXPECT_EQ(q.PopTaskArgMaxFunc(3,
                                [&](int& v) {
                                  seen.push_back(v);
                                  return true;
                                }),
            3);
  EXPECT_EQ(q.Count(), 2);
  EXPECT_EQ(q.PopTaskArgMaxFunc(0, [](int&) { return true; }), 0);

  SyncQueueT<int> r;
  for (int i = 0; i < 5; i++)
    r.Push(i);
  EXPECT_EQ(r.PopTaskArgMaxFunc(5, [](int& v) { return v != 1; }), 2);
  EXPECT_EQ(r.Count(), 3);
}

TEST(SyncQueue, RangeSnapshotAndDelete) {
  SyncQueueT<int> q;
  for (int i = 0; i < 4; i++)
    q.Push(i);
  std::vector<int> seen;
  q.Range([&](int index, int& v, bool& del) {
    seen.push_back(v);
    if (index == 0) {
      // Popped by someone else after the snapshot: still seen, deleting removes nothing.
      EXPECT_EQ(*q.Pop(), 0);
      q.Push(10);  // may reuse the popped node; must not be removed in its place
      q.Push(11);  // not in the snapshot
      del = true;
    }
    if (v == 2) del = true;
    return v != 3;
  });
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
  std::vector<int> left;
  while (auto v = q.Pop())
    left.push_back(*v);
  EXPECT_EQ(left, (std::vector<int>{1, 3, 10, 11}));
}

TEST(SyncQueue, ConcurrentProducersKeepEveryValue) {
  SyncQueueT<int> q;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; t++) {
    producers.emplace_back([&q, t] {
      for (int i = 0; i < kPerThread; i++)
        q.Push(t * kPerThread + i);
    });
  }
  std::vector<int> got;
  while (got.size() < 4 * kPerThread) {
    if (auto v = q.Pop()) got.push_back(*v);
  }
  for (auto& p : producers)
    p.join();
  std::sort(got.begin(), got.end());
  for (int i = 0; i < 4 * kPerThread; i++)
    ASSERT_EQ(got[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace ostrel
