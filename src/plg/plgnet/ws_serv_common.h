// What the WebSocket server plug-ins share: their path on the shared serve mux, and the
// workers and counters through which every frame to a client is written.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/gohttp/websocket.h"
#include "ostrel/bytes.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"

namespace goutils::gohttp {
class Handler;
}  // namespace goutils::gohttp
namespace goutils::utils {
class MonitorSpeedSizeRec;
class MultiGroupTask;
}  // namespace goutils::utils

namespace plg::plgnet {

// A plug-in's one pattern on the process serve mux. Only a pattern it registered itself is
// removed again: a pattern another owner holds stays with that owner.
class WsMuxPath {
 public:
  // False when the path is unchanged. Otherwise the old pattern goes and the new one is
  // registered with the handler, unless it is empty or the path was withdrawn for good.
  bool Move(std::string_view url, const std::shared_ptr<goutils::gohttp::Handler>& handler);
  // Removes the pattern; later moves register nothing.
  void Withdraw();
  std::string Url() const;

 private:
  mutable ostrel::Mutex mu_;
  std::string url_ PEX_GUARDED_BY(mu_);
  bool registered_ PEX_GUARDED_BY(mu_) = false;
  bool withdrawn_ PEX_GUARDED_BY(mu_) = false;
};

// The workers (dispatcher mode, 1 to 32) that write frames one at a time per session, and
// the byte and frame counters of the traffic, registered with the default monitor centre.
struct WsSendParts {
  WsSendParts();
  // Unregisters the counters and stops the workers: later posts are refused.
  void Stop();

  const std::shared_ptr<goutils::utils::MultiGroupTask> workers;
  const std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> recv;
  const std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> send;
};

using WsFrameFailFunc =
    std::function<void(const goutils::gohttp::WsConnRef& conn, const ostrel::Error& err)>;

// Posts one frame under the session id: frames of one session leave in posting order. The
// write is counted in `send`; when it fails, on_fail runs with the error. A refused post is
// returned and the frame is dropped.
ostrel::Error PostWsFrame(const WsSendParts& parts, std::string_view session,
                          goutils::gohttp::WsConnRef conn, std::uint8_t type, ostrel::Bytes data,
                          WsFrameFailFunc on_fail);

}  // namespace plg::plgnet
