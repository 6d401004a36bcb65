// Session lists of the topic routers: immutable maps from session id to callback, walked in
// byte order of ids, where adding or removing a session copies one path and shares the rest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/subpub/subpub.h"
#include "ostrel/value.h"

namespace ostrel::subpub::detail {

// One subscription of a session, never changed once made and shared by every list that
// holds it. `seq` tells which of a session's subscriptions was made first: a session that
// several of them lead to one topic is called once, with the callback of the earliest.
struct SessEntry {
  std::string id;
  SubFunc fn;
  std::uint64_t seq = 0;
};
using SessEntryRef = std::shared_ptr<const SessEntry>;

// Up to this many entries, in byte order of ids, make one chunk of a list.
inline constexpr std::size_t kSessChunk = 16;

struct SessChunk {
  std::array<SessEntryRef, kSessChunk> es;
  std::uint32_t n = 0;
};
using SessChunkRef = std::shared_ptr<const SessChunk>;

struct SessNode;
using SessNodeRef = std::shared_ptr<const SessNode>;

// A height-balanced tree of chunks ordered by id. Nothing in it ever changes: a new list
// copies one chunk and the nodes on one path (about log2 of n/8 of them) and shares the
// rest with the list it was made from, so a publisher keeps walking the list it took while
// sessions come and go. Chunks keep a walk over many sessions mostly sequential.
struct SessNode {
  SessChunkRef c;
  SessNodeRef l, r;
  std::int32_t height = 1;
  std::size_t size = 0;  // entries in this subtree
};

class SessList {
 public:
  SessList() = default;
  explicit SessList(SessNodeRef root) : root_(std::move(root)) {}

  bool empty() const { return root_ == nullptr; }
  std::size_t size() const { return root_ ? root_->size : 0; }
  const SessNodeRef& Root() const { return root_; }

  const SessEntry* Find(std::string_view id) const;
  // This list with `e` added, in place of the entry with the same id if there is one.
  SessList With(SessEntryRef e) const;
  // This list without the id; the same list when the id is absent.
  SessList Without(std::string_view id) const;
  // A list of entries given in byte order of distinct ids, built in linear time.
  static SessList FromSorted(std::span<const SessEntryRef> entries);

 private:
  SessNodeRef root_;
};

// Walks a list in byte order of ids without allocating. The list must outlive the walk.
class SessCursor {
 public:
  SessCursor() = default;
  explicit SessCursor(const SessList& lst) { Reset(lst); }
  SessCursor(const SessCursor&) = delete;
  SessCursor& operator=(const SessCursor&) = delete;

  void Reset(const SessList& lst) {
    depth_ = 0;
    Descend(lst.Root().get());
  }
  const SessEntry* Get() const { return depth_ > 0 ? Top().es[i_].get() : nullptr; }
  // The entry Get shows, shared; only while Get is not null.
  const SessEntryRef& Entry() const { return Top().es[i_]; }
  void Next() {
    if (++i_ < Top().n) return;
    Descend(stack_[--depth_]->r.get());
  }

 private:
  // A tree of this height holds over 10^13 chunks.
  static constexpr int kMaxDepth = 64;
  const SessChunk& Top() const { return *stack_[depth_ - 1]->c; }
  void Descend(const SessNode* n) {
    for (; n != nullptr; n = n->l.get())
      stack_[depth_++] = n;
    i_ = 0;
    // The entries of the next chunk (each may span two cache lines) are fetched together
    // rather than one wait each.
    if (depth_ > 0) {
      const SessChunk& c = Top();
      for (std::uint32_t k = 0; k < c.n; ++k) {
        const auto* e = reinterpret_cast<const char*>(c.es[k].get());
        __builtin_prefetch(e);
        __builtin_prefetch(e + sizeof(SessEntry) - 1);
      }
    }
  }
  std::array<const SessNode*, kMaxDepth> stack_;
  int depth_ = 0;
  std::uint32_t i_ = 0;
};

// The lists one publication reaches; a few are kept inline so publishing does not allocate.
class SessLists {
 public:
  void Add(SessList lst);
  std::span<const SessList> View() const;

 private:
  static constexpr std::size_t kInline = 8;
  std::array<SessList, kInline> inline_;
  std::size_t n_ = 0;
  std::vector<SessList> more_;
};

// Calls the callbacks in list order, counting those that accept, and stops once `max`
// (when greater than 0) have accepted.
int CallSessList(const SessList& lst, std::string_view topic, int max, const Args& args);

// The same over several lists merged by id: a session in more than one of them is called
// once, with the entry made first.
int CallSessLists(std::span<const SessList> lsts, std::string_view topic, int max,
                  const Args& args);

}  // namespace ostrel::subpub::detail
