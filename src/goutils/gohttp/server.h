// GoHttpServ: the HTTP/1.1 server that runs on the network runtime; it reports its listener
// before serving and hands each request to its handler (the standard multiplexer when it
// has none) off the I/O threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/gohttp/http.h"
#include "ostrel/error.h"
#include "ostrel/executor.h"

namespace goutils::dnet {
class MemoryBudget;
}  // namespace goutils::dnet

namespace goutils::gohttp {

// The listening socket as the server reports it.
struct Listener {
  std::string network;
  std::string addr;  // "ip:port" actually bound
  int port = 0;
};

// "http: Server closed", returned by ServeHttp after Close; compared by identity.
const ostrel::Error& ErrServerClosed();

// The pool on which every server's request handlers run, apart from every other pool: two
// threads run quick handlers in batches; one is added while requests wait and handlers wait
// on their clients, or the pool has made no progress for 20 ms, up to 1024. 1024 requests
// queue; a post is refused at once when the queue is full (the request then gets 503).
ostrel::Executor& HandlerExecutor();
// The handlers one client address may hold at once by default, on every server, in each lane:
// an eighth of the pool, so slow clients of one address leave the rest to others. From five
// sixteenths of the pool's threads in all, a lighter address's request makes the newest
// handlers of the heaviest address that wait on their clients or for a thread be cut.
inline constexpr std::int64_t kHandlersPerAddress = 128;

class GoHttpServ {
 public:
  explicit GoHttpServ(std::string addr);
  GoHttpServ(const GoHttpServ&) = delete;
  GoHttpServ& operator=(const GoHttpServ&) = delete;
  ~GoHttpServ();

  // Listens on the network ("tcp4", "tcp") and address, calls OnListenSucc, then serves
  // until Close; returns the listen error, or ErrServerClosed().
  ostrel::Error ServeHttp(std::string_view network);
  // Closes the listener and every connection at once; a running ServeHttp returns.
  void Close();

  std::string Addr;
  // Null: the process-wide standard multiplexer.
  HandlerRef Handler;
  // Where the handlers run; null: HandlerExecutor(). A post it refuses answers 503.
  ostrel::Executor* Handlers = nullptr;
  // Reading one request, from its first byte (and the wait for it on a kept-alive
  // connection) to the end of its body; 0: no limit.
  std::chrono::nanoseconds ReadTimeout{0};
  // Writing one reply, from the end of the request header; 0: no limit.
  std::chrono::nanoseconds WriteTimeout{0};
  // The longest a handler waits for one read of the body, or one write of the reply, to make
  // progress, within the totals above; 0: no limit.
  std::chrono::nanoseconds ReadIdleTimeout{std::chrono::seconds(60)};
  std::chrono::nanoseconds WriteIdleTimeout{std::chrono::seconds(60)};
  // Bounds of what a client may send: the whole request header (431 beyond) and the body
  // (413 beyond), unless a mux route sets a body cap of its own.
  std::uint32_t MaxHeaderBytes = 1 << 20;
  std::uint64_t MaxBodyBytes = 32ull << 20;
  bool KeepAlivesEnabled = true;
  // Connections one client address may hold; 0: none, dnet::DefaultConnsPerAddress of the
  // descriptor limit is its floor and it takes more while descriptors are plenty. Past it,
  // and under pressure past the descriptor reserve (of which this listener, which carries the
  // console, may use half) when no heavier address yields, a new connection gets 503 and is
  // closed.
  std::int64_t MaxConnsPerAddress = 0;
  // Requests of one client address whose handlers run or wait for a thread at once, in each
  // lane; past it 503. 0: no share.
  std::int64_t MaxHandlersPerAddress = kHandlersPerAddress;
  // Where request heads and the bodies handlers buffer hold their bytes, and whose clock
  // stamps when the connections' bytes move; null: the process's peer memory budget. Tests
  // give one of a manual clock.
  dnet::MemoryBudget* Budget = nullptr;
  std::function<void(const Listener&)> OnListenSucc;

  // Connections refused at accept (the reserve, the per-address share), and connections of
  // the heaviest address closed for a lighter one under pressure (on any listener).
  std::uint64_t RefusedConns() const;
  std::uint64_t YieldedConns() const;
  // Requests answered 503 for their address's share of the handler pool, and handlers that
  // waited on their clients cut for a lighter address (counted by the pool: every server on
  // it); 0 before the server serves.
  std::uint64_t RefusedRequests() const;
  std::uint64_t CutRequests() const;
  // What the listener's share table holds now: connections (a WebSocket keeps its own), and
  // the addresses holding them.
  std::int64_t HeldConns() const;
  std::size_t ConnAddresses() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// What client addresses hold of the handler threads now, on every server, in the pool and in
// every lane together: handlers, and the entries of the addresses holding them (one for each
// address and lane).
struct HandlersHeld {
  std::int64_t held = 0;
  std::size_t entries = 0;
};
HandlersHeld HeldHandlers();

inline std::unique_ptr<GoHttpServ> NewGoHttpServ(std::string addr) {
  return std::make_unique<GoHttpServ>(std::move(addr));
}

}  // namespace goutils::gohttp
