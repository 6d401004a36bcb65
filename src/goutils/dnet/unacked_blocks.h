// What a link's end loses in the kernel: the blocks handed to a socket whose bytes its peer
// never acknowledged, found from the kernel's own count of the bytes it still holds.
#pragma once

#include <cstdint>
#include <deque>

namespace goutils::dnet {

// Bytes the kernel holds for the peer of `fd` that the peer has not acknowledged (SIOCOUTQ, a
// FIN in flight left out): call it before closing the socket. For a link the silent-path
// watch gave up, which empties the kernel's queue, it is what the kernel held just before.
std::uint64_t KernelUnacked(int fd);
// Bytes of `fd`'s stream its peer acknowledged since the connection opened (the kernel's own
// count, kept through a reset); 0 where the kernel does not tell.
std::uint64_t KernelAcked(int fd);

// Where the blocks written to one peer end in its byte stream (the owner's count of the bytes
// it ever queued or handed over for the peer), oldest first, until the peer has them. Not
// locked: its owner's lock guards it.
class BlockEnds {
 public:
  // A block ends at `end`; ends come in order.
  void Add(std::uint64_t end) { ends_.push_back(end); }
  // Enough were added since the last Forget that the owner should tell what the peer has.
  bool Crowded() const { return ends_.size() >= look_at_; }
  // The peer has every byte before `acked`: the blocks that end there or before are
  // forgotten.
  void Forget(std::uint64_t acked);
  // Takes out the blocks that end at `to` or before, answering how many.
  std::uint64_t TakeUpTo(std::uint64_t to);
  // Takes out every block, answering how many.
  std::uint64_t TakeAll();
  std::uint64_t Size() const { return ends_.size(); }

  // At the link's end, before its socket is closed: the blocks the peer never acknowledged
  // of those handed to the kernel up to `sent` (the stream's offset past the last byte handed
  // to `fd`) are taken out and counted; the blocks beyond stay.
  std::uint64_t TakeUnacked(int fd, std::uint64_t sent);

 private:
  static constexpr std::size_t kFirstLook = 64;
  std::deque<std::uint64_t> ends_;
  std::size_t look_at_ = kFirstLook;
};

}  // namespace goutils::dnet
