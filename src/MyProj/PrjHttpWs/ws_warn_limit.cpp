// One warning a second, with the count of those held back.
#include "MyProj/PrjHttpWs/ws_warn_limit.h"

#include "goutils/dnet/accept_backoff.h"

namespace myproj::prjhttpws {

std::string WsWarnLimit::Admit(const std::string& text) {
  const ostrel::MonoTime now = clock_.Mono();
  ostrel::MutexLock lock(mu_);
  if (reported_ && now - last_ < std::chrono::seconds(1)) {
    ++held_;
    return {};
  }
  reported_ = true;
  last_ = now;
  const std::int64_t held = held_;
  held_ = 0;
  return goutils::dnet::AcceptBackoff::ReportText(text, held);
}

}  // namespace myproj::prjhttpws
