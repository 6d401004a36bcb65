// NtripClient: the engine of one NTRIP 1.0 client connection. It dials the caster, sends
// the GET request for a mount point, judges the first reply, streams the correction data in
// blocks and dials again after any failure, never sooner than a minimum interval after the
// previous dial. It runs as an async chain on the network runtime; the owner's hooks run in
// order off the I/O threads, and no call from outside waits on a socket unless it asks to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/bytes.h"
#include "ostrel/bytes_builder.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/time.h"

namespace sp::ntrip {

// The deadlines of the NTRIP sockets: settings, so that tests can shorten them.
struct NtripTimeouts {
  ostrel::Duration reply = 10 * ostrel::kSecond;  // the judgement of the first reply
  ostrel::Duration dial = 10 * ostrel::kSecond;   // a dial, proxy handshake included
  ostrel::Duration write = 10 * ostrel::kSecond;  // one write to a caster
  // Bytes waiting to be written to one socket before a write fails at once.
  std::size_t max_pending_write = 4 * 1024 * 1024;
};
// What new engines and connections take.
NtripTimeouts DefaultNtripTimeouts();
void SetDefaultNtripTimeouts(const NtripTimeouts& t);

inline constexpr std::string_view kDefaultUserAgent = "Marrowdeck";
// Blocks handed to OnRecvBuf and not yet returned before the engine stops reading.
inline constexpr int kMaxPendingBlocks = 16;

class NtripClient : public std::enable_shared_from_this<NtripClient> {
 public:
  // Hooks, set before CheckStart and cleared only while stopped. The loop's hooks run one at
  // a time, in the loop's order, on the process's executor for blocking work.
  // OnBeforeWriteBuf runs on the thread that writes; OnWriteBuf on the thread that calls
  // WriteBuf, and with the loop's hooks after a PostBuf or the request.
  std::function<ostrel::Bytes(NtripClient&, ostrel::Bytes)> OnBeforeWriteBuf;
  std::function<void(NtripClient&, const ostrel::Bytes&)> OnWriteBuf;
  // No forbids this dial; asked once the engine's own gate is open.
  std::function<bool(NtripClient&, ostrel::Time last_connect)> OnBeforeConnect;
  std::function<void(NtripClient&, const ostrel::Error&)> OnConnectFail;
  std::function<void(NtripClient&)> OnConnected;
  // Appends header lines after the standard ones.
  std::function<void(NtripClient&, ostrel::BytesBuilder&)> OnBuildRequestHead;
  std::function<void(NtripClient&, std::string_view text, const ostrel::Error&)> OnResponseAuth;
  // Each block belongs to the receiver: it may keep it.
  std::function<void(NtripClient&, const ostrel::Bytes&)> OnRecvBuf;
  std::function<void(NtripClient&, std::string_view reason)> OnDisconnected;
  // The buffer of the next read (runs on the network runtime, so it must be quick); absent:
  // a new 1024-byte buffer for every read.
  std::function<std::vector<std::uint8_t>()> OnMakeRecvBlock;

  NtripClient();
  ~NtripClient();
  NtripClient(const NtripClient&) = delete;
  NtripClient& operator=(const NtripClient&) = delete;

  // 1 when this call started the loop, 0 when it was started already.
  int CheckStart();
  // The first reason after a dial is kept; the socket is closed and the loop reconnects.
  void RequestDis(std::string_view reason);
  // As RequestDis, and the loop ends.
  void RequestStop(std::string_view reason);
  // RequestStop("Stop"), then waits until the loop and its hooks have ended; not from a hook.
  void StopAndWait();
  void WaitShutdown();
  // For reuse once the loop has ended: clears settings, hooks, texts and flags; the interval,
  // block time and last dial stay.
  void Reset();
  void CleanEvent();

  // Setters store a value that differs and say whether it did.
  bool ConfigConnectString(std::string_view connstr);
  bool ConfigDialAddr(std::string_view proxy);
  bool ConfigRemoteAddr(std::string_view addr);
  bool ConfigRequestService(std::string_view mountpoint);
  bool ConfigUserAgent(std::string_view agent);
  bool ConfigUserPass(std::string_view user, std::string_view pass);
  void SetUser(std::string_view user);
  void SetPass(std::string_view pass);
  // Below 100 ms it becomes 1 s.
  void ConfigReconnectMinInterval(ostrel::Duration d);
  // No dial before this instant (the zero time: none).
  void SetBlockTime(ostrel::Time t);
  // The pause after each received block when above 0.
  void SetSleepRecvDuration(ostrel::Duration d);
  void SetTimeouts(const NtripTimeouts& t);

