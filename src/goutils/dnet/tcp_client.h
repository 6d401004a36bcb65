// TcpClt: a self-reconnecting raw TCP client on the network runtime; blocks read are handed
// to a callback off the I/O threads, one at a time, and the next read starts after it. Also
// the hardware address of the first network interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/utils/speed_monitor.h"
#include "ostrel/byte_view.h"
#include "ostrel/bytes.h"
#include "ostrel/clock.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"

namespace goutils::dnet {

class TcpClt;
using TcpCltEvent = std::function<void(TcpClt&)>;
using TcpCltBufEvent = std::function<void(TcpClt&, const ostrel::Bytes&)>;

class TcpClt : public std::enable_shared_from_this<TcpClt> {
 public:
  explicit TcpClt(ostrel::Clock& clock = ostrel::SystemClock());
  ~TcpClt();

  void Start();
  // Disconnects with "STOP" and waits until the client's loop ended; not from its callbacks.
  void Stop();
  bool Active() const { return start_flag_.load() == 1; }
  bool Connected() const { return connected_.load() == 1; }
  std::string GetRemoteAddr() const;
  // Used at the next connect attempt.
  bool SetAddress(std::string addr);
  // While connected the first reason of a disconnect is kept; the socket is closed anyway.
  void RequestDisconnect(std::string_view reason);
  // Queues a copy of the bytes on the connection's ordered write queue (blocks of two writers
  // never interleave) and waits, at most WriteTimeout, until the socket took them all; called
  // on an I/O thread it does not wait and answers with what was queued. A queue that would
  // pass MaxWriteQueue, a failed write and a time-out disconnect with the error's text.
  ostrel::Result<std::int64_t> Write(ostrel::ByteView bytes);
  // The same without waiting for the write: for callers that never use its result.
  ostrel::Error PostWrite(ostrel::ByteView bytes);
  bool CheckRecvTimeOut(ostrel::Duration d) const;
  std::string DisReason() const;

  std::function<void(TcpClt&, const ostrel::Error&)> ConnectedFail;
  TcpCltBufEvent AfterRecvBuf;
  TcpCltEvent AfterConnected;
  TcpCltEvent AfterDisconnected;
  std::function<std::vector<std::uint8_t>()> OnMakeRecvBufFunc;
  std::function<bool(TcpClt&)> BeforeConnect;
  std::shared_ptr<utils::MonitorSpeedSizeRec> RecvMonitor;
  std::shared_ptr<utils::MonitorSpeedSizeRec> SendMonitor;
  // The wait before dialling again after a failed dial, or after a link that lived less than
  // it (a peer that accepts and closes at once is not dialled in a hot loop).
  ostrel::Duration RetryDelay = ostrel::kSecond;
  // The longest a Write waits for the socket to take its bytes.
  ostrel::Duration WriteTimeout = 10 * ostrel::kSecond;
  // Bytes the write queue holds at most (waiting writers and posted writes together).
  std::int64_t MaxWriteQueue = 16 << 20;

  struct Impl;

 private:
  struct WriteReq;
  ostrel::Result<std::shared_ptr<WriteReq>> Queue(ostrel::ByteView bytes);
  // On the strand: the next queued write, one at a time; without a socket every queued one
  // fails.
  void WriteNext();
  void Turn();
  void Dial();
  void ReadNext();
  void Lost(std::string reason);
  void Wait(ostrel::Duration d);
  void Ended();

  ostrel::Clock& clock_;
  std::unique_ptr<Impl> impl_;
  std::atomic<std::int32_t> start_flag_{0};
  std::atomic<bool> terminated_{false};
  std::atomic<std::int32_t> connected_{0};
  std::atomic<std::int64_t> connect_ns_{0}, last_recv_ns_{0};
  mutable ostrel::Mutex mu_;
  std::string addr_ PEX_GUARDED_BY(mu_);
  std::string dis_reason_ PEX_GUARDED_BY(mu_);
};

inline std::shared_ptr<TcpClt> NewTcpClt(ostrel::Clock& clock = ostrel::SystemClock()) {
  return std::make_shared<TcpClt>(clock);
}

// The hardware address of the interface with the smallest index among those whose address
// is at least 6 bytes with a first three bytes not all zero; empty when none qualifies.
ostrel::Result<std::vector<std::uint8_t>> GetFirstMacEx();
// "00:1a:2b:3c:4d:5e", or the empty text.
std::string GetFirstMacAsStringEx();

}  // namespace goutils::dnet
