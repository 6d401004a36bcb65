// The shared TCP server connection objects: SpTcpServer ("sp.natstcpserver", raw bytes both
// ways), SpBinPackTcpServer ("sp.binpack.tcps", 0xF1 frames to every peer) and
// SpBinPackStrTcpServer ("sp.binpackstr.tcps", 0xF2 frames from peers).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/clock.h"
#include "ostrel/closer.h"
#include "ostrel/connect_object_ref.h"
#include "ostrel/mutex.h"
#include "ostrel/subpub/subpub.h"
#include "ostrel/thread_annotations.h"
#include "sp/natstcpserver/tcp_server.h"
#include "sp/sputils/channel.h"
#include "sp/sputils/subscribe.h"

namespace sp::natstcpserver {

// The fan-out topic on which every connected peer is subscribed under its session id.
inline constexpr std::string_view kTopicDispAll = "__dispAll";

// What the three objects share: settings read from the key text, the router, the core.
class SpTcpServerBase : public ostrel::Object,
                        public ostrel::subpub::ISubA,
                        public ostrel::subpub::IPub,
                        public ostrel::CheckEngineStarter,
                        public ostrel::Closer,
                        public std::enable_shared_from_this<SpTcpServerBase> {
 public:
  // The key text is decoded as a URL form: `addr`, `network` ("tcp"), `copybuf` (1),
  // `maxconnperaddr` (the connections one client address may hold; 0: the default).
  explicit SpTcpServerBase(std::string_view key);

  void Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn) override;
  bool Unsub(std::string_view id, std::string_view topic) override;

  const std::string& Addr() const { return addr_; }
  sputils::Subscribe& Router() { return ex_; }
  // The server core, null before CheckStart.
  std::shared_ptr<TcpServer> Server() const;
  // The write deadline and pending limit of the core CheckStart makes (tests and benchmarks
  // set them before CheckStart; 0 keeps the defaults).
  ServerOptions& CoreOptions() { return core_opts_; }

 protected:
  // Makes the core with the hooks `install` sets and starts it. Under lk_.
  void StartServerLocked(const std::function<void(TcpServer&)>& install) PEX_REQUIRES(lk_);
  // Closes the core (which closes the peers it accepted).
  void CloseServer();

  mutable ostrel::SharedMutex lk_;
  bool startedflag_ PEX_GUARDED_BY(lk_) = false;
  std::shared_ptr<TcpServer> serv_ PEX_GUARDED_BY(lk_);
  int copybuf_ = 1;
  std::string network_;
  std::string addr_;
  ServerOptions core_opts_;
  sputils::Subscribe ex_;
};

// The raw server and the 0xF1 server: received bytes on "DATA", publications to every peer.
class SpFanoutTcpServer : public SpTcpServerBase {
 public:
  using SpTcpServerBase::SpTcpServerBase;

  // Takes the "DATA" and "__dispAll" handles and starts listening; never fails.
  ostrel::Error CheckStart() override;
  ostrel::Error Close() override;
  int OnlineN() const { return online_n_.load(); }

 protected:
  // Sends the bytes to every peer: the callbacks that accepted, -1 before CheckStart.
  int Dispatch(ostrel::ByteView bytes);

  // 0 for no limit.
  int maxonline_ = 0;

 private:
  void OnConnected(Client& c);
  void OnDisconnected(Client& c);
  void OnRecv(Client& c, const ostrel::Bytes& view);

  std::atomic<int> online_n_{0};
  sputils::ChannelSubPublisherRef default_channel_ PEX_GUARDED_BY(lk_);
  sputils::ChannelSubPublisherRef pub_channel_ PEX_GUARDED_BY(lk_);
};

class SpTcpServer final : public SpFanoutTcpServer, public ostrel::StatuGetter {
 public:
  // Also reads `maxonline` (0).
  explicit SpTcpServer(std::string_view key);

  // The first value (bytes, or text as its bytes) to every peer: how many took it.
  int Pub(std::string_view topic, int max, const ostrel::Args& values) override;
  // "addr=%s&maxonline=%d&copybuf=%d,serv:%s,ex:%s"
  std::string GetStatus(const ostrel::Args&) override;
};

class SpBinPackTcpServer final : public SpFanoutTcpServer {
 public:
  using SpFanoutTcpServer::SpFanoutTcpServer;

  // One 0xF1 frame whose message id is the topic to every peer; on a bad id or a frame the
  // writer refuses, the event [7, error] and -1.
  int Pub(std::string_view topic, int max, const ostrel::Args& values) override;
};

class SpBinPackStrTcpServer final : public SpTcpServerBase, public ostrel::StatuGetter {
 public:
  // Also reads `checkrecvtimeout` (0 s) and `debug` (0). `clock` dates the peers' activity.
  explicit SpBinPackStrTcpServer(std::string_view key,
                                 ostrel::Clock& clock = ostrel::SystemClock());

  // Always -1: this object sends nothing.
  int Pub(std::string_view topic, int max, const ostrel::Args& values) override;
  // Starts listening; with a receive time-out, checks it every 10 s on the patrol task.
  ostrel::Error CheckStart() override;
  ostrel::Error Close() override;
  // "addr:%s, online:%d, recv:%d/%d, errPack:%d" (+ ", msg:%s" with `debug` 1).
  std::string GetStatus(const ostrel::Args&) override;
  // Closes (RecvTimeout) every peer silent for more than `limit`.
  void CheckTimeOut(ostrel::Duration limit);

  std::int64_t RecvPackN() const { return recv_pack_n_.load(); }
  std::int64_t ErrPackN() const { return err_pack_n_.load(); }

 private:
  class Session;
  void OnConnected(Client& c);
  void OnDisconnected(Client& c);
  void OnRecv(Client& c, const ostrel::Bytes& view);

  ostrel::Clock& clock_;
  const std::chrono::seconds checkrecvtimeout_;
  const bool debug_;
  bool patrolled_ PEX_GUARDED_BY(lk_) = false;
  std::atomic<std::uint64_t> recv_bytes_n_{0};
  std::atomic<std::int32_t> recv_pack_n_{0};
  std::atomic<std::int32_t> err_pack_n_{0};
  mutable ostrel::Mutex debug_mu_;
  std::string debug_msg_ PEX_GUARDED_BY(debug_mu_);
};

// Registers "sp.natstcpserver", "sp.binpack.tcps" and "sp.binpackstr.tcps" once, with their
// storages.
void Register();

}  // namespace sp::natstcpserver
