// Link: one connected TCP socket of the stream engines on the network runtime. Reads run as
// jobs off the I/O threads (one at a time per link, into one 512-byte buffer); writes are
// flush passes on the link's strand, one gathered non-blocking write at a time under the
// write deadline. Included only by the engines' .cpp files: it brings in Asio.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/bytes.h"
#include "ostrel/executor.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"
#include "sp/natstcpclient/block_pool.h"
#include "sp/natstcpclient/client_state.h"

namespace sp::natstcpclient {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

class Link;

// What an engine guards with its lock: flags, close reason, the outbound queue and whether
// there is a socket. The client engine keeps one for its life (queued bytes survive a lost
// connection); the server keeps one per accepted connection.
class LinkState {
 public:
  LinkState(BlockPool& pool, std::int64_t max_pending, std::chrono::nanoseconds write_deadline)
      : pool(pool), maxpl(max_pending), wdl(write_deadline) {}

  // First close request wins: sets closing, records the reason and shuts the socket down so
  // its reads end and its writes fail. False when closing was set already.
  bool ReqDisLocked(CloseReason why) PEX_REQUIRES(mu);
  // Queues a copy (or, for owned bytes when `share`, a reference) and makes sure a flush
  // pass will run. The caller has checked closing, the socket and the limit.
  void QueueLocked(ostrel::ByteView data) PEX_REQUIRES(mu);
  void QueueSharedLocked(const ostrel::Bytes& data) PEX_REQUIRES(mu);
  // Takes every block of the write and pending lists out (write list first) and zeroes the
  // pending bytes; the link must have stopped writing.
  BlockList TakeAllLocked() PEX_REQUIRES(mu);

  BlockPool& pool;
  const std::int64_t maxpl;
  const std::chrono::nanoseconds wdl;

  mutable ostrel::Mutex mu;
  ClientSate flags PEX_GUARDED_BY(mu);
  CloseReason reason PEX_GUARDED_BY(mu) = CloseReason::kNone;
  std::int64_t pbl PEX_GUARDED_BY(mu) = 0;
  BlockList pbs PEX_GUARDED_BY(mu);
  // The write list: the flush pass's own while flushing is set (it writes without the lock);
  // otherwise under the lock.
  BlockList wbs;
  // The current link; null while there is no socket.
  std::shared_ptr<Link> link PEX_GUARDED_BY(mu);
  bool flush_scheduled PEX_GUARDED_BY(mu) = false;
  // A close requested once the next flush pass has ended (WriteAndReqDis).
  CloseReason dis_after_flush PEX_GUARDED_BY(mu) = CloseReason::kNone;
};

// The engine side of a link. Calls come off the I/O threads; reads one at a time in order,
// sent notices one at a time in order, and LinkEnded last of all.
class LinkHandler {
 public:
  virtual ~LinkHandler() = default;
  // Before the first read.
  virtual void LinkOpened() {}
  // A block read; the view is the link's read buffer, valid during the call only.
  virtual void LinkRecv(const ostrel::Bytes& view) = 0;
  // A block completely written, from where the pass that finished it began.
  virtual void LinkSent(std::span<const std::uint8_t>) {}
  // Reading has ended, writing has stopped and the socket is closed.
  virtual void LinkEnded() = 0;
};

class Link final : public std::enable_shared_from_this<Link> {
 public:
  static constexpr std::size_t kReadSize = 512;

  // `socket` is open and bound to a strand of the runtime. With `notify_sent`, completely
  // written blocks reach LinkSent before they go back to the pool.
  Link(tcp::socket socket, std::shared_ptr<LinkState> state, std::shared_ptr<LinkHandler> handler,
       bool notify_sent);
  ~Link();

  // Enters the link as the state's socket and starts it: LinkOpened, then reading; a
  // flush pass follows at once when bytes are pending.
  void Start();
  // Under the state's lock: shuts the socket down (reads end, writes fail).
  void ShutdownLocked();
  // Under the state's lock: a flush pass will run.
  void KickLocked();
  const std::string& RemoteAddr() const { return remote_; }

 private:
  template <class F>
  void PostJob(F f);
  // Off the I/O threads.
  void ReadJob();
  // On the strand.
  void WaitReadable();
  void ReadEnded();
  void Flush();
  void WriteSome();
  // Moves the first n unwritten bytes of the write list out as written.
  void Consume(std::size_t n);
  void PassDone(int err);
  // Gives completely written blocks to LinkSent (when asked for) and back to the pool.
  void HandOverDone();
  void MaybeFinish();

  Strand strand_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  const int fd_;
  const std::shared_ptr<LinkState> st_;
  std::shared_ptr<LinkHandler> handler_;
  std::unique_ptr<ostrel::SerialExecutor> sent_exec_;
  std::string remote_;
  // Reading side, owned by the one read job or strand handler running at a time.
  bool opened_ = false;
  std::unique_ptr<std::uint8_t[]> rbuf_;
  // Strand side.
  bool read_ended_ = false;
  bool pass_active_ = false;
  bool deadline_hit_ = false;
  bool timer_armed_ = false;
  std::size_t first_off_ = 0;
  bool finished_ = false;
  std::uint64_t pass_gen_ = 0;
  std::int64_t pass_written_ = 0;
  std::chrono::steady_clock::time_point pass_start_;
  BlockList done_;
};

// Copies the socket's remote address text ("ip:port"), empty when unknown.
std::string RemoteText(const tcp::socket& socket);

}  // namespace sp::natstcpclient
