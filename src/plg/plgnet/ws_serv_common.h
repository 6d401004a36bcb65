// What the WebSocket server plug-ins share: their path on the shared serve mux, and the
// workers, limits and counters through which every frame to a client is written. A client
// that stops reading loses its frames (counted) and is cut once a write stalls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "MyProj/PrjHttpWs/ws_warn_limit.h"
#include "goutils/dnet/peer_drops.h"
#include "goutils/gohttp/websocket.h"
#include "ostrel/bytes.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"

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

// The workers (dispatcher mode, 1 to 32) that write frames one at a time per session, the
// byte and frame counters of the traffic, registered with the default monitor centre, and
// what was lost to clients that do not read.
struct WsSendParts {
  WsSendParts();
  // Unregisters the counters and stops the workers: later posts are refused.
  void Stop();

  const std::shared_ptr<goutils::utils::MultiGroupTask> workers;
  const std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> recv;
  const std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> send;
  // Frames dropped because their session's write queue was full or the workers refused them;
  // sessions cut because a write stalled, they answered nothing, or sent a message too big
  // for the service or the peer memory budget; topics refused past a session's bounds.
  std::atomic<std::int64_t> dropped{0};
  std::atomic<std::int64_t> cut{0};
  std::atomic<std::int64_t> topic_refused{0};
  // Where the plug-in's warnings about them go; set before the parts are shared. Cuts are
  // told at most once a second.
  std::function<void(const std::string&)> warn;
  myproj::prjhttpws::WsWarnLimit cut_warns;
};

// What other plug-ins hand a topic service that it does not publish: a service carries
// documents, so relay bytes handed to it go nowhere, and only these counts tell of them.
struct WsUnpublished {
  // Counts one value: its bytes for a byte list or a text, none for anything else.
  void Count(const ostrel::Value& value);
  std::atomic<std::int64_t> blocks{0};
  std::atomic<std::int64_t> bytes{0};
};

// One client as its frame tasks see it.
struct WsPeer {
  WsPeer(std::string session, goutils::gohttp::WsConnRef conn, std::string remote)
      : session(std::move(session)), conn(std::move(conn)), remote(std::move(remote)) {}
  const std::string session;  // the group key of its frames
  const goutils::gohttp::WsConnRef conn;
  const std::string remote;
  std::atomic<std::int64_t> dropped{0};
  // Its bursts of drops, told to the plug-in's warnings as they begin and with their count
  // once the client's queue is half free again or the session ends; a frame dropped after
  // that is counted only.
  goutils::dnet::PeerDrops drops;
  std::atomic<bool> drops_told{false};
  std::atomic<std::int64_t> topic_refused{0};
  // Set once the reading ended: frames sent afterwards fail with "尚未建立连接".
  std::atomic<bool> ended{false};
};

using WsFrameFailFunc =
    std::function<void(const goutils::gohttp::WsConnRef& conn, const ostrel::Error& err)>;

// Posts one frame under the peer's session: frames of one session leave in posting order.
// The write is counted in `send`. A frame that the session's write queue or the workers
// refuse is dropped and counted (each burst of drops told to `warn` as it begins and with its
// count when it ends); any other failure of the frame runs on_fail with the error. A refused
// post is returned.
ostrel::Error PostWsFrame(const std::shared_ptr<WsSendParts>& parts,
                          const std::shared_ptr<WsPeer>& peer, std::uint8_t type,
                          ostrel::Bytes data, WsFrameFailFunc on_fail);

// At the end of a session: counts and tells a cut (a limit of the connection broken), the
// count of a burst of drops under way, and the frames its queue still held, dropped.
void NoteWsEnd(WsSendParts& parts, WsPeer& peer, const ostrel::Error& err);

// After a subscribe command: counts the topics refused and tells the session's first refusal.
void NoteTopicRefusals(WsSendParts& parts, WsPeer& peer, std::int64_t refused,
                       std::string_view reason);

}  // namespace plg::plgnet
