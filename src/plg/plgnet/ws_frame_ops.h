// Frames of the WebSocket server plug-ins: the upgrade with the Origin policy, the reading of
// whole messages and the ordered sending of frames on a connection's own write queue.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "goutils/gohttp/websocket.h"
#include "ostrel/bytes.h"
#include "ostrel/error.h"

namespace goutils::gohttp {
class ResponseWriter;
}  // namespace goutils::gohttp

namespace plg::plgnet {

class WsOriginPolicy;

using WsMessageFunc = std::function<void(std::uint8_t type, const ostrel::Bytes& payload)>;
using WsEndFunc = std::function<void(const ostrel::Error& err)>;

// Answers the upgrade: 403 "403 Forbidden" when the policy refuses the Origin (told to
// `warn`, rate-limited), 400 when the request asks for no upgrade; null then, or when the
// handshake failed. The connection gets the options' limits; `before_answer` gets it before
// the handshake is answered (WebSocketUpgrade::Accept).
goutils::gohttp::WsConnRef AcceptWsUpgrade(WsOriginPolicy& policy,
                                           const std::function<void(const std::string&)>& warn,
                                           const goutils::gohttp::WsOptions& options,
                                           goutils::gohttp::ResponseWriter& w,
                                           goutils::gohttp::Request& r,
                                           goutils::gohttp::WsBeforeAnswer before_answer = nullptr);

// Reads until the connection ends: each whole data message (1 text, 2 binary) goes to
// on_message, one at a time and off the I/O threads, the next being read after it returns;
// control frames are answered by the connection. on_end runs once with the error that ended
// the reading.
void ReceiveMessage(const goutils::gohttp::WsConnRef& conn, WsMessageFunc on_message,
                    WsEndFunc on_end);

// Queues the bytes as one frame of the type on the connection's write queue, behind the
// frames queued before, without waiting for the socket; the bytes are shared, not copied.
// "尚未建立连接" without a connection, ErrWsSendQueueFull when the client stopped reading,
// else the connection's first write error.
ostrel::Error SendWsMessage(const goutils::gohttp::WsConnRef& conn, std::uint8_t type,
                            const ostrel::Bytes& data);

}  // namespace plg::plgnet
