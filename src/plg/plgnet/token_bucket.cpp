// The token bucket and its configuration texts.
#include "plg/plgnet/token_bucket.h"

#include <algorithm>
#include <chrono>

#include "ostrel/numconv.h"
#include "ostrel/strings.h"

namespace plg::plgnet {

TokenBucket::TokenBucket(std::int64_t rate, std::int64_t burst, ostrel::Clock& clock)
    : rate_(static_cast<double>(std::max<std::int64_t>(rate, 0))),
      burst_(static_cast<double>(std::max<std::int64_t>(burst, 0))),
      clock_(clock),
      tokens_(burst_),
      last_(clock.Mono()) {}

bool TokenBucket::Allow() {
  const ostrel::MonoTime now = clock_.Mono();
  ostrel::MutexLock lock(mu_);
  if (now > last_) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + seconds * rate_);
    last_ = now;
  }
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

RateLimit ParseRateLimit(std::string_view text) {
  auto read = [](std::string_view part) {
    auto v = ostrel::ParseInt64(part);
    return v ? *v : std::int64_t{0};
  };
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return {read(text), 0};
  return {read(text.substr(0, slash)), read(text.substr(slash + 1))};
}

std::shared_ptr<TokenBucket> NewRateLimiter(std::string_view text, ostrel::Clock& clock) {
  const RateLimit limit = ParseRateLimit(text);
  if (limit.n <= 0) return nullptr;
  return std::make_shared<TokenBucket>(limit.n, limit.b, clock);
}

}  // namespace plg::plgnet
