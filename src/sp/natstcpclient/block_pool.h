// The outbound blocks of TCP connections: pooled blocks of three capacities (512, 4096 and
// 65536 bytes) or shared references to bytes sent to many peers, their pools, and
// Write2Buffers, which appends a copy of bytes to a block list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ostrel/byte_view.h"
#include "ostrel/bytes.h"
#include "ostrel/mutex.h"
#include "ostrel/ring_buffer.h"
#include "ostrel/thread_annotations.h"

namespace sp::natstcpclient {

// One entry of an outbound queue: a pooled buffer holding copied bytes, or (capacity 0) a
// reference to bytes shared with other queues. `Offset` is the first byte not yet written.
class Block {
 public:
  Block() = default;
  // A pooled buffer of this capacity, empty.
  explicit Block(std::size_t capacity);
  // A reference to shared bytes (kept alive by the view).
  static Block Shared(ostrel::Bytes bytes);

  std::size_t Cap() const { return cap_; }
  std::size_t Len() const { return buf_ ? len_ : shared_.size(); }
  std::size_t Spare() const { return cap_ - len_; }
  std::size_t Offset() const { return off_; }
  void SetOffset(std::size_t off) { off_ = static_cast<std::uint32_t>(off); }
  // The filled bytes, and those from the offset on.
  std::span<const std::uint8_t> Bytes() const {
    return buf_ ? std::span<const std::uint8_t>(buf_.get(), len_) : shared_.span();
  }
  std::span<const std::uint8_t> Unwritten() const { return Bytes().subspan(off_); }
  // Copies as many of the bytes as fit; how many.
  std::size_t Append(std::span<const std::uint8_t> data);
  // Empties a pooled buffer for its next use.
  void Reset() {
    len_ = 0;
    off_ = 0;
  }
  bool Pooled() const { return buf_ != nullptr; }

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::uint32_t cap_ = 0;
  std::uint32_t len_ = 0;
  std::uint32_t off_ = 0;
  ostrel::Bytes shared_;
};

using BlockList = ostrel::RingBuffer<Block>;

// Free blocks of the three capacities, each list bounded; safe for concurrent use.
class BlockPool {
 public:
  static constexpr std::size_t kSmall = 512;
  static constexpr std::size_t kMedium = 4096;
  static constexpr std::size_t kLarge = 65536;

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // An empty block of capacity 512 for n ≤ 512, 65536 for n > 4096, else 4096.
  Block Get(std::size_t n);
  // Keeps a pooled block of one of the three capacities (while its list has room); drops
  // any other.
  void Put(Block block);
  // Free blocks kept of a capacity.
  std::size_t Kept(std::size_t capacity) const;

 private:
  struct Class {
    mutable ostrel::Mutex mu;
    std::vector<Block> free PEX_GUARDED_BY(mu);
  };
  Class* ClassOf(std::size_t capacity);
  Class small_, medium_, large_;
};

// The client side's pools (the server side keeps its own).
BlockPool& ClientBlockPool();
// getFromSmartPool and put2SmartPool of the client side.
Block GetFromSmartPool(std::size_t n);
void Put2SmartPool(Block block);

// Appends a copy of `data`: first into the spare room of the list's last block, then into
// new blocks from the pool, each sized for what remains.
void Write2Buffers(ostrel::ByteView data, BlockList& list, BlockPool& pool = ClientBlockPool());

}  // namespace sp::natstcpclient
