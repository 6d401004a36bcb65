// Fixed-size byte blocks from a reusing pool, and MemBlockSyncList, the byte stream buffer
// of blocks with a limit on the bytes it holds: the send queue of a TCP client connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/byte_view.h"
#include "ostrel/bytes.h"
#include "ostrel/dlinklist.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace goutils::utils {

class MemBlock;
class MemBlockPool;
using MemBlockPtr = std::unique_ptr<MemBlock>;

// One block: owned by one holder at a time (a list, the pool or the caller), no lock.
class MemBlock {
 public:
  MemBlock(const MemBlock&) = delete;
  MemBlock& operator=(const MemBlock&) = delete;
  ~MemBlock();

  // Copies what fits after the written bytes; the count copied (0 when full), never an error.
  ostrel::Result<std::int64_t> Write(ostrel::ByteView bytes);
  // The written bytes.
  std::span<const std::uint8_t> GetBytes() const { return {data_.data(), write_idx_}; }
  std::size_t Len() const { return data_.size(); }
  std::uint16_t WriteIdx() const { return write_idx_; }
  std::uint16_t ReadIdx() const { return read_idx_; }
  // Null once the block is detached from its pool.
  std::shared_ptr<MemBlockPool> OwnerPool() const { return owner_pool_.lock(); }

  // Gives the block back to its pool, leaving `block` null; a detached block stays with the
  // caller untouched.
  static void Release2Pool(MemBlockPtr& block);
  // The same, but the tag of a detached block is cleared too.
  static void ReleaseAuto(MemBlockPtr& block);

  ostrel::Value tag;

 private:
  friend class MemBlockPool;
  friend class MemBlockSyncList;
  MemBlock(std::size_t size, std::weak_ptr<MemBlockPool> pool,
           std::shared_ptr<std::atomic<std::int32_t>> alive);

  std::uint16_t write_idx_ = 0;
  std::uint16_t read_idx_ = 0;
  std::vector<std::uint8_t> data_;
  std::weak_ptr<MemBlockPool> owner_pool_;
  std::shared_ptr<std::atomic<std::int32_t>> alive_;  // the maker's count of living blocks
};

// Hands out blocks of its current size and takes them back for reuse; safe for any thread.
class MemBlockPool : public std::enable_shared_from_this<MemBlockPool> {
 public:
  // Free blocks kept for reuse beyond this count are destroyed.
  static constexpr std::size_t kMaxFreeBlocks = 4096;

  // A block size of 0 panics.
  explicit MemBlockPool(std::uint16_t block_size);
  MemBlockPool(const MemBlockPool&) = delete;
  MemBlockPool& operator=(const MemBlockPool&) = delete;

  // A new block of the current size, counted among the living.
  MemBlockPtr NewFunc();
  // A free block or a new one, with nothing written and no tag.
  MemBlockPtr GetBlock();
  // A block of the current size is kept for reuse (leaving `block` null); any other is
  // detached (no pool, no storage) and stays with the caller.
  void PutBack(MemBlockPtr& block);
  // Blocks made by this pool that still exist: free, in use or detached.
  std::int32_t GetBlockAliveNum() const { return alive_->load(); }
  // The size of blocks made from now on; 0 panics.
  void ConfigMemBlockSize(std::uint16_t block_size);
  std::uint16_t BlockSize() const { return block_size_.load(); }

 private:
  std::shared_ptr<std::atomic<std::int32_t>> alive_;
  std::atomic<std::uint16_t> block_size_;
  ostrel::Mutex mu_;
  std::vector<MemBlockPtr> free_ PEX_GUARDED_BY(mu_);
};

std::shared_ptr<MemBlockPool> NewMemBlockPool(std::uint16_t block_size);

// A byte stream of blocks, oldest first: writers fill the newest block and then fresh ones;
// a sender takes whole blocks off the front.
class MemBlockSyncList {
 public:
  explicit MemBlockSyncList(std::shared_ptr<MemBlockPool> pool) : pool_(std::move(pool)) {}
  MemBlockSyncList(const MemBlockSyncList&) = delete;
  MemBlockSyncList& operator=(const MemBlockSyncList&) = delete;
  ~MemBlockSyncList() { Reset(); }

  // The limit on held bytes: n when 1025 <= n <= 10 MiB, else 10240. Set before sharing.
  void ConfigMaxSize(std::int64_t n);
  std::int64_t MaxSize() const { return max_size_.load(); }
  // Appends all the bytes or, when they would pass the limit or the list is closed, none.
  ostrel::Result<std::int64_t> Write(ostrel::ByteView bytes);
  // The oldest block, now the caller's; null when empty.
  MemBlockPtr PopMemBlock();
  // A copy of the oldest block's bytes, the block given back; empty when empty.
  ostrel::Bytes PopCopyBuf();
  // A copy of every byte held, oldest first.
  ostrel::Bytes GetBytes() const;
  std::int64_t Size() const;
  std::int32_t Count() const;
  // "<blocks>, <bytes>(B)"
  std::string CacheInfo() const;
  // Gives every block back and empties the list.
  void Reset();
  // Forgets the pool: later writes fail.
  void Close();

 private:
  mutable ostrel::SharedMutex lock_;
  std::int64_t size_ PEX_GUARDED_BY(lock_) = 0;
  std::atomic<std::int64_t> max_size_{0};
  std::shared_ptr<MemBlockPool> pool_ PEX_GUARDED_BY(lock_);
  ostrel::DLinklistT<MemBlockPtr> dlist_ PEX_GUARDED_BY(lock_);
};

std::unique_ptr<MemBlockSyncList> NewMemBlockSyncListEx(std::shared_ptr<MemBlockPool> pool);

}  // namespace goutils::utils
