// Blocks, their pool and the block stream buffer: writes fill the newest block before taking
// fresh ones, and a write that would pass the limit is refused whole.
#include "goutils/utils/mem_block.h"

#include <algorithm>
#include <cstring>

#include "ostrel/format.h"
#include "ostrel/panic.h"

namespace goutils::utils {

MemBlock::MemBlock(std::size_t size, std::weak_ptr<MemBlockPool> pool,
                   std::shared_ptr<std::atomic<std::int32_t>> alive)
    : data_(size), owner_pool_(std::move(pool)), alive_(std::move(alive)) {
  alive_->fetch_add(1);
}

MemBlock::~MemBlock() {
  alive_->fetch_sub(1);
}

ostrel::Result<std::int64_t> MemBlock::Write(ostrel::ByteView bytes) {
  std::size_t n = std::min(bytes.size(), data_.size() - write_idx_);
  if (n > 0) std::memcpy(data_.data() + write_idx_, bytes.data(), n);
  write_idx_ = static_cast<std::uint16_t>(write_idx_ + n);
  return {static_cast<std::int64_t>(n), nullptr};
}

void MemBlock::Release2Pool(MemBlockPtr& block) {
  if (block == nullptr) return;
  std::shared_ptr<MemBlockPool> pool = block->owner_pool_.lock();
  if (pool == nullptr) return;
  block->tag = ostrel::Value();
  pool->PutBack(block);
}

void MemBlock::ReleaseAuto(MemBlockPtr& block) {
  if (block == nullptr) return;
  block->tag = ostrel::Value();
  Release2Pool(block);
}

MemBlockPool::MemBlockPool(std::uint16_t block_size)
    : alive_(std::make_shared<std::atomic<std::int32_t>>(0)), block_size_(block_size) {
  if (block_size == 0) throw ostrel::Panic("MemBlockPool: block size must be at least 1");
}

std::shared_ptr<MemBlockPool> NewMemBlockPool(std::uint16_t block_size) {
  return std::make_shared<MemBlockPool>(block_size);
}

void MemBlockPool::ConfigMemBlockSize(std::uint16_t block_size) {
  if (block_size == 0) throw ostrel::Panic("MemBlockPool: block size must be at least 1");
  block_size_.store(block_size);
}

MemBlockPtr MemBlockPool::NewFunc() {
  return MemBlockPtr(new MemBlock(block_size_.load(), weak_from_this(), alive_));
}

MemBlockPtr MemBlockPool::GetBlock() {
  MemBlockPtr block;
  {
    ostrel::MutexLock lock(mu_);
    if (!free_.empty()) {
      block = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (block == nullptr) block = NewFunc();
  block->tag = ostrel::Value();
  block->write_idx_ = 0;
  block->read_idx_ = 0;
  return block;
}

void MemBlockPool::PutBack(MemBlockPtr& block) {
  if (block == nullptr) return;
  if (block->data_.size() != block_size_.load()) {
    block->owner_pool_.reset();
    block->data_ = std::vector<std::uint8_t>();
    block->write_idx_ = 0;
    return;
  }
  MemBlockPtr surplus;
  {
    ostrel::MutexLock lock(mu_);
    if (free_.size() < kMaxFreeBlocks) {
      free_.push_back(std::move(block));
      return;
    }
  }
  surplus = std::move(block);  // destroyed outside the lock
}

std::unique_ptr<MemBlockSyncList> NewMemBlockSyncListEx(std::shared_ptr<MemBlockPool> pool) {
  return std::make_unique<MemBlockSyncList>(std::move(pool));
}

void MemBlockSyncList::ConfigMaxSize(std::int64_t n) {
  max_size_.store(n >= 1025 && n <= 10485760 ? n : 10240);
}

ostrel::Result<std::int64_t> MemBlockSyncList::Write(ostrel::ByteView bytes) {
  ostrel::WriterLock lock(lock_);
  if (pool_ == nullptr) return {0, ostrel::NewError("缓存已关闭, 写入失败!")};
  auto n = static_cast<std::int64_t>(bytes.size());
  std::int64_t max = max_size_.load();
  if (max > 0 && size_ + n > max) {
    return {0, ostrel::Errorf("超过最大允许写入大小[%d], 写入失败!", max)};
  }
  std::int64_t written = 0;
  if (auto* last = dlist_.Tail()->Pre(); last != dlist_.Head()) {
    written = last->Value->Write(bytes).value;
  }
  while (written < n) {
    MemBlockPtr block = pool_->GetBlock();
    written += block->Write(bytes.span().subspan(static_cast<std::size_t>(written))).value;
    dlist_.Append(ostrel::NewDlinknodeFromPoolT<MemBlockPtr>(std::move(block)));
  }
  size_ += written;
  return {written, nullptr};
}

MemBlockPtr MemBlockSyncList::PopMemBlock() {
  ostrel::WriterLock lock(lock_);
  ostrel::DLinkNodeRef<MemBlockPtr> node = dlist_.RemoveFirst();
  if (node == nullptr) return nullptr;
  MemBlockPtr block = std::move(node->Value);
  size_ -= block->write_idx_;
  return block;
}

ostrel::Bytes MemBlockSyncList::PopCopyBuf() {
  ostrel::WriterLock lock(lock_);
  ostrel::DLinkNodeRef<MemBlockPtr> node = dlist_.RemoveFirst();
  if (node == nullptr) return {};
  MemBlockPtr block = std::move(node->Value);
  size_ -= block->write_idx_;
  ostrel::Bytes copy = ostrel::Bytes::Copy(block->GetBytes());
  MemBlock::Release2Pool(block);
  return copy;
}

ostrel::Bytes MemBlockSyncList::GetBytes() const {
  ostrel::ReaderLock lock(lock_);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(size_));
  for (auto* n = dlist_.Head()->Next(); n != dlist_.Tail(); n = n->Next()) {
    auto bytes = n->Value->GetBytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return ostrel::Bytes::Own(std::move(out));
}

std::int64_t MemBlockSyncList::Size() const {
  ostrel::ReaderLock lock(lock_);
  return size_;
}

std::int32_t MemBlockSyncList::Count() const {
  ostrel::ReaderLock lock(lock_);
  return dlist_.Count();
}

std::string MemBlockSyncList::CacheInfo() const {
  ostrel::ReaderLock lock(lock_);
  return ostrel::Sprintf("%d, %d(B)", dlist_.Count(), size_);
}

void MemBlockSyncList::Reset() {
  ostrel::WriterLock lock(lock_);
  while (ostrel::DLinkNodeRef<MemBlockPtr> node = dlist_.RemoveFirst()) {
    MemBlock::Release2Pool(node->Value);
  }
  size_ = 0;
}

void MemBlockSyncList::Close() {
  ostrel::WriterLock lock(lock_);
  pool_ = nullptr;
}

}  // namespace goutils::utils
