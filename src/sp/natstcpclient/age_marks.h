// AgeMarks: a few samples of how many bytes a connection had queued at which time, from which
// a writer tells whether the oldest byte its peer has not acknowledged waited past a limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sp::natstcpclient {

class AgeMarks {
 public:
  static constexpr std::size_t kMarks = 10;

  // Notes that `queued` bytes had been queued by `now_ms` (a millisecond count that may wrap).
  // A sample newer than `every_ms` after the last one is not kept.
  void Mark(std::uint32_t now_ms, std::uint64_t queued, std::uint32_t every_ms) {
    if (n_ > 0 && now_ms - marks_[(first_ + n_ - 1) % kMarks].ms < every_ms) return;
    if (n_ == kMarks) {
      first_ = static_cast<std::uint8_t>((first_ + 1) % kMarks);
      --n_;
    }
    marks_[(first_ + n_) % kMarks] = {now_ms, static_cast<std::uint32_t>(queued)};
    ++n_;
  }

  // Whether the byte at stream offset `pos` was surely queued at least `limit_ms` before
  // `now_ms`: a sample that old had counted it queued already. Samples older than the newest
  // such one are forgotten. Offsets compare modulo 2^32 (a peer is never that far behind).
  bool OlderThan(std::uint64_t pos, std::uint32_t now_ms, std::uint32_t limit_ms) {
    std::size_t old = kMarks;
    for (std::size_t i = 0; i < n_; ++i)
      if (now_ms - marks_[(first_ + i) % kMarks].ms >= limit_ms) old = i;
    if (old == kMarks) return false;
    first_ = static_cast<std::uint8_t>((first_ + old) % kMarks);
    n_ = static_cast<std::uint8_t>(n_ - old);
    const auto ahead =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(pos) - marks_[first_].queued);
    return ahead < 0;
  }

  void Clear() { n_ = 0; }

 private:
  struct Sample {
    std::uint32_t ms = 0;
    std::uint32_t queued = 0;
  };
  std::array<Sample, kMarks> marks_{};
  std::uint8_t first_ = 0;
  std::uint8_t n_ = 0;
};

}  // namespace sp::natstcpclient
