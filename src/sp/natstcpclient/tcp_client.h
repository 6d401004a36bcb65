// TcpClient: the TCP client engine of the stream transports. It dials one address (directly
// or through a SOCKS5 proxy), dials again after every loss, reads into one reused 512-byte
// buffer and writes through a bounded queue of pooled blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/byte_view.h"
#include "ostrel/bytes.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"
#include "sp/natstcpclient/client_state.h"
#include "sp/natstcpclient/logger.h"

namespace sp::natstcpclient {

class LinkState;

struct ClientOptions {
  // Kept (0 or less: 100 ms); no deadline cuts the client's connection: a peer that takes
  // nothing passes the pending limit, one that answers nothing is given up by the silent-path
  // guard.
  std::chrono::nanoseconds WriteDeadline{0};
  // Bytes accepted and not yet written; 0 or less: 524288.
  std::int64_t MaxPending = 0;
  std::shared_ptr<Logger> Log;
  // A SOCKS5 proxy ("host:port") to dial through; empty: dial directly.
  std::string ProxyDialAddr;
  // Kept; the engine always dials TCP.
  std::string Network;
  std::string Addr;
  // Wait before dialling again after a failed dial or a link that lived less than it; a
  // link that lived longer is dialled again at once.
  std::chrono::nanoseconds RetryDelay = std::chrono::seconds(1);
};

class TcpClient : public std::enable_shared_from_this<TcpClient> {
 public:
  static constexpr std::chrono::milliseconds kDefaultWriteDeadline{100};
  static constexpr std::int64_t kDefaultMaxPending = 524288;

  explicit TcpClient(ClientOptions opts);
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;
  ~TcpClient();

  // Starts dialling; "already started" when running (a closed engine is not started again).
  ostrel::Error CheckStart();
  // Queues a copy: the length when accepted; else -1 with "closed" (no link), or with "slow
  // consumer, pending bytes: %d" (the pending limit: the link is cut, SlowConsumer, and its
  // queue discarded as it ends; the next dial follows after RetryDelay). While the engine
  // runs, a refused block, each write discarded with a slow consumer's queue and each one a
  // link's end left unacknowledged in the kernel is counted as dropped, and logged once as the
  // dropping begins and once with its count when the peer has taken all but half the limit
  // again or the link ends.
  ostrel::Result<std::int64_t> Write(ostrel::ByteView bytes);
  // The first close request of a connection wins.
  void ReqDis(CloseReason reason);
  // Stops the engine, cancels a dial under way, waits until no hook runs any more and
  // discards the queue; "closed" when not running. From inside a hook it does not wait.
  ostrel::Error Close();
  bool Active() const { return running_.load(); }
  std::string GetDisconnectReason() const;
  bool CheckWriteReady() const { return true; }
  // Pending bytes (queued and not yet written).
  std::int64_t Pending() const;
  // Blocks dropped for want of a link (refused without one, or unacknowledged when one ended),
  // and for the pending limit (refused past it, or discarded with the slow consumer's queue).
  std::uint64_t DroppedDown() const { return dropped_down_.load(); }
  std::uint64_t DroppedFull() const { return dropped_full_.load(); }

  // Set before CheckStart. Each is called with the engine, off the I/O threads but for
  // OnDataRecv, which runs on the connection's strand and must not block.
  std::function<void(TcpClient&)> OnConnected;
  std::function<void(TcpClient&, std::string_view reason)> OnDisconnected;
  // Blocks of at most 512 bytes; the view is the read buffer, valid during the call only.
  std::function<void(TcpClient&, const ostrel::Bytes&)> OnDataRecv;
  std::function<void(TcpClient&, std::span<const std::uint8_t> block)> OnDataSend;
  std::function<void(TcpClient&, const ostrel::Error&)> OnConnectFail;
  std::function<void(TcpClient&, std::span<const std::uint8_t> block)> OnDiscardBuf;

  const ClientOptions& Options() const { return opts_; }

  class Impl;
  class Handler;

 private:
  friend class Impl;
  friend class Handler;
  // Called when the dial loop has ended for good.
  void LoopEnded();
  // Hands every queued block to OnDiscardBuf and back to the pool: the number of writes they
  // held, whole or in part.
  std::uint64_t Discard();

  ClientOptions opts_;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<LinkState> st_;
  ostrel::Mutex gr_lk_;
  bool gr_running_ PEX_GUARDED_BY(gr_lk_) = false;
  bool started_ PEX_GUARDED_BY(gr_lk_) = false;
  std::atomic<bool> running_{false};
  std::atomic<std::uint64_t> dropped_down_{0};
  std::atomic<std::uint64_t> dropped_full_{0};
  ostrel::Mutex end_mu_;
  std::condition_variable end_cv_;
  bool loop_ended_ PEX_GUARDED_BY(end_mu_) = false;
};

}  // namespace sp::natstcpclient
