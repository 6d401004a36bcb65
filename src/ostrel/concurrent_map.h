// ConcurrentMap: the one concurrent hash map of the system, sharded under reader/writer
// locks, with the listing and get-or-create helpers that every keyed registry uses.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrel/mutex.h"

namespace ostrel {

// A map from K to V that any number of threads may use at once. Single-key operations are
// atomic; walks copy one shard at a time under its read lock and call back with no lock held,
// so a callback may change the map. A walk visits each key at most once and may or may not
// see changes made while it runs.
template <class K, class V, class Hash = std::hash<K>, class KeyEq = std::equal_to<K>>
class ConcurrentMap {
 public:
  using Filter = std::function<bool(const K&, const V&)>;
  using Less = std::function<bool(const V&, const V&)>;
  using PairLess = std::function<bool(const K&, const V&, const K&, const V&)>;
  using Visitor = std::function<bool(const K&, const V&)>;

  ConcurrentMap() = default;
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // The value and true, or V{} and false.
  std::pair<V, bool> Load(const K& key) const {
    const Shard& s = ShardOf(key);
    ReaderLock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return {V{}, false};
    return {it->second, true};
  }

  // The replaced value is destroyed after the lock is released.
  void Set(const K& key, V value) { Swap(key, std::move(value)); }
  void Store(const K& key, V value) { Set(key, std::move(value)); }

  // Stores the value and hands back the old one and whether there was one.
  std::pair<V, bool> Swap(const K& key, V value) {
    Shard& s = ShardOf(key);
    WriterLock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(key, std::move(value));
    if (inserted) return {V{}, false};
    std::swap(it->second, value);
    return {std::move(value), true};
  }

  bool Contain(const K& key) const {
    const Shard& s = ShardOf(key);
    ReaderLock lock(s.mu);
    return s.map.find(key) != s.map.end();
  }

  // The stored value, else `def`.
  V Get(const K& key, V def) const {
    auto [v, ok] = Load(key);
    return ok ? std::move(v) : std::move(def);
  }

