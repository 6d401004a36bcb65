// TcpServer: a raw TCP byte-stream server on the network runtime. Each accepted socket is a
// TcpServerClientConnection with a process-unique handle; blocks read are handed to a
// callback off the I/O threads, one at a time per connection, and the next read starts when
// it returns; sends go through one ordered write queue per connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/dnet/conn_admission.h"
#include "goutils/utils/speed_monitor.h"
#include "ostrel/byte_view.h"
#include "ostrel/bytes.h"
#include "ostrel/clock.h"
#include "ostrel/concurrent_map.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/value.h"

namespace goutils::dnet {

class TcpServer;
class TcpServerClientConnection;
using TcpConnRef = std::shared_ptr<TcpServerClientConnection>;

class TcpServerClientConnection : public std::enable_shared_from_this<TcpServerClientConnection> {
 public:
  ~TcpServerClientConnection();

  std::uint32_t GetHandle() const { return handle_; }
  const std::string& GetRemoteAddr() const { return remote_addr_; }
  ostrel::Time GetConnectedTime() const;
  std::string GetDisReason() const;
  // The latest of connect, receive and send times; zero when all are.
  ostrel::Time GetLastActivityT() const;
  ostrel::Duration GetTimeOut() const;

  // The first reason given is kept; every call closes the socket.
  void RequestDisconnect(std::string_view reason);
  // Queued or direct, by the server's UseQueueSend.
  ostrel::Error Send(ostrel::ByteView bytes);
  // Writes a copy of the bytes in one write, before any queued block, and waits for it at
  // most the server's DirectSendTimeout (then "i/o timeout", closing); on an I/O thread it
  // does not wait.
  ostrel::Result<std::int64_t> DirectlySendBuffer(ostrel::ByteView bytes);
  // Queues a copy of the bytes; a queue that would pass its limit closes the connection.
  ostrel::Error PostSendBuffer(ostrel::ByteView bytes);
  std::string GetCacheInfo() const;
  std::string Status() const;

  std::shared_ptr<utils::MonitorSpeedSizeRec> SendMonitor;
  std::shared_ptr<utils::MonitorSpeedSizeRec> RecvMonitor;
  // Free for the user; cleared when the connection is removed.
  ostrel::Value GetTag() const;
  void SetTag(ostrel::Value tag);
  std::string GetLastWarning() const;
  void SetLastWarning(std::string text);
  // Run on removal, before the server's OnDisEvent; set before the connection is shared.
  std::function<void(TcpServerClientConnection&)> OnDisEvent;

  struct Impl;

 private:
  friend class TcpServer;
  TcpServerClientConnection(std::shared_ptr<TcpServer> owner, std::unique_ptr<Impl> impl);
  // On the connection's strand.
  void StartWrites();
  void ReadNext();
  // Off the I/O threads, once the reading ended: the close sequence.
  void FinishClose();

  std::uint32_t handle_;
  std::string remote_addr_;
  std::weak_ptr<TcpServer> owner_;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::int32_t> close_flag_{0};
  std::atomic<std::int64_t> connect_ns_{0}, dis_ns_{0}, last_send_ns_{0}, last_recv_ns_{0};
  mutable ostrel::Mutex mu_;
  std::string dis_reason_ PEX_GUARDED_BY(mu_);
  std::string last_warning_ PEX_GUARDED_BY(mu_);
  ostrel::Value tag_ PEX_GUARDED_BY(mu_);
};

class TcpServer : public std::enable_shared_from_this<TcpServer> {
 public:
  // NewTcpServerEx.
  TcpServer(std::string id, ostrel::Clock& clock);
  ~TcpServer();

