// The age marks of a connection's queue: when a stream position is surely older than a limit,
// with samples kept only so often, a full ring, and clocks and offsets that wrap.
#include "sp/natstcpclient/age_marks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace sp::natstcpclient {
namespace {

struct Sample {
  std::uint32_t ms;
  std::uint64_t queued;
};

struct AgeCase {
  const char* what;
  std::vector<Sample> samples;  // marked every 100 ms at most
  std::uint64_t pos;
  std::uint32_t now_ms;
  bool older;  // than 1000 ms
};

TEST(AgeMarks, APositionIsOldOnlyWhenASampleThatOldCountedItQueued) {
  constexpr std::uint32_t kMax = 0xFFFFFFFFu;
  const std::vector<AgeCase> cases = {
      {"no sample", {}, 0, 5000, false},
      {"queued by a sample a limit ago", {{1000, 100}}, 99, 2000, true},
      {"the first byte after that sample", {{1000, 100}}, 100, 2000, false},
      {"a sample not yet a limit old", {{1000, 100}}, 0, 1999, false},
      {"the newest old sample decides", {{1000, 100}, {1500, 300}, {2600, 900}}, 299, 2600, true},
      {"after the newest old sample", {{1000, 100}, {1500, 300}, {2600, 900}}, 300, 2600, false},
      {"a sample sooner than the spacing is not kept",
       {{1000, 100}, {1050, 300}},
       299,
       2050,
       false},
      {"the clock wraps", {{kMax - 499, 100}}, 50, 500, true},
      {"offsets wrap",
       {{1000, (std::uint64_t{1} << 32) + 10}},
       (std::uint64_t{1} << 32) - 10,
       2000,
       true},
      {"the ring forgets its oldest sample",
       {{0, 10},
        {100, 20},
        {200, 30},
        {300, 40},
        {400, 50},
        {500, 60},
        {600, 70},
        {700, 80},
        {800, 90},
        {900, 100},
        {1000, 110}},
       5,
       1099,
       false},
  };
  for (const AgeCase& c : cases) {
    AgeMarks marks;
    for (const Sample& s : c.samples)
      marks.Mark(s.ms, s.queued, 100);
    EXPECT_EQ(marks.OlderThan(c.pos, c.now_ms, 1000), c.older) << c.what;
  }
}

}  // namespace
}  // namespace sp::natstcpclient
