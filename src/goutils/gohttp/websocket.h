// WebSocket connections on the network runtime, server side (an upgraded request) and
// client side (a dial of ws:// or wss://): whole messages (fragments joined, size bounded,
// 1009 beyond), one ordered write queue per connection, reads handed to a callback off the
// I/O threads with the next read started after it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/byte_view.h"
#include "ostrel/bytes.h"
#include "ostrel/error.h"
#include "ostrel/time.h"

namespace ostrel {
class Clock;
}

namespace goutils::gohttp {

struct Request;

struct WsOptions {
  // A longer message closes the connection with 1009.
  std::uint64_t max_message = 16ull << 20;
  // Stamps LastRecv; the system clock when null.
  ostrel::Clock* clock = nullptr;
};

class WsConn {
 public:
  // type: 1 text, 2 binary.
  using MessageFunc = std::function<void(std::uint8_t type, const ostrel::Bytes& data)>;
  using CloseFunc = std::function<void(const ostrel::Error& err)>;

  virtual ~WsConn() = default;
  // Starts reading: on_message for each whole message, one at a time; on_close once when the
  // reading ends (a close frame, an error, Close).
  virtual void StartReading(MessageFunc on_message, CloseFunc on_close) = 0;
  // Writes one whole message (text or binary) in order with the others; waits until written.
  virtual ostrel::Error Write(std::uint8_t type, ostrel::ByteView data) = 0;
  virtual ostrel::Error Ping() = 0;
  virtual void Close() = 0;
  // "ip:port" of the peer.
  virtual std::string RemoteAddr() const = 0;
  // When the last frame (data, ping or pong) arrived; the connection's start until then.
  virtual ostrel::Time LastRecv() const = 0;
};

using WsConnRef = std::shared_ptr<WsConn>;

// Set on requests that ask for a WebSocket upgrade.
class WebSocketUpgrade {
 public:
  virtual ~WebSocketUpgrade() = default;
  // Answers the handshake and takes the connection over from the HTTP server.
  virtual ostrel::Result<WsConnRef> Accept(const WsOptions& options) = 0;
};

// Dials a "ws://" or "wss://" URL (TLS with SNI and host-name verification) with the Origin
// and waits for the handshake.
ostrel::Result<WsConnRef> WsDial(std::string_view url, std::string_view origin,
                                 const WsOptions& options = {});
// The same without waiting: `done` runs once on an I/O thread and must not block.
using WsDialDone = std::function<void(ostrel::Result<WsConnRef>)>;
void WsDialAsync(std::string_view url, std::string_view origin, const WsOptions& options,
                 WsDialDone done);

}  // namespace goutils::gohttp
