// Session lists: the persistent tree against a plain map under random changes, what a new
// list shares with the one it was made from, and delivery over one list or several merged.
#include "ostrel/subpub/sess_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace ostrel::subpub::detail {
namespace {

SessEntryRef Entry(const std::string& id, std::uint64_t seq, std::vector<std::string>* calls,
                   bool accept = true) {
  return std::make_shared<const SessEntry>(
      SessEntry{id,
                [calls, accept, seq](std::string_view sid, std::string_view, const Args&) {
                  calls->push_back(std::string(sid) + "#" + std::to_string(seq));
                  return accept;
                },
                seq});
}

std::vector<std::string> Ids(const SessList& lst) {
  std::vector<std::string> ids;
  for (SessCursor c(lst); const SessEntry* e = c.Get(); c.Next())
    ids.push_back(e->id);
  return ids;
}

// Height of the tree, checking on the way that every node is balanced and sized right and
// holds a chunk of 1 to kSessChunk entries in order.
int CheckedHeight(const SessNode* n) {
  if (n == nullptr) return 0;
  const int hl = CheckedHeight(n->l.get());
  const int hr = CheckedHeight(n->r.get());
  EXPECT_LE(std::abs(hl - hr), 1);
  EXPECT_GE(n->c->n, 1u);
  EXPECT_LE(n->c->n, kSessChunk);
  for (std::uint32_t i = 1; i < n->c->n; ++i)
    EXPECT_LT(n->c->es[i - 1]->id, n->c->es[i]->id);
  EXPECT_EQ(n->size, n->c->n + (n->l ? n->l->size : 0) + (n->r ? n->r->size : 0));
  EXPECT_EQ(n->height, 1 + std::max(hl, hr));
  return n->height;
}

void CollectNodes(const SessNode* n, std::set<const SessNode*>& out) {
  if (n == nullptr) return;
  out.insert(n);
  CollectNodes(n->l.get(), out);
  CollectNodes(n->r.get(), out);
}

TEST(SessList, FollowsAMapThroughRandomChanges) {
  std::mt19937 rng(7);
  std::vector<std::string> calls;
  std::map<std::string, std::uint64_t> model;
  SessList lst;
  std::vector<std::pair<SessList, std::map<std::string, std::uint64_t>>> kept;
  for (std::uint64_t step = 1; step <= 4000; ++step) {
    const std::string id = "s" + std::to_string(rng() % 600);
    if (rng() % 3 == 0) {
      model.erase(id);
      lst = lst.Without(id);
    } else {
      model[id] = step;
      lst = lst.With(Entry(id, step, &calls));
    }
    if (step % 500 == 0) kept.emplace_back(lst, model);
  }
  // Every list made on the way still holds what it held when it was made.
  for (const auto& [old, want] : kept) {
    ASSERT_EQ(old.size(), want.size());
    std::vector<std::string> ids;
    for (const auto& [id, seq] : want) {
      ids.push_back(id);
      ASSERT_NE(old.Find(id), nullptr);
      EXPECT_EQ(old.Find(id)->seq, seq);
    }
    EXPECT_EQ(Ids(old), ids);
    const int h = CheckedHeight(old.Root().get());
    EXPECT_LE(h, 1.45 * std::log2(static_cast<double>(old.size()) + 2));
  }
  EXPECT_EQ(lst.Find("absent"), nullptr);
  EXPECT_EQ(lst.Without("absent").Root(), lst.Root());
}

// What a subscription costs: a new list of 10,000 sessions holds only a path's worth of
// nodes that the list it was made from does not.
TEST(SessList, ANewListCopiesOnePath) {
  std::vector<std::string> calls;
  std::vector<SessEntryRef> sorted;
  for (int i = 0; i < 10000; ++i) {
    const std::string n = std::to_string(i);
    sorted.push_back(Entry("rover" + std::string(5 - n.size(), '0') + n, 1, &calls));
  }
  const SessList base = SessList::FromSorted(sorted);
  CheckedHeight(base.Root().get());
  SessList grown = base;
  for (int i = 0; i < 200; ++i)  // splitting chunks on the way
    grown = grown.With(Entry("rover05000-" + std::to_string(i), 2, &calls));
  CheckedHeight(grown.Root().get());
  const std::pair<SessList, SessList> changes[] = {
      {base, base.With(Entry("rover05000x", 2, &calls))},
      {base, base.Without("rover07777")},
      {base, base.With(Entry("rover00001", 3, &calls))},
      {grown, grown.With(Entry("rover05000-5x", 4, &calls))},
      {grown, grown.Without("rover05000-77")},
  };
  for (const auto& [from, to] : changes) {
    std::set<const SessNode*> before, after;
    CollectNodes(from.Root().get(), before);
    CollectNodes(to.Root().get(), after);
    EXPECT_LT(before.size(), from.size() / 8);
    std::size_t fresh = 0;
    for (const SessNode* n : after)
      fresh += before.count(n) == 0 ? 1 : 0;
    EXPECT_LE(fresh, static_cast<std::size_t>(2 * from.Root()->height + 2));
  }
}

TEST(SessList, DeliveryInIdOrderCountsAndStops) {
  std::vector<std::string> calls;
  SessList lst;
  for (const char* id : {"c", "a", "b", "ab"})
    lst = lst.With(Entry(id, 1, &calls, std::string(id) != "a"));
  EXPECT_EQ(CallSessList(lst, "t", 0, {}), 3);
  EXPECT_EQ(calls, (std::vector<std::string>{"a#1", "ab#1", "b#1", "c#1"}));
  calls.clear();
  // A refusal neither counts nor stops the walk.
  EXPECT_EQ(CallSessList(lst, "t", 2, {}), 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"a#1", "ab#1", "b#1"}));
  calls.clear();
  EXPECT_EQ(CallSessList(SessList(), "t", 0, {}), 0);
  EXPECT_TRUE(calls.empty());
}

TEST(SessList, MergedListsCallEachSessionOnceWithItsEarliestEntry) {
  std::vector<std::string> calls;
  struct Case {
    std::vector<std::vector<std::pair<const char*, int>>> lists;
    int max;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{{{"b", 5}, {"d", 1}}, {{"a", 2}, {"b", 3}}, {{"b", 9}, {"c", 4}}},
       0,
       {"a#2", "b#3", "c#4", "d#1"}},
      {{{{"x", 1}}, {}, {{"x", 2}}}, 0, {"x#1"}},
      {{{{"a", 1}, {"b", 1}}, {{"a", 2}, {"c", 2}}}, 2, {"a#1", "b#1"}},
      {{}, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<SessList> lists;
    for (const auto& entries : c.lists) {
      SessList lst;
      for (const auto& [id, seq] : entries)
        lst = lst.With(Entry(id, seq, &calls));
      lists.push_back(lst);
    }
    calls.clear();
    EXPECT_EQ(CallSessLists(lists, "t", c.max, {}), static_cast<int>(c.want.size()));
    EXPECT_EQ(calls, c.want);
  }
}

TEST(SessList, ManyListsMergeInOrder) {
  std::vector<std::string> calls;
  SessLists lists;
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "s" + std::to_string(100 + (i * 7) % 40);
    lists.Add(SessList().With(Entry(id, 1, &calls)));
    lists.Add(SessList().With(Entry(id, 2, &calls)));  // the same session again, made later
    want.push_back(id + "#1");
  }
  lists.Add(SessList());  // empty lists are left out
  ASSERT_EQ(lists.View().size(), 80u);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(CallSessLists(lists.View(), "t", 0, {}), 40);
  EXPECT_EQ(calls, want);
}

}  // namespace
}  // namespace ostrel::subpub::detail
