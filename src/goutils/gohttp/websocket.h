// WebSocket connections on the network runtime, server side (an upgraded request) and
// client side (a dial of ws:// or wss://): whole messages (fragments joined, size bounded,
// the bytes of one being received held from a memory budget, 1009 beyond either), one
// bounded ordered write queue per connection that nobody waits on, reads handed to a
// callback off the I/O threads with the next read started after it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/bytes.h"
#include "ostrel/error.h"
#include "ostrel/time.h"

namespace ostrel {
class Clock;
}
namespace goutils::dnet {
class MemoryBudget;
class SendBudget;
}  // namespace goutils::dnet

namespace goutils::gohttp {

struct Request;

struct WsOptions {
  // A longer message closes the connection with 1009.
  std::uint64_t max_message = 16ull << 20;
  // Where the bytes of a message still being received are held from, beyond its first
  // kWsUnbudgetedRead; a message that does not fit closes the connection with 1009
  // (ErrWsBudget). Null: no budget.
  dnet::MemoryBudget* budget = nullptr;
  // Stamps LastRecv; the system clock when null.
  ostrel::Clock* clock = nullptr;
  // Messages waiting for the socket: past either bound Enqueue refuses with
  // ErrWsSendQueueFull (or drops the oldest, below), so a peer that does not read costs only its
  // own messages. Room for a burst of a few MiB, which a peer that keeps reading takes whole
  // however slowly it reads; published messages share their bytes, so most of what a queue holds is
  // shared.
  std::size_t send_queue_bytes = 8 << 20;
  std::size_t send_queue_messages = 16384;
  // Where the bytes of the messages queued are held from until written: past it a peer that
  // takes nothing is cut (ErrWsSlowConsumer) for one that does, and a message it refuses is
  // dropped as on a full queue. Null: none.
  dnet::SendBudget* send_budget = nullptr;
  // Past the bounds, the oldest messages waiting (never the one being written) make room for
  // the new one instead, each one's SentFunc told ErrWsSendQueueFull: a peer back from a stop
  // gets current data first.
  bool drop_oldest = false;
  // A write still unfinished this long after it began cuts the connection with
  // ErrWsWriteTimeout (zero: no limit).
  ostrel::Duration write_timeout{};
  // With nothing read for half of it a ping is sent; with nothing read for all of it the
  // connection is cut with ErrWsIdleTimeout (zero: no limit).
  ostrel::Duration idle_timeout{};
  // The most each step of a dial may take: the TCP connect, the TLS handshake and the
  // WebSocket handshake. A peer that accepts and then says nothing fails the dial.
  ostrel::Duration dial_timeout = std::chrono::seconds(30);
};

// What a connection reads of a message before it holds bytes from the budget: a short
// message costs no more than the connection's other buffers, and an idle peer holds nothing.
inline constexpr std::size_t kWsUnbudgetedRead = 4096;

// The limits of server-side connections: a peer whose writes stall for 60 s, or that answers
// nothing (not even a ping) for 120 s, is cut; the bytes of the messages being received are
// held from the process's peer memory budget, those queued for the peer from its send budget.
WsOptions WsServerOptions();

// "websocket: send queue full": the message was dropped.
const ostrel::Error& ErrWsSendQueueFull();
// "websocket: write timeout" and "websocket: idle timeout": why a connection was cut.
const ostrel::Error& ErrWsWriteTimeout();
const ostrel::Error& ErrWsIdleTimeout();
// "websocket: message too big" (longer than max_message) and "websocket: peer memory budget
// reached": why a connection was closed with 1009.
const ostrel::Error& ErrWsMessageTooBig();
const ostrel::Error& ErrWsBudget();
// "websocket: slow consumer, peer send budget reached": the send budget let the peer go.
const ostrel::Error& ErrWsSlowConsumer();
// Whether the reading ended because the connection broke one of its limits (one of the five
// errors above), rather than by the peer's close or a network failure.
bool WsCutByLimit(const ostrel::Error& err);

class WsConn {
 public:
  // type: 1 text, 2 binary.
  using MessageFunc = std::function<void(std::uint8_t type, const ostrel::Bytes& data)>;
  using CloseFunc = std::function<void(const ostrel::Error& err)>;
  // Runs on an I/O thread once the message is written (null) or failed; must not block.
  using SentFunc = std::function<void(const ostrel::Error& err)>;

  virtual ~WsConn() = default;
  // Starts reading: on_message for each whole message, one at a time; on_close once when the
  // reading ends (a close frame, an error, a cut, Close) with the reason. Both run off the I/O
  // threads; a refused post is tried again later, never run on an I/O thread.
  virtual void StartReading(MessageFunc on_message, CloseFunc on_close) = 0;
  // Queues one whole message (text or binary) behind the others and returns at once. Refused
  // with ErrWsSendQueueFull while the queue holds its bound (the message is dropped), and with
  // the connection's first write error once a write failed.
  virtual ostrel::Error Enqueue(std::uint8_t type, ostrel::Bytes data, SentFunc sent = nullptr) = 0;
  // A ping in the same queue, refused the same way.
  virtual ostrel::Error Ping() = 0;
  // Bytes of the messages queued whose write has not ended, and their bound
  // (WsOptions::send_queue_bytes).
  virtual std::size_t QueuedBytes() const = 0;
  virtual std::size_t QueueLimit() const = 0;
  // The messages (pings aside) queued whose write had not ended when the reading ended: lost
  // with the link. 0 until then.
  virtual std::size_t UnsentAtEnd() const = 0;
  // The messages written whole whose bytes the kernel held unacknowledged when a dialled
  // plain link failed (Cut, or ended by the peer): lost with it, and never also failed to their
  // senders. 0 until then, and for every other link.
  virtual std::size_t UnackedAtEnd() const = 0;
  virtual void Close() = 0;
  // Ends the link as failed: what the kernel still holds for the peer is dropped, not sent.
  virtual void Cut() = 0;
  // "ip:port" of the peer.
  virtual std::string RemoteAddr() const = 0;
  // When the last frame (data, ping or pong) arrived; the connection's start until then.
  virtual ostrel::Time LastRecv() const = 0;
};

using WsConnRef = std::shared_ptr<WsConn>;

// Runs with a server-side connection before its handshake is answered, on the accepting
// thread: what it queues there goes out after the answer, in order.
using WsBeforeAnswer = std::function<void(const WsConnRef& conn)>;

// Set on requests that ask for a WebSocket upgrade.
class WebSocketUpgrade {
 public:
  virtual ~WebSocketUpgrade() = default;
  // Answers the handshake and takes the connection over from the HTTP server. With
  // `before_answer` the connection is made first and handed to it, so that what it subscribes
  // the connection to reaches the client from the answer on; a handshake that then fails
  // leaves that connection closed, its queued messages unsent.
  virtual ostrel::Result<WsConnRef> Accept(const WsOptions& options,
                                           WsBeforeAnswer before_answer = nullptr) = 0;
};

// Dials a "ws://" or "wss://" URL (TLS with SNI and host-name verification) with the Origin
// and waits for the handshake; each step within the options' dial_timeout.
ostrel::Result<WsConnRef> WsDial(std::string_view url, std::string_view origin,
                                 const WsOptions& options = {});
// The same without waiting: `done` runs once on an I/O thread and must not block.
using WsDialDone = std::function<void(ostrel::Result<WsConnRef>)>;
void WsDialAsync(std::string_view url, std::string_view origin, const WsOptions& options,
                 WsDialDone done);

}  // namespace goutils::gohttp
