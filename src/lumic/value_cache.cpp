// Reference counting of nodes, the value caches (pages of records and storage for texts and
// lists) with their process-wide pool, and the deferred disposal that keeps releasing a deep
// tree from recursing.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lumic/json.h"
#include "lumic/value.h"
#include "ostrel/mutex.h"

namespace lumic {
namespace {

// The pool keeps at most kPoolSize idle caches holding at most kPoolBytes in all; a cache
// beyond that is trimmed to what is left, or freed.
constexpr std::size_t kPoolSize = 64;
constexpr std::size_t kPoolBytes = std::size_t{64} << 20;

// Record slabs grow from one page to kMaxSlab; storage chunks from kFirstChunk to kMaxChunk.
constexpr std::size_t kMaxSlab = std::size_t{64} << 10;
constexpr std::size_t kFirstChunk = 512;
constexpr std::size_t kMaxChunk = std::size_t{256} << 10;

// Once a cache holds kBigFrom bytes, it grows by blocks of kBigBlock taken from the kernel on
// huge pages: a document of tens of megabytes then costs a few page faults instead of tens
// of thousands.
constexpr std::size_t kBigFrom = std::size_t{8} << 20;
constexpr std::size_t kBigBlock = std::size_t{2} << 20;

// Huge-page blocks that caches gave back, kept for the next large document: the kernel may
// take their pages back whenever it needs them (MADV_FREE); until then reusing them costs no
// page faults. At most kSpareBlocks are kept, and those that no document took between two
// calls of ReleaseIdleMemory are unmapped.
constexpr std::size_t kSpareBlocks = 256;

struct SpareBlocks {
  ostrel::Mutex mu;
  std::vector<char*> blocks PEX_GUARDED_BY(mu);
  // The fewest blocks kept since ReleaseIdleMemory last looked: these stood unused.
  std::size_t fewest PEX_GUARDED_BY(mu) = 0;
};

SpareBlocks& Spares() {
  static SpareBlocks* spares = new SpareBlocks;  // never destroyed, as the pool
  return *spares;
}

// A block for records (paged: aligned to a page of records) or for storage.
char* AllocBlock(std::size_t bytes, bool big, bool paged) {
  if (big && bytes == kBigBlock) {
    SpareBlocks& spares = Spares();
    ostrel::MutexLock lock(spares.mu);
    if (!spares.blocks.empty()) {
      char* block = spares.blocks.back();
      spares.blocks.pop_back();
      spares.fewest = std::min(spares.fewest, spares.blocks.size());
      return block;
    }
  }
  if (!big) {
    void* p = paged ? std::aligned_alloc(ValueCache::kPageBytes, bytes) : std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<char*>(p);
  }
  // Aligned to a huge page: map one more and give back the ends.
  std::size_t span = bytes + kBigBlock;
  void* m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  auto start = reinterpret_cast<std::uintptr_t>(m);
  auto aligned = (start + kBigBlock - 1) & ~(kBigBlock - 1);
  if (aligned > start) ::munmap(m, aligned - start);
  std::size_t tail = start + span - (aligned + bytes);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);  // a hint only
  return reinterpret_cast<char*>(aligned);
}

void FreeBlock(char* p, std::size_t bytes, bool big) {
  if (big && bytes == kBigBlock) {
    SpareBlocks& spares = Spares();
    ostrel::MutexLock lock(spares.mu);
    if (spares.blocks.size() < kSpareBlocks) {
      (void)::madvise(p, bytes, MADV_FREE);  // a hint: the pages may go
      spares.blocks.push_back(p);
      return;
    }
  }
  if (big) {
    ::munmap(p, bytes);
  } else {
    std::free(p);
  }
}

std::size_t RoundUp(std::size_t n, std::size_t unit) {
  return (n + unit - 1) / unit * unit;
}

// Idle caches, the most recently returned last. Those that no document took between two
// calls of ReleaseIdleMemory (the oldest, up to the fewest bytes the pool held meanwhile) are
// freed.
struct CachePool {
  ostrel::Mutex mu;
  std::vector<ValueCache*> idle PEX_GUARDED_BY(mu);
  std::size_t bytes PEX_GUARDED_BY(mu) = 0;
  std::size_t fewest_bytes PEX_GUARDED_BY(mu) = 0;
};

CachePool& Pool() {
  static CachePool* pool = new CachePool;  // never destroyed: caches may return at exit
  return *pool;
}

// A node allocated by itself, with its reference count in front of it.
struct SingleNode {
  std::atomic<std::uint32_t> refs{0};
  std::uint32_t pad = 0;
  NuboValue node;
};
static_assert(offsetof(SingleNode, node) == 8);

SingleNode* SingleOf(NuboValue* n) {
  return reinterpret_cast<SingleNode*>(reinterpret_cast<char*>(n) - offsetof(SingleNode, node));
}

// How many orphans (nodes handed out by setters called on shared nodes) a thread keeps
// alive before it frees the oldest.
constexpr std::size_t kOrphanRing = 64;

// Nodes and caches whose last reference went, disposed one after another by the outermost
// release on the thread; and the thread's orphans, released before the lists go at exit.
struct Disposals {
  std::vector<NuboValue*> nodes;
  std::vector<ValueCache*> caches;
  bool busy = false;
  ValueRef orphans[kOrphanRing];
  std::size_t next_orphan = 0;
};
thread_local Disposals tl_disposals;

void PutCache(ValueCache* c) {
  c->Reset(true);
  CachePool& pool = Pool();
  {
    ostrel::MutexLock lock(pool.mu);
    if (pool.idle.size() < kPoolSize && pool.bytes < kPoolBytes) {
      c->Trim(kPoolBytes - pool.bytes);
      pool.idle.push_back(c);
      pool.bytes += c->Bytes();
      return;
    }
  }
  delete c;
}

void RunDisposals() {
  Disposals& d = tl_disposals;
  if (d.busy) return;
  d.busy = true;
  while (!d.nodes.empty() || !d.caches.empty()) {
    if (!d.nodes.empty()) {
      NuboValue* n = d.nodes.back();
      d.nodes.pop_back();
      delete SingleOf(n);
      continue;
    }
    ValueCache* c = d.caches.back();
    d.caches.pop_back();
    PutCache(c);
  }
  d.busy = false;
}

}  // namespace

