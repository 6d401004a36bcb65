// Token buckets: they start full, refill at a fixed rate on the injectable clock and never
// wait; alone (TokenBucket) or as states in a table of many; and the "N/B" texts of limits.
#pragma once

#include <cstdint>
#include <string_view>

#include "ostrel/clock.h"
#include "ostrel/mutex.h"

namespace plg::plgnet {

// Rate N per second and bucket size B.
struct RateLimit {
  std::int64_t n = 0;
  std::int64_t b = 0;
  friend bool operator==(const RateLimit&, const RateLimit&) = default;
};
// The tokens of one bucket whose limit is kept apart (tables of many buckets).
struct TokenState {
  double tokens = 0;
  ostrel::MonoTime last{};
};
// A bucket of the limit as it starts: full.
TokenState FullTokens(const RateLimit& limit, ostrel::MonoTime now);
// Refills the bucket (rate N per second, size B) up to `now` and takes one token, or
// refuses.
bool TakeToken(TokenState& state, const RateLimit& limit, ostrel::MonoTime now);

class TokenBucket {
 public:
  // Holds at most `burst` tokens, gains `rate` per second. A bucket of size 0 refuses all.
  TokenBucket(std::int64_t rate, std::int64_t burst, ostrel::Clock& clock = ostrel::SystemClock());
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes one token now, or refuses.
  bool Allow();

 private:
  const RateLimit limit_;
  ostrel::Clock& clock_;
  ostrel::Mutex mu_;
  TokenState state_ PEX_GUARDED_BY(mu_);
};

// "N/B"; a part that is missing or not a decimal integer counts 0 (so a text without "/"
// has B = 0).
RateLimit ParseRateLimit(std::string_view text);

}  // namespace plg::plgnet
