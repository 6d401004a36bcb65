// Reference counting of nodes, the value caches with their process-wide pool, and the
// deferred disposal that keeps releasing a deep tree from recursing.
#include <cstring>
#include <mutex>

#include "lumic/value.h"

namespace lumic {
namespace {

// The pool keeps at most kPoolSize idle caches holding at most kPoolRecords records in all;
// a cache that would go beyond is freed.
constexpr std::size_t kPoolSize = 64;
constexpr std::size_t kPoolRecords = std::size_t{1} << 19;  // 64 MiB of records

struct CachePool {
  std::mutex mu;
  std::vector<ValueCache*> idle;
  std::size_t records = 0;
};

CachePool& Pool() {
  static CachePool* pool = new CachePool;  // never destroyed: caches may return at exit
  return *pool;
}

std::size_t ChunkSize(std::size_t k) {
  return std::size_t{8} << k;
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
    std::lock_guard lock(pool.mu);
    if (pool.idle.size() < kPoolSize && pool.records + c->Capacity() <= kPoolRecords) {
      pool.idle.push_back(c);
      pool.records += c->Capacity();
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
      delete n;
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
  if (n->cache_) {
    n->cache_->AddRef();
  } else {
    n->refs_.fetch_add(1, std::memory_order_relaxed);
  }
}

void Drop(NuboValue* n) {
  if (n == nullptr || (n->flags_ & NuboValue::kReadOnly)) return;
  if (n->cache_) {
    n->cache_->Release();
  } else if (n->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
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
  for (std::size_t k = 0; k < chunks_.size(); k++)
    delete[] chunks_[k];
}

NuboValue* ValueCache::Draw(ValueType kind) {
  if (chunk_ == chunks_.size()) {
    std::size_t n = ChunkSize(chunk_);
    auto* records = new NuboValue[n];
    for (std::size_t j = 0; j < n; j++) {
      records[j].cache_ = this;
      records[j].fobject_.home_ = this;
    }
    chunks_.push_back(records);
  }
  NuboValue* node = &chunks_[chunk_][off_];
  if (++off_ == ChunkSize(chunk_)) {
    chunk_++;
    off_ = 0;
  }
  used_++;
  // Records beyond the ones in use were emptied when they were freed; one written since
  // through a reference held past a Clear is emptied again.
  if (!node->fobject_.kvs_.empty() || !node->farr_.empty() || !node->own_.empty() ||
      !node->str_.empty()) {
    node->Reset(kind);
  }
  node->flags_ = 0;
  node->ext_ = 0;
  node->type_ = kind;
  node->simple_.i = 0;  // nothing of an earlier document shows through
  if (kind == ValueType::Object && node->fobject_.kvs_.capacity() == 0) {
    node->fobject_.kvs_.reserve(8);
  } else if (kind == ValueType::Array && node->farr_.capacity() == 0) {
    node->farr_.reserve(8);
  }
  if (fisroot_) {
    node->flags_ |= NuboValue::kCacheRoot;
    fisroot_ = false;
  }
  return node;
}

void ValueCache::Reset(bool all) {
  std::size_t keep = (all || used_ == 0) ? 0 : 1;
  std::size_t idx = 0;
  for (std::size_t k = 0; k < chunks_.size() && idx < used_; k++) {
    for (std::size_t j = 0; j < ChunkSize(k) && idx < used_; j++, idx++) {
      if (idx < keep) continue;
      NuboValue& r = chunks_[k][j];
      if (!r.fobject_.kvs_.empty()) r.ReleasePairs(true);
      if (!r.farr_.empty()) r.ReleaseElements(true);
      if (!r.str_.empty() || !r.own_.empty()) r.DropText();
      r.flags_ = 0;
      r.ext_ = 0;
    }
  }
  used_ = keep;
  chunk_ = 0;
  off_ = keep;
  if (all) {
    DropBlobs();
    fisroot_ = true;
  }
}

char* ValueCache::KeepCopy(std::string_view data) {
  auto blob = std::make_unique_for_overwrite<char[]>(data.size() + 1);
  if (!data.empty()) std::memcpy(blob.get(), data.data(), data.size());
  blob[data.size()] = 0;
  blobs_.push_back(std::move(blob));
  return blobs_.back().get();
}

void ValueCache::DropBlobs() {
  blobs_.clear();
}

ValueCache* getCache() {
  CachePool& pool = Pool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      ValueCache* c = pool.idle.back();
      pool.idle.pop_back();
      pool.records -= c->Capacity();
      return c;
    }
  }
  return new ValueCache;
}

NuboValue* getValue(ValueType kind, ValueCache* cache) {
  if (cache) return cache->Draw(kind);
  auto* n = new NuboValue;
  n->type_ = kind;
  return n;
}

ValueRef NewCacheValue(ValueType kind) {
  if (IsSharedKind(kind)) return ValueRef(SharedValue(kind));
  CacheLease lease(getCache());
  return ValueRef(lease.get()->Draw(kind));
}

void FreeValue(NuboValue* n) {
  if (n == nullptr) return;
  n->Clear();
  // The cache goes back to the pool when the last reference to its nodes goes.
  if (!n->ReadOnly()) n->flags_ &= static_cast<std::uint8_t>(~NuboValue::kCacheRoot);
}

}  // namespace lumic
