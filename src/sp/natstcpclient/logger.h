// The logger interface of the TCP engines: one call with a level, a message and key-value
// arguments; NoopLogger ignores every call.
#pragma once

#include <cstdint>
#include <string_view>

#include "ostrel/value.h"

namespace sp::natstcpclient {

using LogLvl = std::int8_t;

class Logger {
 public:
  virtual ~Logger() = default;
  // `kv` alternates keys and values.
  virtual void LogS(LogLvl level, std::string_view msg, const ostrel::Args& kv) = 0;
};

class NoopLogger final : public Logger {
 public:
  void LogS(LogLvl, std::string_view, const ostrel::Args&) override {}
};

}  // namespace sp::natstcpclient
