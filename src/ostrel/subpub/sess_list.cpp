// The balanced tree of chunks under SessList (path copying, rebalanced by rotations) and the
// delivery loops over one list or several merged by id.
#include "ostrel/subpub/sess_list.h"

#include <algorithm>

namespace ostrel::subpub::detail {
namespace {

int Height(const SessNodeRef& n) {
  return n ? n->height : 0;
}

std::size_t Size(const SessNodeRef& n) {
  return n ? n->size : 0;
}

const std::string& First(const SessChunk& c) {
  return c.es[0]->id;
}

const std::string& Last(const SessChunk& c) {
  return c.es[c.n - 1]->id;
}

// The position of the first entry whose id is not below `id`.
std::uint32_t LowerBound(const SessChunk& c, std::string_view id) {
  std::uint32_t lo = 0;
  std::uint32_t hi = c.n;
  while (lo < hi) {
    const std::uint32_t mid = (lo + hi) / 2;
    if (c.es[mid]->id.compare(id) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

SessChunkRef ChunkOf(std::span<const SessEntryRef> es) {
  auto c = std::make_shared<SessChunk>();
  std::copy(es.begin(), es.end(), c->es.begin());
  c->n = static_cast<std::uint32_t>(es.size());
  return c;
}

// The chunk with `e` added or put in place of the entry with its id. A full chunk splits:
// the lower half is returned, the upper half goes to `upper`.
SessChunkRef ChunkWith(const SessChunk& c, const SessEntryRef& e, SessChunkRef& upper) {
  const std::uint32_t at = LowerBound(c, e->id);
  if (at < c.n && c.es[at]->id == e->id) {
    auto out = std::make_shared<SessChunk>(c);
    out->es[at] = e;
    return out;
  }
  std::array<SessEntryRef, kSessChunk + 1> all;
  std::copy(c.es.begin(), c.es.begin() + at, all.begin());
  all[at] = e;
  std::copy(c.es.begin() + at, c.es.begin() + c.n, all.begin() + at + 1);
  const std::span<const SessEntryRef> es(all.data(), c.n + 1);
  if (es.size() <= kSessChunk) return ChunkOf(es);
  upper = ChunkOf(es.subspan(es.size() / 2));
  return ChunkOf(es.first(es.size() / 2));
}

// The chunk without its entry at `at`; null when that was the last.
SessChunkRef ChunkWithout(const SessChunk& c, std::uint32_t at) {
  if (c.n == 1) return nullptr;
  auto out = std::make_shared<SessChunk>();
  std::copy(c.es.begin(), c.es.begin() + at, out->es.begin());
  std::copy(c.es.begin() + at + 1, c.es.begin() + c.n, out->es.begin() + at);
  out->n = c.n - 1;
  return out;
}

SessNodeRef MakeNode(SessChunkRef c, SessNodeRef l, SessNodeRef r) {
  auto n = std::make_shared<SessNode>();
  n->height = 1 + std::max(Height(l), Height(r));
  n->size = c->n + Size(l) + Size(r);
  n->c = std::move(c);
  n->l = std::move(l);
  n->r = std::move(r);
  return n;
}

// Joins two subtrees whose heights differ by at most two under `c`, rotating once or twice
// so that they differ by at most one.
SessNodeRef Balance(SessChunkRef c, SessNodeRef l, SessNodeRef r) {
  const int hl = Height(l);
  const int hr = Height(r);
  if (hl > hr + 1) {
    if (Height(l->l) >= Height(l->r)) return MakeNode(l->c, l->l, MakeNode(std::move(c), l->r, r));
    const SessNode& lr = *l->r;
    return MakeNode(lr.c, MakeNode(l->c, l->l, lr.l), MakeNode(std::move(c), lr.r, r));
  }
  if (hr > hl + 1) {
    if (Height(r->r) >= Height(r->l)) return MakeNode(r->c, MakeNode(std::move(c), l, r->l), r->r);
    const SessNode& rl = *r->l;
    return MakeNode(rl.c, MakeNode(std::move(c), l, rl.l), MakeNode(r->c, rl.r, r->r));
  }
  return MakeNode(std::move(c), std::move(l), std::move(r));
}

// Puts a chunk whose ids come before every id of the subtree at its start.
SessNodeRef InsertFirst(const SessNodeRef& n, SessChunkRef c) {
  if (!n) return MakeNode(std::move(c), nullptr, nullptr);
  return Balance(n->c, InsertFirst(n->l, std::move(c)), n->r);
}

SessNodeRef Insert(const SessNodeRef& n, const SessEntryRef& e) {
  if (!n) return MakeNode(ChunkOf(std::span(&e, 1)), nullptr, nullptr);
  const SessChunk& c = *n->c;
  if (n->l && e->id.compare(First(c)) < 0) return Balance(n->c, Insert(n->l, e), n->r);
  if (n->r && e->id.compare(Last(c)) > 0) return Balance(n->c, n->l, Insert(n->r, e));
  SessChunkRef upper;
  SessChunkRef lower = ChunkWith(c, e, upper);
  if (!upper) return MakeNode(std::move(lower), n->l, n->r);
  return Balance(std::move(lower), n->l, InsertFirst(n->r, std::move(upper)));
}

SessNodeRef EraseFirst(const SessNodeRef& n, SessChunkRef& first) {
  if (!n->l) {
    first = n->c;
    return n->r;
  }
  return Balance(n->c, EraseFirst(n->l, first), n->r);
}

// `id` is in the tree.
SessNodeRef Erase(const SessNodeRef& n, std::string_view id) {
  const SessChunk& c = *n->c;
  if (id.compare(First(c)) < 0) return Balance(n->c, Erase(n->l, id), n->r);
  if (id.compare(Last(c)) > 0) return Balance(n->c, n->l, Erase(n->r, id));
  if (SessChunkRef rest = ChunkWithout(c, LowerBound(c, id))) return MakeNode(rest, n->l, n->r);
  if (!n->l) return n->r;
  if (!n->r) return n->l;
  SessChunkRef first;
  SessNodeRef r = EraseFirst(n->r, first);
  return Balance(std::move(first), n->l, std::move(r));
}

SessNodeRef Build(std::span<const SessChunkRef> cs) {
  if (cs.empty()) return nullptr;
  const std::size_t mid = cs.size() / 2;
  return MakeNode(cs[mid], Build(cs.first(mid)), Build(cs.subspan(mid + 1)));
}

// Heap order for the merge: the cursor on the smallest id, then the earliest entry, on top.
bool CursorAfter(const SessCursor* a, const SessCursor* b) {
  const SessEntry& x = *a->Get();
  const SessEntry& y = *b->Get();
  const int c = x.id.compare(y.id);
  return c != 0 ? c > 0 : x.seq > y.seq;
}

// `heap` holds cursors that are not at their end.
int CallMerged(std::span<SessCursor*> heap, std::string_view topic, int max, const Args& args) {
  std::make_heap(heap.begin(), heap.end(), CursorAfter);
  auto end = heap.end();
  int accepted = 0;
  const std::string* last = nullptr;
  while (end != heap.begin()) {
    std::pop_heap(heap.begin(), end, CursorAfter);
    SessCursor* c = *(end - 1);
    const SessEntry& e = *c->Get();
    if (last == nullptr || e.id != *last) {
      if (max > 0 && accepted >= max) break;
      last = &e.id;
      if (e.fn(e.id, topic, args)) ++accepted;
    }
    c->Next();
    if (c->Get() != nullptr) {
      std::push_heap(heap.begin(), end, CursorAfter);
    } else {
      --end;
    }
  }
  return accepted;
}

}  // namespace

const SessEntry* SessList::Find(std::string_view id) const {
  for (const SessNode* n = root_.get(); n != nullptr;) {
    const SessChunk& c = *n->c;
    if (id.compare(First(c)) < 0) {
      n = n->l.get();
    } else if (id.compare(Last(c)) > 0) {
      n = n->r.get();
    } else {
      const std::uint32_t at = LowerBound(c, id);
      return c.es[at]->id == id ? c.es[at].get() : nullptr;
    }
  }
  return nullptr;
}

SessList SessList::With(SessEntryRef e) const {
  return SessList(Insert(root_, e));
}

SessList SessList::Without(std::string_view id) const {
  if (Find(id) == nullptr) return *this;
  return SessList(Erase(root_, id));
}

SessList SessList::FromSorted(std::span<const SessEntryRef> entries) {
  // Chunks filled three quarters, so the next additions do not split them at once.
  constexpr std::size_t kFill = kSessChunk * 3 / 4;
  std::vector<SessChunkRef> chunks;
  chunks.reserve(entries.size() / kFill + 1);
  for (std::size_t at = 0; at < entries.size(); at += kFill)
    chunks.push_back(ChunkOf(entries.subspan(at, std::min(kFill, entries.size() - at))));
  return SessList(Build(chunks));
}

void SessLists::Add(SessList lst) {
  if (lst.empty()) return;
  if (more_.empty() && n_ < kInline) {
    inline_[n_++] = std::move(lst);
    return;
  }
  if (more_.empty()) {
    more_.reserve(2 * kInline);
    for (std::size_t i = 0; i < n_; ++i)
      more_.push_back(std::move(inline_[i]));
  }
  more_.push_back(std::move(lst));
}

std::span<const SessList> SessLists::View() const {
  if (!more_.empty()) return more_;
  return std::span<const SessList>(inline_.data(), n_);
}

int CallSessList(const SessList& lst, std::string_view topic, int max, const Args& args) {
  int accepted = 0;
  for (SessCursor c(lst); const SessEntry* e = c.Get(); c.Next()) {
    if (max > 0 && accepted >= max) break;
    if (e->fn(e->id, topic, args)) ++accepted;
  }
  return accepted;
}

int CallSessLists(std::span<const SessList> lsts, std::string_view topic, int max,
                  const Args& args) {
  if (lsts.empty()) return 0;
  if (lsts.size() == 1) return CallSessList(lsts[0], topic, max, args);
  constexpr std::size_t kInlineCursors = 8;
  if (lsts.size() <= kInlineCursors) {
    std::array<SessCursor, kInlineCursors> cursors;
    std::array<SessCursor*, kInlineCursors> heap;
    std::size_t n = 0;
    for (const SessList& lst : lsts) {
      SessCursor& c = cursors[n];
      c.Reset(lst);
      if (c.Get() != nullptr) heap[n++] = &c;
    }
    return CallMerged(std::span(heap.data(), n), topic, max, args);
  }
  const auto cursors = std::make_unique<SessCursor[]>(lsts.size());
  std::vector<SessCursor*> heap;
  heap.reserve(lsts.size());
  for (std::size_t i = 0; i < lsts.size(); ++i) {
    cursors[i].Reset(lsts[i]);
    if (cursors[i].Get() != nullptr) heap.push_back(&cursors[i]);
  }
  return CallMerged(heap, topic, max, args);
}

}  // namespace ostrel::subpub::detail
