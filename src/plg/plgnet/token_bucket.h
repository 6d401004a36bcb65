// The console's request limiter: a token bucket that starts full, refills at a fixed rate on
// the injectable clock and never waits; and the "N/B" texts that configure it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "ostrel/clock.h"
#include "ostrel/mutex.h"

namespace plg::plgnet {

class TokenBucket {
 public:
  // Holds at most `burst` tokens, gains `rate` per second. A bucket of size 0 refuses all.
  TokenBucket(std::int64_t rate, std::int64_t burst, ostrel::Clock& clock = ostrel::SystemClock());
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes one token now, or refuses.
  bool Allow();

 private:
  const double rate_;
  const double burst_;
  ostrel::Clock& clock_;
  ostrel::Mutex mu_;
  double tokens_ PEX_GUARDED_BY(mu_);
  ostrel::MonoTime last_ PEX_GUARDED_BY(mu_);
};

// "N/B": rate N per second and bucket size B; a part that is missing or not a decimal
// integer counts 0 (so a text without "/" has B = 0).
struct RateLimit {
  std::int64_t n = 0;
  std::int64_t b = 0;
};
RateLimit ParseRateLimit(std::string_view text);

// The bucket a rate-limit text asks for; null (no limit) when its N is 0 or less.
std::shared_ptr<TokenBucket> NewRateLimiter(std::string_view text,
                                            ostrel::Clock& clock = ostrel::SystemClock());

}  // namespace plg::plgnet
