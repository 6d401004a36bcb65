// NtripServerNode: the shared connection object behind "sp.ntripserver", "sp.ntripsvr" and
// "sp.ntripserv": an NTRIP 1.0 source that logs in to a caster with a SOURCE request for one
// mount point and uploads whatever is published to it, logging in again after any failure.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/dnet/peer_drops.h"
#include "ostrel/closer.h"
#include "ostrel/connect_object_ref.h"
#include "ostrel/mutex.h"
#include "ostrel/strmap.h"
#include "ostrel/subpub/subchannel.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/value.h"
#include "sp/ntrip/ntrip_client.h"

namespace sp::ntrip {

class ConnEventLog;

inline constexpr std::string_view kSourceUserAgent = "NTRIP Tamblecast/1.0.1";

class NtripServerNode final : public ostrel::Object,
                              public ostrel::subpub::ISubA,
                              public ostrel::subpub::IPub,
                              public ostrel::CheckEngineStarter,
                              public ostrel::Closer,
                              public ostrel::StatuGetter,
                              public std::enable_shared_from_this<NtripServerNode> {
 public:
  // Reads the settings from the sharing key and builds the login request.
  explicit NtripServerNode(std::string_view key);
  ~NtripServerNode() override;

  ostrel::Error CheckStart() override;
  // Stops the login and receive chain and waits for it.
  ostrel::Error Close() override;
  void Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn) override;
  bool Unsub(std::string_view id, std::string_view topic) override;
  // Queues the first value (bytes or text) for the caster in order, without waiting: 1 when
  // queued; -1 for a value of another kind, without a logged-in socket, or when the bytes
  // waiting for the caster would pass their bound (the caster keeps its socket and what is
  // queued). "evt/notifyext" follows once the write is done. A write that fails or misses its
  // deadline drops the socket; what it and the writes behind it held is lost. Every block
  // dropped so is counted (GetStatus) and logged once as the dropping begins and once with its
  // count when the caster has taken all but half the bound again or the socket goes.
  int Pub(std::string_view topic, int max, const ostrel::Args& values) override;
  // Writes and waits until written: the count, or -1 and the error.
  ostrel::Result<std::int64_t> Write(ostrel::Bytes bytes);
  // Closes the logged-in socket once, keeping the first reason.
  void RequestDis(std::string_view reason);
  // Builds the login request again.
  void Reload();
  // "服务已经关闭", or "<last dial>,<last event>,ex:<channel status>", followed by
  // ",sent-dropped:<n>" once "sent" reports were dropped because their queue was full, and by
  // ",pub-down:<n>,pub-full:<n>" once blocks were dropped: without a logged-in socket or lost
  // with it, and refused by a full queue.
  std::string GetStatus(const ostrel::Args& args) override;
  std::string GetConnString() const;

  // Run every 5 s while `recvtimeout` is set; also directly by tests.
  void CheckRecvTimeout();

  // The login request as sent, and with its password masked.
  std::string LoginRequest() const;
  std::string StatusText() const;
  std::string Reason() const;
  std::string AckStr() const;
  bool Active() const { return activeFlag_.load() == 1; }
  void SetTimeouts(const NtripTimeouts& t);
  // The least time between the starts of two logins (1 s).
  void SetLoginInterval(ostrel::Duration d);

  struct Impl;

 private:
  // The chain on the object's strand.
  void Turn();
  void Login();
  void LoginFailed(std::string status_format, const ostrel::Error& err, bool close);
  void ReadNext();
  // With `path_failed` (the link failed under it, not a hang-up of ours or the caster's own
  // end), what the kernel held unacknowledged is counted lost: nothing delivers it any more.
  void CloseLocked(std::string reason, bool path_failed = false);
  void Ended();
  // Publishes on the object's channel behind the earlier publications, off the I/O threads.
  void PublishLater(std::string topic, ostrel::Args values);
  void SetStatus(std::string text);
  // Hands an event to the connection log behind the earlier publications, off the I/O
  // threads.
  void LogLater(std::function<void(ConnEventLog&)> fn);
  std::string PatrolKey() const;
  // Counts a block dropped for the caster, of the kind `n` counts.
  void Dropped(std::atomic<std::uint64_t>& n, std::string_view why);

  std::unique_ptr<Impl> impl_;
  const std::shared_ptr<ostrel::subpub::Subchannel> ex_;
  std::unique_ptr<ConnEventLog> conn_log_;  // made by the constructor
  std::atomic<std::int32_t> startedflag_{0};
  std::atomic<std::int8_t> disflag_{0};
  std::atomic<std::int8_t> activeFlag_{0};
  std::atomic<bool> conn_up_{false};
  std::atomic<std::int64_t> lastActivityT_{0};  // Unix nanoseconds
  // Bytes Pub has queued whose write has not ended.
  std::atomic<std::size_t> queued_bytes_{0};
  // "sent" reports dropped because too many were waiting for the subscribers.
  std::atomic<std::uint64_t> sent_dropped_{0};
  // Blocks dropped: without a logged-in socket or lost with it, and refused by a full queue.
  std::atomic<std::uint64_t> pub_down_{0};
  std::atomic<std::uint64_t> pub_full_{0};
  goutils::dnet::PeerDrops drops_;
  std::string peer_;  // "<addr>/<mount point>", as the drops are logged

  mutable ostrel::Mutex mu_;
  std::string proxyDialAddr_ PEX_GUARDED_BY(mu_);
  std::string MountPoint_ PEX_GUARDED_BY(mu_);
  std::string authstr_ PEX_GUARDED_BY(mu_);
  std::string ackstr_ PEX_GUARDED_BY(mu_);
  std::string network_ PEX_GUARDED_BY(mu_);
  std::string addr_ PEX_GUARDED_BY(mu_);
  ostrel::Duration recvtimeout_ PEX_GUARDED_BY(mu_){0};
  std::string lastconnstring_ PEX_GUARDED_BY(mu_);
  std::string sendStrConnected_ PEX_GUARDED_BY(mu_);
  std::string statusText_ PEX_GUARDED_BY(mu_);
  std::string reason_ PEX_GUARDED_BY(mu_);
  NtripTimeouts timeouts_ PEX_GUARDED_BY(mu_);
  ostrel::Duration login_interval_ PEX_GUARDED_BY(mu_) = ostrel::kSecond;
};

ostrel::Result<ostrel::Value> CheckGetNtripServer(const ostrel::Args& args);
ostrel::ConnectObjectRefStorage& NtripServerStorage();

}  // namespace sp::ntrip
