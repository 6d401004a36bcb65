// The token bucket and its configuration texts.
#include "plg/plgnet/token_bucket.h"

#include <algorithm>
#include <chrono>

#include "ostrel/numconv.h"
#include "ostrel/strings.h"

namespace plg::plgnet {

TokenState FullTokens(const RateLimit& limit, ostrel::MonoTime now) {
  return TokenState{static_cast<double>(std::max<std::int64_t>(limit.b, 0)), now};
}

bool TakeToken(TokenState& state, const RateLimit& limit, ostrel::MonoTime now) {
  if (now > state.last) {
    const double seconds = std::chrono::duration<double>(now - state.last).count();
    state.tokens = std::min(static_cast<double>(std::max<std::int64_t>(limit.b, 0)),
                            state.tokens + seconds * static_cast<double>(limit.n));
    state.last = now;
  }
  if (state.tokens < 1.0) return false;
  state.tokens -= 1.0;
  return true;
}

TokenBucket::TokenBucket(std::int64_t rate, std::int64_t burst, ostrel::Clock& clock)
    : limit_{std::max<std::int64_t>(rate, 0), std::max<std::int64_t>(burst, 0)},
      clock_(clock),
      state_(FullTokens(limit_, clock.Mono())) {}

bool TokenBucket::Allow() {
  const ostrel::MonoTime now = clock_.Mono();
  ostrel::MutexLock lock(mu_);
  return TakeToken(state_, limit_, now);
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

}  // namespace plg::plgnet
