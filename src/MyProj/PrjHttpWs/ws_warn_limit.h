// A warning that a peer can make the WebSocket services repeat (a refused origin, a client
// cut) is logged at most once a second; the ones held back are counted in the next line.
#pragma once

#include <cstdint>
#include <string>

#include "ostrel/clock.h"
#include "ostrel/mutex.h"

namespace myproj::prjhttpws {

class WsWarnLimit {
 public:
  explicit WsWarnLimit(ostrel::Clock& clock = ostrel::SystemClock()) : clock_(clock) {}
  WsWarnLimit(const WsWarnLimit&) = delete;
  WsWarnLimit& operator=(const WsWarnLimit&) = delete;

  // The line to log now: the text, followed by " (<n> more not reported)" when n were held
  // back since the last line; empty when this one is held back.
  std::string Admit(const std::string& text);

 private:
  ostrel::Clock& clock_;
  ostrel::Mutex mu_;
  bool reported_ PEX_GUARDED_BY(mu_) = false;
  ostrel::MonoTime last_ PEX_GUARDED_BY(mu_);
  std::int64_t held_ PEX_GUARDED_BY(mu_) = 0;
};

}  // namespace myproj::prjhttpws
