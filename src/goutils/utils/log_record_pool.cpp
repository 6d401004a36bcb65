// The record pool: each thread keeps a few records and blocks of its own and trades them with
// a shared stock a batch at a time, so records made on the callers' threads and released on the
// writers' threads cross over with one lock per batch.
#include "goutils/utils/log_record_pool.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "ostrel/mutex.h"

namespace goutils::utils {
namespace {

constexpr std::size_t kLocalMax = 256;   // kept by one thread
constexpr std::size_t kBatch = 128;      // moved between a thread and the stock at once
constexpr std::size_t kStockMax = 8192;  // kept in the shared stock; more are freed
constexpr std::size_t kKeptRoom = 4096;  // a text that grew beyond this gives its room up
constexpr std::size_t kBlockSize = 64;   // a shared pointer's bookkeeping fits in this

void ClearLogRecord(LogRecord& rec) {
  rec.Level = 0;
  rec.Created = ostrel::Time();
  rec.Where = std::source_location();
  rec.Buf = ostrel::Bytes();
  for (std::string* text : {&rec.Typestr, &rec.Msg}) {
    if (text->capacity() > kKeptRoom) {
      std::string().swap(*text);
    } else {
      text->clear();
    }
  }
}

struct RecordKind {
  using Item = LogRecord*;
  static Item Make() { return new LogRecord(); }
  static void Free(Item rec) { delete rec; }
};

struct BlockKind {
  using Item = void*;
  static Item Make() { return ::operator new(kBlockSize); }
  static void Free(Item block) { ::operator delete(block); }
};

// The shared stock of one kind; made on first use and never destroyed, as threads may give
// items back while the process ends.
template <class Kind>
class LogPoolStock {
 public:
  using Item = typename Kind::Item;

  static LogPoolStock& Get() {
    static auto* stock = new LogPoolStock();
    return *stock;
  }

  // Moves up to kBatch items to `out`; makes one when the stock is empty.
  void Take(std::vector<Item>& out) {
    {
      ostrel::MutexLock lock(mu_);
      const std::size_t n = std::min(kBatch, items_.size());
      out.insert(out.end(), items_.end() - static_cast<std::ptrdiff_t>(n), items_.end());
      items_.resize(items_.size() - n);
    }
    if (out.empty()) out.push_back(Kind::Make());
  }

  // Takes the last `n` items of `from`; those beyond the stock's limit are freed.
  void Give(std::vector<Item>& from, std::size_t n) {
    auto first = from.end() - static_cast<std::ptrdiff_t>(n);
    {
      ostrel::MutexLock lock(mu_);
      while (first != from.end() && items_.size() < kStockMax)
        items_.push_back(*first++);
    }
    for (auto it = first; it != from.end(); ++it)
      Kind::Free(*it);
    from.resize(from.size() - n);
  }

 private:
  ostrel::Mutex mu_;
  std::vector<Item> items_ PEX_GUARDED_BY(mu_);
};

// One thread's items. Once the thread's cache is gone (the thread is ending), items go
// straight to and from the stock.
template <class Kind>
class LogPoolCache {
 public:
  using Item = typename Kind::Item;

  ~LogPoolCache() {
    gone_ = true;
    LogPoolStock<Kind>::Get().Give(items_, items_.size());
  }

  static Item Take() {
    if (gone_) {
      std::vector<Item> one;
      LogPoolStock<Kind>::Get().Take(one);
      Item item = one.back();
      one.pop_back();
      if (!one.empty()) LogPoolStock<Kind>::Get().Give(one, one.size());
      return item;
    }
    std::vector<Item>& items = Mine().items_;
    if (items.empty()) LogPoolStock<Kind>::Get().Take(items);
    Item item = items.back();
    items.pop_back();
    return item;
  }

  static void Give(Item item) {
    if (gone_) {
      std::vector<Item> one{item};
      LogPoolStock<Kind>::Get().Give(one, 1);
      return;
    }
    std::vector<Item>& items = Mine().items_;
    items.push_back(item);
    if (items.size() > kLocalMax) LogPoolStock<Kind>::Get().Give(items, kBatch);
  }

 private:
  static LogPoolCache& Mine() {
    thread_local LogPoolCache cache;
    return cache;
  }

  static thread_local bool gone_;
  std::vector<Item> items_;
};

template <class Kind>
thread_local bool LogPoolCache<Kind>::gone_ = false;

struct LogRecordRecycler {
  void operator()(LogRecord* rec) const {
    ClearLogRecord(*rec);
    LogPoolCache<RecordKind>::Give(rec);
  }
};

// Hands the shared pointer its bookkeeping block from the pool.
template <class T>
struct LogBlockAllocator {
  using value_type = T;
  LogBlockAllocator() = default;
  template <class U>
  LogBlockAllocator(const LogBlockAllocator<U>&) {}

  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= kBlockSize && alignof(T) <= alignof(std::max_align_t));
    if (n != 1) throw std::bad_alloc();
    return static_cast<T*>(LogPoolCache<BlockKind>::Take());
  }
  void deallocate(T* p, std::size_t) { LogPoolCache<BlockKind>::Give(p); }

  template <class U>
  bool operator==(const LogBlockAllocator<U>&) const {
    return true;
  }
};

}  // namespace

std::shared_ptr<LogRecord> NewPooledLogRecord() {
  return std::shared_ptr<LogRecord>(LogPoolCache<RecordKind>::Take(), LogRecordRecycler{},
                                    LogBlockAllocator<LogRecord>{});
}

}  // namespace goutils::utils