  void Start();
  // Start, then wait here until Stop.
  void StartSync();
  void Stop();
  bool SetAddress(std::string addr);
  std::string GetAddr() const;
  bool SetMaxOnline(std::uint32_t n);
  std::uint32_t GetMaxOnline() const { return max_online_.load(); }
  // Connections one client address may hold; 0: none, DefaultConnsPerAddress of the
  // descriptor limit is its floor (ConnAdmission). A connection refused is closed at once (and
  // evicts nobody).
  void SetMaxConnsPerAddr(std::int64_t n) { admission_.SetMaxPerAddress(n); }
  // Connections refused at accept, and connections closed for a lighter address.
  std::uint64_t RefusedConns() const { return admission_.Refused(); }
  std::uint64_t YieldedConns() const { return admission_.Yielded(); }
  // What the listener's share table holds now: connections, and the addresses holding them.
  std::int64_t HeldConns() const { return admission_.Held(); }
  std::size_t ConnAddresses() const { return admission_.Addresses(); }
  // Bytes queued for clients that were lost as their links ended, and clients the process's
  // send budget let go (they took nothing while it was full).
  std::int64_t SendDropped() const { return send_dropped_.load(); }
  std::uint64_t LetGo() const { return let_go_.load(); }
  bool ConfigKickTimeOut(std::int64_t seconds);
  bool ConfigCheckTimeoutInterval(std::int64_t seconds);
  ostrel::Duration GetActiveTimeOutInterval() const;
  // The idle-check period in whole seconds (0: none).
  std::int64_t CheckTimeoutIntervalSeconds() const { return check_interval_s_.load(); }
  void ConfigMaxSendingQueueSize(std::int64_t bytes) { max_sending_size_ = bytes; }
  std::int64_t GetMaxSendingQueueSize() const { return max_sending_size_.load(); }
  bool GetActive() const { return start_flag_.load() == 1; }
  std::uint32_t GetOnlineCnt() const { return online_count_.load(); }
  std::string GetSendStatus() const;
  TcpConnRef FindConnByHandle(std::uint32_t handle) const;
  bool RequestDisByHandle(std::uint32_t handle, std::string_view reason);
  // In order of admission; the calls that answered true before the first false.
  int RangeOnlineList(const std::function<bool(TcpServerClientConnection&)>& fn) const;
  void DisconnectAll();
  // The number of connections the bytes could not be handed to.
  int Send2All(ostrel::ByteView bytes);
  // One pass of the idle check (the time wheel runs it every period).
  void CheckIdleConnections();
  // The port actually listened on, 0 while not listening.
  int ListenPort() const { return listen_port_.load(); }

  std::string LogTypeStr;
  std::uint16_t BlockRecvSize = 1024;
  // The longest a direct send waits for the socket.
  ostrel::Duration DirectSendTimeout = 10 * ostrel::kSecond;
  // Set by the owner while connections read it.
  std::atomic<std::int64_t> MonitorFlag{0};
  bool UseQueueSend = false;
  std::function<void(TcpServerClientConnection&, const ostrel::Bytes&)> OnRecvBufEvent;
  std::function<void(TcpServerClientConnection&)> OnDisEvent;
  std::function<void(TcpServerClientConnection&)> OnConnEvent;
  std::function<void(TcpServer&, const ostrel::Error&)> OnErr;
  std::function<void(TcpServer&)> OnListenSucc;

  const std::string& Id() const { return id_; }
  ostrel::Clock& GetClock() const { return clock_; }

  struct Impl;

 private:
  friend class TcpServerClientConnection;
  // On the server's strand.
  void Listen();
  void Accept();
  // Runs `next` on the strand after the wait, unless the server stopped meanwhile.
  void After(std::chrono::milliseconds wait, void (*next)(TcpServer&));
  void AcceptEnded();
  void Admit(TcpConnRef conn);
  void EvictOldest();
  void RemoveOnline(TcpServerClientConnection& conn);
  void RestartKickTask();

  std::string id_;
  ostrel::Clock& clock_;
  std::uint32_t dna_;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::int32_t> send_cnt0_{0}, send_cnt1_{0};
  mutable ostrel::Mutex addr_mu_;
  std::string addr_ PEX_GUARDED_BY(addr_mu_);
  std::atomic<std::int64_t> max_sending_size_{102400};
  std::atomic<std::int32_t> start_flag_{0};
  std::atomic<bool> terminated_{false};
  std::atomic<std::int64_t> timeout_sec_kick_{0};
  std::atomic<std::int64_t> check_dna_{0};
  std::atomic<std::int64_t> check_interval_s_{0};
  std::atomic<std::uint32_t> max_online_{0};
  std::atomic<std::uint32_t> online_count_{0};
  std::atomic<int> listen_port_{0};
  std::atomic<std::int64_t> send_dropped_{0};
  std::atomic<std::uint64_t> let_go_{0};
  ConnAdmission admission_;
  ostrel::ConcurrentMap<std::uint32_t, TcpConnRef> online_;
};

std::shared_ptr<TcpServer> NewTcpServerEx(std::string id,
                                          ostrel::Clock& clock = ostrel::SystemClock());

}  // namespace goutils::dnet
