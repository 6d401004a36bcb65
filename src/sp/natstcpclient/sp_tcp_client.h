// The shared TCP client connection objects: SpTcpClient ("sp.natstcpclient", a raw byte
// stream both ways) and SpBinPackStrPubTcpClient ("sp.binpackstr.pubtcpclient", a sender of
// 0xF2 frames keyed by the publication's topic).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/binpack/binpack.h"
#include "ostrel/closer.h"
#include "ostrel/connect_object_ref.h"
#include "ostrel/mutex.h"
#include "ostrel/strmap.h"
#include "ostrel/subpub/subpub.h"
#include "ostrel/thread_annotations.h"
#include "sp/natstcpclient/tcp_client.h"
#include "sp/sputils/channel.h"
#include "sp/sputils/subscribe.h"

namespace sp::natstcpclient {

// What both objects share: settings read from the key text, the router, the engine.
class SpTcpClientBase : public ostrel::Object,
                        public ostrel::subpub::ISubA,
                        public ostrel::subpub::IPub,
                        public ostrel::CheckEngineStarter,
                        public ostrel::Closer,
                        public std::enable_shared_from_this<SpTcpClientBase> {
 public:
  // The key text is decoded as a URL form: `addr`, `network` ("tcp"), `copybuf` (1).
  explicit SpTcpClientBase(std::string_view key);

  void Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn) override;
  bool Unsub(std::string_view id, std::string_view topic) override;

  const std::string& Addr() const { return addr_; }
  int CopyBuf() const { return copybuf_; }
  sputils::Subscribe& Router() { return ex_; }
  // The engine, null before CheckStart.
  std::shared_ptr<TcpClient> Engine() const;
  std::string SessionID() const;
  // Once the engine dropped blocks for the peer: ",pub-down:<n>,pub-full:<n>", those refused
  // while it had no link and those refused by the pending limit (also counted as failed).
  std::string DropsText() const;

 protected:
  // Makes the engine (10 MiB pending limit) with the hooks `install` sets and starts it, once.
  void StartEngine(const std::function<void(TcpClient&)>& install) PEX_REQUIRES(lk_);
  void CloseEngine();
  // Takes a new session id: "<local time>-<n>".
  std::string NewSession();

  mutable ostrel::SharedMutex lk_;
  bool startedflag_ PEX_GUARDED_BY(lk_) = false;
  std::string sessiond_id_ PEX_GUARDED_BY(lk_);
  std::shared_ptr<TcpClient> clt_ PEX_GUARDED_BY(lk_);
  int copybuf_ = 1;
  std::string network_;
  std::string addr_;
  sputils::Subscribe ex_;
};

class SpTcpClient final : public SpTcpClientBase, public ostrel::StatuGetter {
 public:
  using SpTcpClientBase::SpTcpClientBase;

  // The first value (bytes, or text as its bytes) written to the peer: 1 accepted, -1 not.
  int Pub(std::string_view topic, int max, const ostrel::Args& values) override;
  // Takes the "DATA" handle and starts the engine (10 MiB pending limit); never fails.
  ostrel::Error CheckStart() override;
  ostrel::Error Close() override;
  // "pub:%d/%d": publications and failed ones, then what the engine dropped (DropsText).
  std::string GetStatus(const ostrel::Args&) override;

 private:
  void OnRecv(const ostrel::Bytes& view);

  std::atomic<std::int64_t> pub_n_{0};
  std::atomic<std::int64_t> pub_fail_n_{0};

  sputils::ChannelSubPublisherRef default_channel_ PEX_GUARDED_BY(lk_);
  // The DATA delivery [0, bytes, session id], reused by the read jobs (one at a time).
  ostrel::Args data_args_;
};

class SpBinPackStrPubTcpClient final : public SpTcpClientBase, public ostrel::StatuGetter {
 public:
  using SpTcpClientBase::SpTcpClientBase;

  // One 0xF2 frame keyed by the topic: 1 accepted, -1 refused (counted in pubFailN).
  int Pub(std::string_view topic, int max, const ostrel::Args& values) override;
  // Takes the "evt/notifyext" handle and starts the engine (10 MiB pending limit); never
  // fails.
  ostrel::Error CheckStart() override;
  ostrel::Error Close() override;
  // "pub:%d/%d": publications and failed ones, then what the engine dropped (DropsText).
  std::string GetStatus(const ostrel::Args&) override;

 private:
  std::atomic<std::int64_t> pub_n_{0};
  std::atomic<std::int64_t> pub_fail_n_{0};
  sputils::ChannelSubPublisherRef ext_pub_ PEX_GUARDED_BY(lk_);
  // Counts the frames of discarded blocks (the discard hook runs one at a time).
  ostrel::binpack::BinPackStrDecode dec_;
};

// Registers "sp.natstcpclient" and "sp.binpackstr.pubtcpclient" once, with their storages.
void Register();

}  // namespace sp::natstcpclient