  int AuthState() const { return authstate_.load(); }
  std::int8_t StartedFlag() const { return startedflag_.load(); }
  bool Started() const { return execflag_.load() == 1; }
  bool Connected() const { return conn_up_.load() && disflag_.load() == 0; }
  std::string GetUser() const;
  std::string GetUserAgent() const;
  std::string GetRequestService() const;
  std::string GetRemoteAddr() const;
  std::string GetLatestRequestRawHead() const;
  std::string GetDisReason() const;
  std::string GetResponseAuth() const;
  ostrel::Time LastConnectTime() const;
  ostrel::Duration ReconnectMinInterval() const;
  // "user:pass@dialaddr/mountpoint", or with mask "user:***@dialaddr/mountpoint".
  std::string ConnString(bool mask) const;

  using WriteDone = std::function<void(const ostrel::Error&)>;
  // Writes through the socket's ordered queue and waits until written or failed (the write
  // deadline bounds the wait); not from an I/O thread or a hook. Without a socket, the
  // closed-pipe error. A failure drops the socket ("write err:%s") and the loop reconnects.
  ostrel::Error WriteBuf(ostrel::Bytes bytes);
  // The same without waiting: queues the bytes behind the socket's earlier writes and
  // returns. Once the write is done, OnWriteBuf (on success) and then `done` (when given)
  // run with the loop's hooks; `done` gets the error, also without a socket.
  void PostBuf(ostrel::Bytes bytes, WriteDone done = nullptr);
  // The sentence read as GGA with the current UTC time, queued with CR LF (a failed write is
  // not reported); the text.
  std::string PostNmeaTempl(std::string_view sentence);
  // The same, waiting for the write: its error and the text.
  std::pair<ostrel::Error, std::string> WriteNmeaTempl(std::string_view sentence);

  // Blocks handed to OnRecvBuf whose call has not returned; reading pauses at
  // kMaxPendingBlocks until one returns.
  int PendingBlocks() const { return pending_blocks_.load(); }

  struct Impl;

 private:
  // Steps of the loop, on the engine's strand.
  void Turn();
  void Gate();
  void Dial();
  void Request(std::uint64_t gen);
  void Judge(std::uint64_t gen);
  void ReadReply(std::uint64_t gen);
  void Concluded();
  void ReadNext();
  // Hands a block to OnRecvBuf behind the earlier ones; the blocks now queued.
  int Deliver(ostrel::Bytes bytes);
  void Resume();
  void CloseConn(std::string reason);
  void Finish();
  // Hands the bytes to the socket's writer on the strand; `done` runs there with the outcome.
  // A failed write drops the socket.
  void EnqueueWrite(ostrel::Bytes bytes, std::function<void(ostrel::Error)> done);
  // Posts a hook call behind the loop's earlier ones.
  template <class F>
  void Hook(F&& fn);
  std::string BuildRequest();

  std::unique_ptr<Impl> impl_;
  std::atomic<std::int32_t> disflag_{0};
  std::atomic<std::int32_t> stopflag_{0};
  std::atomic<std::int8_t> authstate_{0};
  std::atomic<std::int8_t> execflag_{0};
  std::atomic<std::int8_t> startedflag_{0};
  std::atomic<bool> conn_up_{false};
  std::atomic<int> pending_blocks_{0};

  ostrel::Mutex lk_;  // serializes CheckStart
  mutable ostrel::Mutex mu_;
  std::string disreason_ PEX_GUARDED_BY(mu_);
  std::string responseAuth_ PEX_GUARDED_BY(mu_);
  std::string lastDialAddr_ PEX_GUARDED_BY(mu_);
  std::string dialProxyAddr_ PEX_GUARDED_BY(mu_);
  std::string addr_ PEX_GUARDED_BY(mu_);
  std::string user_ PEX_GUARDED_BY(mu_);
  std::string pass_ PEX_GUARDED_BY(mu_);
  std::string userAgent_ PEX_GUARDED_BY(mu_);
  std::string requestService_ PEX_GUARDED_BY(mu_);
  std::string requestRawHead_ PEX_GUARDED_BY(mu_);
  ostrel::Time lastConnectTime_ PEX_GUARDED_BY(mu_);
  ostrel::Time blockTime_ PEX_GUARDED_BY(mu_);
  ostrel::Duration reconnectMinInterval_ PEX_GUARDED_BY(mu_) = ostrel::kSecond;
  ostrel::Duration sleepRecvDuration_ PEX_GUARDED_BY(mu_){0};
  NtripTimeouts timeouts_ PEX_GUARDED_BY(mu_);
};

inline std::shared_ptr<NtripClient> NewNtripClient() {
  return std::make_shared<NtripClient>();
}

}  // namespace sp::ntrip