  // The stored value and true; else stores `value` and returns it with false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    {
      const Shard& s = ShardOf(key);
      ReaderLock lock(s.mu);
      auto it = s.map.find(key);
      if (it != s.map.end()) return {it->second, true};
    }
    Shard& s = ShardOf(key);
    WriterLock lock(s.mu);
    auto [it, inserted] = s.map.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }

  // Get-or-create: `factory()` runs outside every lock when the key is missing, so two racing
  // callers may both build; the loser's value goes to `hook` (when given) to be disposed of.
  // Returns the value in the map and whether it was another caller's.
  template <class Factory>
  std::pair<V, bool> LoadOrStoreFunc2(const K& key, Factory&& factory,
                                      const std::function<void(const V&)>& hook = nullptr) {
    if (auto [v, ok] = Load(key); ok) return {std::move(v), true};
    V built = factory();
    auto [v, loaded] = LoadOrStore(key, built);
    if (loaded && hook) hook(built);
    return {std::move(v), loaded};
  }
  template <class Factory>
  V LoadOrStoreFunc(const K& key, Factory&& factory,
                    const std::function<void(const V&)>& hook = nullptr) {
    return LoadOrStoreFunc2(key, std::forward<Factory>(factory), hook).first;
  }

  void Remove(const K& key) { RemoveAndGet(key); }
  bool RemoveEx(const K& key) { return RemoveAndGet(key).second; }
  // Deletes the key; the old value and whether there was one.
  std::pair<V, bool> RemoveAndGet(const K& key) {
    Shard& s = ShardOf(key);
    WriterLock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return {V{}, false};
    std::pair<V, bool> out{std::move(it->second), true};
    s.map.erase(it);
    return out;
  }
  std::pair<V, bool> LoadAndDelete(const K& key) { return RemoveAndGet(key); }

  // Operations that run the caller's code under a shard's lock, for owners that must act on
  // an entry while no one can remove it (an executor pushing into a group queue while its
  // clean-up removes idle groups). The code must not use the map.

  // Calls fn(value) under the key's shard's read lock; false when the key is missing.
  template <class F>
  bool VisitLocked(const K& key, F&& fn) const {
    const Shard& s = ShardOf(key);
    ReaderLock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    fn(it->second);
    return true;
  }
  // Under the shard's write lock: stores make() when the key is missing, then calls
  // fn(value, made).
  template <class Make, class F>
  void VisitOrEmplaceLocked(const K& key, Make&& make, F&& fn) {
    Shard& s = ShardOf(key);
    WriterLock lock(s.mu);
    auto it = s.map.find(key);
    const bool made = it == s.map.end();
    if (made) it = s.map.emplace(key, make()).first;
    fn(it->second, made);
  }
  // Calls fn(key, value) under each shard's read lock in turn, until it returns false.
  template <class F>
  void RangeLocked(F&& fn) const {
    for (const Shard& s : shards_) {
      ReaderLock lock(s.mu);
      for (const auto& [k, v] : s.map) {
        if (!fn(k, v)) return;
      }
    }
  }
  // Removes the entries for which pred(key, value) holds, each shard under its write lock;
  // the removed values are handed back, to be destroyed after the locks are let go.
  template <class Pred>
  std::vector<V> EraseIfLocked(Pred&& pred) {
    std::vector<V> removed;
    for (Shard& s : shards_) {
      WriterLock lock(s.mu);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (pred(it->first, it->second)) {
          removed.push_back(std::move(it->second));
          it = s.map.erase(it);
        } else {
          ++it;
        }
      }
    }
    return removed;
  }
  // Takes and lets go of every shard's write lock: whatever ran under a shard's lock when
  // it began has ended.
  void Barrier() {
    for (Shard& s : shards_) {
      WriterLock lock(s.mu);
    }
  }

  // Calls fn(key, value) for each entry until it returns false.
  template <class F>
  void Range(F&& fn) const {
    std::vector<std::pair<K, V>> snapshot;
    for (const Shard& s : shards_) {
      snapshot.clear();
      {
        ReaderLock lock(s.mu);
        snapshot.assign(s.map.begin(), s.map.end());
      }
      for (const auto& [k, v] : snapshot) {
        if (!fn(k, v)) return;
      }
    }
  }

  int Count() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      ReaderLock lock(s.mu);
      n += s.map.size();
    }
    return static_cast<int>(n);
  }

  // The number of entries for which pred(key, value) holds; every entry is tested.
  template <class Pred>
  int CountFunc(Pred&& pred) const {
    int n = 0;
    Range([&](const K& k, const V& v) {
      if (pred(k, v)) ++n;
      return true;
    });
    return n;
  }

  void Clear() {
    for (Shard& s : shards_) {
      decltype(s.map) old;
      {
        WriterLock lock(s.mu);
        old.swap(s.map);
      }
      // `old` dies here, outside the lock, so value destructors may use the map.
    }
  }

  std::vector<V> List() const { return ListEx(nullptr, nullptr); }
  std::vector<V> ListSorted(const Less& less) const { return ListEx(nullptr, less); }

  // The values the filter accepts (all without one), sorted when `less` is given.
  std::vector<V> ListEx(const Filter& filter, const Less& less) const {
    std::vector<V> out;
    out.reserve(static_cast<std::size_t>(Count()));
    Range([&](const K& k, const V& v) {
      if (!filter || filter(k, v)) out.push_back(v);
      return true;
    });
    // Stable: a caller's order need not be a strict weak order (std::sort may then run out
    // of the range).
    if (less && out.size() > 1) std::stable_sort(out.begin(), out.end(), less);
    return out;
  }

  // The first value of ListEx, or V{} when it is empty.
  V PickFirst(const Filter& filter, const Less& less) const {
    std::vector<V> list = ListEx(filter, less);
    return list.empty() ? V{} : std::move(list.front());
  }

  // Collects the accepted pairs, sorts them when `less` is given and then visits them until
  // the visitor returns false; the visitor runs after the walk.
  void ListRangeV2(const Filter& filter, const PairLess& less, const Visitor& visitor) const {
    std::vector<std::pair<K, V>> pairs;
    pairs.reserve(static_cast<std::size_t>(Count()));
    Range([&](const K& k, const V& v) {
      if (!filter || filter(k, v)) pairs.emplace_back(k, v);
      return true;
    });
    if (less && pairs.size() > 1) {
      std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
        return less(a.first, a.second, b.first, b.second);
      });
    }
    for (const auto& [k, v] : pairs) {
      if (!visitor(k, v)) return;
    }
  }

  // Modes: (0, 0) a plain walk, (1, 0) a walk through the filter, anything else ListRangeV2.
  void ListRangeV3(int mode1, int mode2, const Filter& filter, const PairLess& less,
                   const Visitor& visitor) const {
    if (mode2 == 0 && (mode1 == 0 || mode1 == 1)) {
      const bool filtered = mode1 == 1 && filter;
      Range([&](const K& k, const V& v) { return (filtered && !filter(k, v)) || visitor(k, v); });
      return;
    }
    ListRangeV2(filter, less, visitor);
  }

 private:
  static constexpr std::size_t kShardBits = 4;

  struct alignas(64) Shard {
    mutable SharedMutex mu;
    std::unordered_map<K, V, Hash, KeyEq> map PEX_GUARDED_BY(mu);
  };

  // Mixes the hash so that hashes which differ only in high or low bits still spread.
  static std::size_t ShardIndex(const K& key) {
    const std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> (64 - kShardBits));
  }
  Shard& ShardOf(const K& key) { return shards_[ShardIndex(key)]; }
  const Shard& ShardOf(const K& key) const { return shards_[ShardIndex(key)]; }

  Shard shards_[std::size_t{1} << kShardBits];
};

}  // namespace ostrel