namespace detail {

void Retain(NuboValue* n) {
  if (n == nullptr || (n->flags_ & NuboValue::kReadOnly)) return;
  if (n->flags_ & NuboValue::kSingle) {
    SingleOf(n)->refs.fetch_add(1, std::memory_order_relaxed);
  } else {
    ValueCache::Of(n)->AddRef();
  }
}

void Drop(NuboValue* n) {
  if (n == nullptr || (n->flags_ & NuboValue::kReadOnly)) return;
  if (!(n->flags_ & NuboValue::kSingle)) {
    ValueCache::Of(n)->Release();
  } else if (SingleOf(n)->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    tl_disposals.nodes.push_back(n);
    RunDisposals();
  }
}

void KeepOrphan(NuboValue* n) {
  Disposals& d = tl_disposals;
  d.orphans[d.next_orphan] = ValueRef(n);
  d.next_orphan = (d.next_orphan + 1) % kOrphanRing;
}

}  // namespace detail

void ValueCache::Release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    tl_disposals.caches.push_back(this);
    RunDisposals();
  }
}

ValueCache::~ValueCache() {
  for (const Slab& s : slabs_)
    FreeBlock(s.base, s.bytes, s.big);
  for (const Chunk& c : chunks_)
    FreeBlock(c.base, c.bytes, c.big);
}

std::size_t ValueCache::Capacity() const {
  return slab_bytes_ / kPageBytes * kPageRecords;
}

