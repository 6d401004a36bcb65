// What the listener and the connections of one HTTP server share: its settings, its
// handler and the set of live connections that Close shuts. Brings in Asio; only the
// server's .cpp files include it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "goutils/dnet/address_shares.h"
#include "goutils/dnet/conn_admission.h"
#include "goutils/gohttp/http.h"
#include "ostrel/executor.h"
#include "ostrel/mutex.h"

namespace goutils::gohttp {

class ServerConn {
 public:
  virtual ~ServerConn() = default;
  // Closes the socket from its strand.
  virtual void Shutdown() = 0;
};

struct ServerShared {
  explicit ServerShared(const std::string& addr)
      : admission("http [" + addr + "]", dnet::ConnAdmission::Reserve::kConsole,
                  "max-conn-per-addr") {}

  HandlerRef handler;
  ostrel::Executor* handlers = nullptr;
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::chrono::nanoseconds read_idle_timeout{0};
  std::chrono::nanoseconds write_idle_timeout{0};
  std::uint32_t max_header_bytes = 1 << 20;
  std::uint64_t max_body_bytes = 32ull << 20;
  bool keep_alives = true;
  // Handlers one address may hold at once (0: no share), and their table for `handlers`.
  std::int64_t max_handlers_per_address = 0;
  std::shared_ptr<dnet::AddressShares> handler_shares;
  dnet::ConnAdmission admission;
  // Where heads and buffered bodies hold their bytes; its clock stamps the connections'.
  dnet::MemoryBudget* budget = nullptr;

  // Registers a new connection; false when the server is closed.
  bool Add(ServerConn* key, std::weak_ptr<ServerConn> conn);
  void Remove(ServerConn* key);
  // Marks the server closed and shuts every live connection.
  void CloseAll();

 private:
  ostrel::Mutex mu_;
  bool closed_ PEX_GUARDED_BY(mu_) = false;
  std::unordered_map<ServerConn*, std::weak_ptr<ServerConn>> conns_ PEX_GUARDED_BY(mu_);
};

// The wait before accepting again after a failed accept that followed one of `previous`
// (zero after a success): 5 ms, doubling up to 1 s.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous);

// What each client address holds of the handler threads of one executor (the pool, or a
// route's lane such as the console's, counted apart), on every server.
const std::shared_ptr<dnet::AddressShares>& HandlerShares(const ostrel::Executor* lane);
// How much room the handlers of the executor have for an address that holds `held` of them: on
// the shared pool, none from five sixteenths of its threads on (an address's share is its floor
// and its ceiling, so never short), but for an address that holds none up to six sixteenths;
// elsewhere plenty.
dnet::Room HandlerRoom(const ostrel::Executor* lane, std::int64_t total, std::int64_t held);

// Serves HTTP on an accepted socket of the peer ("ip:port") until the peer or the server ends
// it; the connection keeps its share of the listener's connections while it lives.
void StartHttpConn(boost::asio::ip::tcp::socket socket, std::string remote,
                   dnet::ShareLease conn_share, std::shared_ptr<ServerShared> srv);

}  // namespace goutils::gohttp
