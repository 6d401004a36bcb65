// TcpServer: the TCP server core of the stream server connections. It listens on one
// address, numbers accepted connections from 1 (never reused), keeps them in the online map,
// runs each as a Client with its bounded outbound queue, and tells its owner through hooks.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "goutils/dnet/conn_admission.h"
#include "ostrel/bytes.h"
#include "ostrel/error.h"
#include "ostrel/executor.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/value.h"
#include "sp/natstcpclient/block_pool.h"
#include "sp/natstcpclient/client_state.h"
#include "sp/natstcpclient/logger.h"

namespace sp::natstcpclient {
class LinkState;
}  // namespace sp::natstcpclient

namespace sp::natstcpserver {

using natstcpclient::CloseReason;

struct ServerOptions {
  // How long a write on a connection may take nothing off its queue before the connection is
  // cut (WriteTimeout); 0 or less: 100 ms.
  std::chrono::nanoseconds WriteDeadline{0};
  // Pending bytes of each connection; 0 or less: 524288. A block larger than this is taken
  // whole while nothing else is pending.
  std::int64_t MaxPending = 0;
  // How long a byte may wait for its peer to acknowledge it, in our queue and in the kernel's,
  // before the connection is cut (SlowConsumer); 0 or less: 5 s.
  std::chrono::nanoseconds StaleLimit{0};
  std::shared_ptr<natstcpclient::Logger> Log;
  std::string Addr;
  std::string Network;
  // The wait before listening again after a failure.
  std::chrono::nanoseconds ListenRetry = std::chrono::seconds(1);
  // Connections one client address may hold; 0 or less: none, DefaultConnsPerAddress of the
  // descriptor limit is its floor (ConnAdmission). A connection refused is closed at once;
  // connected peers keep their streams unless their address yields to a lighter one.
  std::int64_t MaxConnsPerAddr = 0;
};

class TcpServer;

// One accepted connection.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::uint64_t cid, std::string remote, const std::shared_ptr<TcpServer>& server,
         std::shared_ptr<natstcpclient::LinkState> state);

  std::uint64_t Cid() const { return cid_; }
  const std::string& RemoteAddr() const { return remote_; }
  // Queues a copy of the bytes. "EOF" when closing or without socket; "slow consumer, pending
  // bytes: %d" (the pending bytes before this block) over the limit, closing it. A block over
  // the limit on its own is taken while nothing else is pending.
  ostrel::Error PostBuf(ostrel::ByteView bytes);
  // The same, queueing a reference to owned bytes instead of a copy (fan-out).
  ostrel::Error PostShared(const ostrel::Bytes& bytes);
  // Queues, flushes, then closes with the reason.
  ostrel::Error WriteAndReqDis(ostrel::ByteView bytes, CloseReason reason);
  // The first close request wins.
  void ReqDis(CloseReason reason);
  std::string GetCloseReason() const;
  std::int64_t Pending() const;
  // Whatever the owner attaches (set by the connected hook before any other hook runs).
  std::shared_ptr<ostrel::Object> GetTag() const;
  void SetTag(std::shared_ptr<ostrel::Object> tag);

 private:
  friend class TcpServer;
  friend class ClientLinkHandler;
  ostrel::Error Queue(ostrel::ByteView bytes, const ostrel::Bytes* shared);

  const std::uint64_t cid_;
  const std::string remote_;
  const std::weak_ptr<TcpServer> s_;
  const std::shared_ptr<natstcpclient::LinkState> st_;
  // Its place among its address's connections; given back when its link ends.
  goutils::dnet::ShareLease share_;
  mutable ostrel::Mutex tag_mu_;
  std::shared_ptr<ostrel::Object> tag_ PEX_GUARDED_BY(tag_mu_);
};

class TcpServer : public std::enable_shared_from_this<TcpServer> {
 public:
  explicit TcpServer(ServerOptions opts);
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;
  ~TcpServer();

  // Starts listening in the background (failures are retried); "Server already started".
  ostrel::Error Start();
  // Stops listening and asks every accepted connection to close (RequestClose), so no peer
  // stays connected to a closed object; "Server is closed" when not running.
  ostrel::Error Close();
  // While running, waits until every task the server started has ended.
  void WaitShutdown();
  int GetOnline() const;
  // "<listener status>, n:<online>"; "尚未启动" without a listener.
  std::string StatusString() const;
  // The address listened on; empty before the first successful listen.
  std::string ListenAddr() const;
  // Visits every online connection under the server's lock; fn must not block.
  void RangeClients(const std::function<void(Client&)>& fn) const;
  // Connections refused at accept.
  std::uint64_t RefusedConns() const { return admission_.Refused(); }
  std::uint64_t YieldedConns() const { return admission_.Yielded(); }
  // What the listener's share table holds now: connections, and the addresses holding them.
  std::int64_t HeldConns() const { return admission_.Held(); }
  std::size_t ConnAddresses() const { return admission_.Addresses(); }

  // Set before Start. Each runs with no lock held, off the I/O threads but for the data hook,
  // which runs on the connection's strand and must not block; the connected hook before the
  // connection's first read, the disconnected hook once after it ended.
  std::function<void(Client&)> OnClientConnected;
  std::function<void(Client&, const ostrel::Bytes&)> OnClientDataRecv;
  std::function<void(Client&, std::span<const std::uint8_t> block)> OnClientDataSend;
  std::function<void(Client&)> OnClientDisconnected;

  const ServerOptions& Options() const { return opts_; }

  class Impl;

 private:
  friend class Client;
  friend class ClientLinkHandler;
  void RemoveClient(Client& c);
  // Logs why the server cut a connection, unless the peer ended it or the server closed.
  void LogCut(Client& c) const;
  void TaskEnded();

  ServerOptions opts_;
  std::unique_ptr<Impl> impl_;
  goutils::dnet::ConnAdmission admission_;
  // The connected and disconnected hooks run in order on these lanes (a connection keeps to
  // one), so a burst of connections takes a few threads of the blocking executor, not one each.
  std::array<std::unique_ptr<ostrel::SerialExecutor>, 4> hook_lanes_;
  mutable ostrel::SharedMutex gr_lk_;
  bool gr_running_ PEX_GUARDED_BY(gr_lk_) = false;
  mutable ostrel::SharedMutex lk_;
  std::uint64_t gcid_ PEX_GUARDED_BY(lk_) = 0;
  std::string addr_ PEX_GUARDED_BY(lk_);
  std::map<std::uint64_t, std::shared_ptr<Client>> clients_ PEX_GUARDED_BY(lk_);
  ostrel::Mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ PEX_GUARDED_BY(tasks_mu_) = 0;
};

// The server side's pools of outbound blocks.
natstcpclient::BlockPool& ServerBlockPool();

}  // namespace sp::natstcpserver