void ValueCache::NextPage() {
  if (next_ != nullptr) {
    page_++;
    if (page_ * kPageBytes == slabs_[slab_].bytes) {
      slab_++;
      page_ = 0;
    }
  } else {
    slab_ = 0;
    page_ = 0;
  }
  if (slab_ == slabs_.size()) {
    bool big = Bytes() >= kBigFrom;
    std::size_t bytes = big              ? kBigBlock
                        : slabs_.empty() ? kPageBytes
                                         : std::min(slabs_.back().bytes * 2, kMaxSlab);
    char* base = AllocBlock(bytes, big, true);
    for (std::size_t off = 0; off < bytes; off += kPageBytes) {
      new (base + off) ValueCache*(this);
      auto* records = reinterpret_cast<NuboValue*>(base + off) + 1;
      for (std::size_t r = 0; r < kPageRecords; r++)
        new (records + r) NuboValue();
    }
    slabs_.push_back({base, bytes, big});
    slab_bytes_ += bytes;
  }
  char* page = slabs_[slab_].base + page_ * kPageBytes;
  next_ = reinterpret_cast<NuboValue*>(page) + 1;
  page_end_ = reinterpret_cast<NuboValue*>(page + kPageBytes);
}

template <class F>
void ValueCache::ForEachRecord(std::size_t first, F&& f) {
  std::size_t idx = 0;
  for (const Slab& s : slabs_) {
    for (std::size_t off = 0; off < s.bytes; off += kPageBytes) {
      auto* records = reinterpret_cast<NuboValue*>(s.base + off) + 1;
      for (std::size_t r = 0; r < kPageRecords; r++, idx++) {
        if (idx == used_) return;
        if (idx >= first) f(records[r]);
      }
    }
  }
}

void ValueCache::Reset(bool all) {
  std::size_t keep = (all || used_ == 0) ? 0 : 1;
  // Records that hold heap storage or counted links let go of them; records that someone
  // may still hold are emptied. A cache nobody refers to any more skips both when its
  // records hold nothing of their own.
  bool referenced = refs_.load(std::memory_order_relaxed) != 0;
  if (owned_ || referenced) {
    ForEachRecord(keep, [&](NuboValue& r) {
      if (owned_) r.ReleaseStorage(false);
      r.flags_ = 0;
      r.small_ = 0;
      r.n_ = 0;
      r.u_.i = 0;
    });
  }
  // A root kept keeps the room of its heap list.
  owned_ =
      keep != 0 && (reinterpret_cast<NuboValue*>(slabs_[0].base) + 1)->flags_ & NuboValue::kHeap;
  used_ = keep;
  if (keep == 0) {
    next_ = nullptr;
    page_end_ = nullptr;
  } else {
    slab_ = 0;
    page_ = 0;
    next_ = reinterpret_cast<NuboValue*>(slabs_[0].base) + 2;
    page_end_ = reinterpret_cast<NuboValue*>(slabs_[0].base + kPageBytes);
  }
  chunk_ = 0;
  cur_ = chunks_.empty() ? nullptr : chunks_[0].base;
  end_ = chunks_.empty() ? nullptr : chunks_[0].base + chunks_[0].bytes;
  if (all) fisroot_ = true;
}

void ValueCache::Trim(std::size_t keep_bytes) {
  // Only an unused cache is trimmed.
  while (!slabs_.empty() && Bytes() > keep_bytes) {
    if (!chunks_.empty() && chunks_.back().bytes >= slabs_.back().bytes) {
      FreeBlock(chunks_.back().base, chunks_.back().bytes, chunks_.back().big);
      arena_bytes_ -= chunks_.back().bytes;
      chunks_.pop_back();
    } else {
      FreeBlock(slabs_.back().base, slabs_.back().bytes, slabs_.back().big);
      slab_bytes_ -= slabs_.back().bytes;
      slabs_.pop_back();
    }
  }
  while (slabs_.empty() && !chunks_.empty()) {
    FreeBlock(chunks_.back().base, chunks_.back().bytes, chunks_.back().big);
    arena_bytes_ -= chunks_.back().bytes;
    chunks_.pop_back();
  }
  cur_ = chunks_.empty() ? nullptr : chunks_[0].base;
  end_ = chunks_.empty() ? nullptr : chunks_[0].base + chunks_[0].bytes;
}

