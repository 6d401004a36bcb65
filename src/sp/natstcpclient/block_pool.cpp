// Pooled outbound blocks, the client side's pools, Write2Buffers and the close reason texts.
#include "sp/natstcpclient/block_pool.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sp/natstcpclient/client_state.h"

namespace sp::natstcpclient {
namespace {

// Free blocks kept per capacity: 128, 256 and 512 KiB, so a burst leaves under 1 MiB behind
// at rest; more blocks than that in steady use come from the allocator.
constexpr std::size_t kKeepSmall = 256;
constexpr std::size_t kKeepMedium = 64;
constexpr std::size_t kKeepLarge = 8;

}  // namespace

std::string_view CloseReasonText(CloseReason reason) {
  static constexpr std::string_view kTexts[] = {"",
                                                "Closed",
                                                "ParseError",
                                                "ReadError",
                                                "WriteError",
                                                "WriteTimeout",
                                                "SlowConsumer",
                                                "AuthError",
                                                "RecvTimeout",
                                                "RequestClose"};
  const int code = static_cast<int>(reason);
  return code >= 0 && code < 10 ? kTexts[code] : std::string_view();
}

Block::Block(std::size_t capacity)
    : buf_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)),
      cap_(static_cast<std::uint32_t>(capacity)) {}

Block Block::Shared(ostrel::Bytes bytes) {
  Block b;
  b.shared_ = std::move(bytes);
  return b;
}

std::size_t Block::Append(std::span<const std::uint8_t> data) {
  const std::size_t n = std::min(data.size(), Spare());
  if (n > 0) std::memcpy(buf_.get() + len_, data.data(), n);
  len_ += static_cast<std::uint32_t>(n);
  return n;
}

BlockPool::Class* BlockPool::ClassOf(std::size_t capacity) {
  switch (capacity) {
    case kSmall:
      return &small_;
    case kMedium:
      return &medium_;
    case kLarge:
      return &large_;
    default:
      return nullptr;
  }
}

Block BlockPool::Get(std::size_t n) {
  const std::size_t cap = n <= kSmall ? kSmall : (n > kMedium ? kLarge : kMedium);
  Class& c = *ClassOf(cap);
  {
    ostrel::MutexLock lock(c.mu);
    if (!c.free.empty()) {
      Block b = std::move(c.free.back());
      c.free.pop_back();
      return b;
    }
  }
  return Block(cap);
}

void BlockPool::Put(Block block) {
  if (!block.Pooled()) return;
  Class* c = ClassOf(block.Cap());
  if (c == nullptr) return;
  const std::size_t keep = c == &small_ ? kKeepSmall : (c == &medium_ ? kKeepMedium : kKeepLarge);
  block.Reset();
  ostrel::MutexLock lock(c->mu);
  if (c->free.size() < keep) c->free.push_back(std::move(block));
}

std::size_t BlockPool::Kept(std::size_t capacity) const {
  const Class* c = capacity == kSmall    ? &small_
                   : capacity == kMedium ? &medium_
                   : capacity == kLarge  ? &large_
                                         : nullptr;
  if (c == nullptr) return 0;
  ostrel::MutexLock lock(c->mu);
  return c->free.size();
}

BlockPool& ClientBlockPool() {
  static auto* pool = new BlockPool();
  return *pool;
}

Block GetFromSmartPool(std::size_t n) {
  return ClientBlockPool().Get(n);
}

void Put2SmartPool(Block block) {
  ClientBlockPool().Put(std::move(block));
}

void Write2Buffers(ostrel::ByteView data, BlockList& list, BlockPool& pool) {
  std::span<const std::uint8_t> rest = data.span();
  if (!list.empty() && list.back().Pooled()) rest = rest.subspan(list.back().Append(rest));
  while (!rest.empty()) {
    Block& b = list.emplace_back(pool.Get(rest.size()));
    rest = rest.subspan(b.Append(rest));
  }
}

}  // namespace sp::natstcpclient