void* ValueCache::AllocSlow(std::size_t bytes, std::size_t align) {
  while (chunk_ + 1 < chunks_.size()) {
    chunk_++;
    cur_ = chunks_[chunk_].base;
    end_ = cur_ + chunks_[chunk_].bytes;
    auto p = (reinterpret_cast<std::uintptr_t>(cur_) + align - 1) & ~(align - 1);
    if (p + bytes <= reinterpret_cast<std::uintptr_t>(end_)) {
      cur_ = reinterpret_cast<char*>(p + bytes);
      return reinterpret_cast<void*>(p);
    }
  }
  bool big = Bytes() >= kBigFrom;
  std::size_t size = big               ? kBigBlock
                     : chunks_.empty() ? kFirstChunk
                                       : std::min(chunks_.back().bytes * 2, kMaxChunk);
  size = std::max(size, big ? RoundUp(bytes + align, kBigBlock) : bytes + align);
  char* base = AllocBlock(size, big, false);
  chunks_.push_back({base, size, big});
  arena_bytes_ += size;
  chunk_ = chunks_.size() - 1;
  auto p = (reinterpret_cast<std::uintptr_t>(base) + align - 1) & ~(align - 1);
  cur_ = reinterpret_cast<char*>(p + bytes);
  end_ = base + size;
  return reinterpret_cast<void*>(p);
}

char* ValueCache::KeepCopy(std::string_view data) {
  auto* copy = static_cast<char*>(Alloc(data.size() + 1, 1));
  if (!data.empty()) std::memcpy(copy, data.data(), data.size());
  copy[data.size()] = 0;
  return copy;
}

ValueCache* getCache() {
  CachePool& pool = Pool();
  {
    ostrel::MutexLock lock(pool.mu);
    if (!pool.idle.empty()) {
      ValueCache* c = pool.idle.back();
      pool.idle.pop_back();
      pool.bytes -= c->Bytes();
      pool.fewest_bytes = std::min(pool.fewest_bytes, pool.bytes);
      return c;
    }
  }
  return new ValueCache;
}

NuboValue* getValue(ValueType kind, ValueCache* cache) {
  if (cache) return cache->Draw(kind);
  auto* single = new SingleNode;
  single->node.type_ = kind;
  single->node.flags_ = NuboValue::kSingle;
  return &single->node;
}

ValueRef NewCacheValue(ValueType kind) {
  if (IsSharedKind(kind)) return ValueRef(SharedValue(kind));
  CacheLease lease(getCache());
  return ValueRef(lease.get()->Draw(kind));
}

void ReleaseIdleMemory() {
  std::vector<ValueCache*> unused;
  {
    CachePool& pool = Pool();
    ostrel::MutexLock lock(pool.mu);
    std::size_t freed = 0, n = 0;
    while (n < pool.idle.size() && freed < pool.fewest_bytes)
      freed += pool.idle[n++]->Bytes();
    unused.assign(pool.idle.begin(), pool.idle.begin() + static_cast<std::ptrdiff_t>(n));
    pool.idle.erase(pool.idle.begin(), pool.idle.begin() + static_cast<std::ptrdiff_t>(n));
    pool.bytes -= freed;
    pool.fewest_bytes = pool.bytes;
  }
  for (ValueCache* c : unused)
    delete c;  // its large blocks go to the spares, unmapped at the next call
  std::vector<char*> blocks;
  {
    SpareBlocks& spares = Spares();
    ostrel::MutexLock lock(spares.mu);
    const auto n = static_cast<std::ptrdiff_t>(spares.fewest);
    blocks.assign(spares.blocks.begin(), spares.blocks.begin() + n);
    spares.blocks.erase(spares.blocks.begin(), spares.blocks.begin() + n);
    spares.fewest = spares.blocks.size();
  }
  for (char* b : blocks)
    ::munmap(b, kBigBlock);
  ReleaseIdleWriteBuffers();
}

void FreeValue(NuboValue* n) {
  if (n == nullptr) return;
  n->Clear();
  // The cache goes back to the pool when the last reference to its nodes goes.
  if (!n->ReadOnly()) n->flags_ &= static_cast<std::uint8_t>(~NuboValue::kCacheRoot);
}

}  // namespace lumic
