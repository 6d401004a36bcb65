// Link: one connected TCP socket of the stream engines on the network runtime. Reads run on
// the link's strand (an I/O thread), up to 64 KiB a read, handed on in blocks of at most 512
// bytes; writes go out from whichever thread queued them while no other write is under way,
// and only a full socket hands the rest to the strand, which waits for room while the peer keeps
// taking bytes. With a stale limit, a peer that leaves a byte unacknowledged that long is cut.
// Included only by the engines' .cpp files: it brings in Asio.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "goutils/dnet/peer_drops.h"
#include "goutils/dnet/unacked_blocks.h"
#include "ostrel/bytes.h"
#include "ostrel/executor.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"
#include "sp/natstcpclient/age_marks.h"
#include "sp/natstcpclient/block_pool.h"
#include "sp/natstcpclient/client_state.h"
#include "sp/natstcpclient/write_batch.h"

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
  LinkState(BlockPool& pool, std::int64_t max_pending, std::chrono::nanoseconds write_deadline,
            std::chrono::nanoseconds stale_limit = {})
      : pool(pool), maxpl(max_pending), wdl(write_deadline), stale(stale_limit) {}

  // First close request wins: sets closing, records the reason (and what it was about) and
  // shuts the socket down so its reads end and its writes fail. False when closing was set
  // already.
  bool ReqDisLocked(CloseReason why, std::string detail = {}) PEX_REQUIRES(mu);
  // Queues a copy, or a reference to owned bytes. The caller has checked closing, the socket
  // and the limit. Answers the link whose writing the caller starts (Wake, with the lock
  // released), or null when a write under way takes these bytes too.
  std::shared_ptr<Link> QueueLocked(ostrel::ByteView data) PEX_REQUIRES(mu);
  std::shared_ptr<Link> QueueSharedLocked(const ostrel::Bytes& data) PEX_REQUIRES(mu);
  // n more bytes handed to the socket.
  void WrittenLocked(std::int64_t n) PEX_REQUIRES(mu);
  // Whether the owner counts drops and at most half the pending limit is queued: the peer has
  // caught up with what was dropped.
  bool CaughtUpLocked() const PEX_REQUIRES(mu);
  // Takes every block of the write and pending lists out (write list first) and zeroes the
  // pending bytes; the link must have stopped writing.
  BlockList TakeAllLocked() PEX_REQUIRES(mu);

  BlockPool& pool;
  const std::int64_t maxpl;
  // A write that makes no progress for this long closes the connection (WriteTimeout); none
  // where the owner counts drops (`drops`: the client, whose pending limit ends a peer that
  // takes nothing).
  const std::chrono::nanoseconds wdl;
  // A byte the peer has not acknowledged this long after it was queued closes the connection
  // (SlowConsumer), whether it waits here or in the kernel; 0: no such limit.
  const std::chrono::nanoseconds stale;

  mutable ostrel::Mutex mu;
  // Flushing is held by the one thread writing (or the strand waiting for room).
  ClientSate flags PEX_GUARDED_BY(mu);
  CloseReason reason PEX_GUARDED_BY(mu) = CloseReason::kNone;
  std::int64_t pbl PEX_GUARDED_BY(mu) = 0;
  BlockList pbs PEX_GUARDED_BY(mu);
  // The write list: the writer's own while flushing is set (it writes without the lock).
  BlockList wbs;
  // The current link; null while there is no socket.
  std::shared_ptr<Link> link PEX_GUARDED_BY(mu);
  // A close requested once the pending bytes are written (WriteAndReqDis).
  CloseReason dis_after_flush PEX_GUARDED_BY(mu) = CloseReason::kNone;
  // What the recorded reason was about (pending bytes, a wait); empty for most.
  std::string cut_detail PEX_GUARDED_BY(mu);
  // Bytes ever queued and ever handed to the current socket's kernel (counted from what was
  // queued before it), and samples of the first: the age of what the peer has not taken.
  std::uint64_t queued_total PEX_GUARDED_BY(mu) = 0;
  std::uint64_t sent_total PEX_GUARDED_BY(mu) = 0;
  AgeMarks marks PEX_GUARDED_BY(mu);
  // The blocks the owner dropped for the peer (the client's: refused without a link, past the
  // pending limit, discarded with a slow consumer's queue, lost unacknowledged with a link): a
  // burst of them ends once a write leaves at most half the limit queued, or with the link.
  // Null: the owner counts none (the server's).
  std::unique_ptr<goutils::dnet::PeerDrops> drops;
  // Where the blocks the owner counts (its writes) end in the stream (`queued_total`) until the
  // peer acknowledged them, and how many of them the last link's end left unacknowledged in
  // the kernel: lost with the link. Kept where there are `drops`.
  goutils::dnet::BlockEnds ends PEX_GUARDED_BY(mu);
  std::uint64_t lost_unacked PEX_GUARDED_BY(mu) = 0;
  // From a counted link's end until its losses are told: blocks refused for want of a link
  // meanwhile are counted after them, so that the log tells first what the link ended with.
  bool ending PEX_GUARDED_BY(mu) = false;
  std::uint64_t refused_ending PEX_GUARDED_BY(mu) = 0;
  // The peer as the drops' lines name it.
  std::string peer;
  goutils::dnet::DropsLog DropsLog() const { return {"natstcpclient", peer}; }

 private:
  std::shared_ptr<Link> AfterQueueLocked() PEX_REQUIRES(mu);
};

// The engine side of a link. LinkOpened and LinkEnded run off the I/O threads, LinkRecv on
// the link's strand (it must not block), sent notices off the I/O threads in order; reads come
// one at a time in order, LinkOpened first and LinkEnded last of all.
class LinkHandler {
 public:
  virtual ~LinkHandler() = default;
  // Before the first read.
  virtual void LinkOpened() {}
  // A block of at most 512 bytes read; the view is the link's read buffer, valid during the
  // call only.
  virtual void LinkRecv(const ostrel::Bytes& view) = 0;
  // A block completely written, from where the write that finished it began.
  virtual void LinkSent(std::span<const std::uint8_t>) {}
  // Reading has ended, writing has stopped and the socket is closed.
  virtual void LinkEnded() = 0;
};

class Link final : public std::enable_shared_from_this<Link> {
 public:
  // The most bytes handed to one LinkRecv, and the most one socket read takes.
  static constexpr std::size_t kRecvBlock = 512;
  static constexpr std::size_t kMaxRead = 64 * 1024;

  // `socket` is open and bound to a strand of the runtime. With `notify_sent`, completely
  // written blocks reach LinkSent before they go back to the pool. LinkOpened and LinkEnded
  // run on `hooks` when given (it must outlive the link's hooks), else on the blocking
  // executor.
  Link(tcp::socket socket, std::shared_ptr<LinkState> state, std::shared_ptr<LinkHandler> handler,
       bool notify_sent, ostrel::Executor* hooks = nullptr);
  ~Link();

  // Enters the link as the state's socket and starts it: LinkOpened, then reading; pending
  // bytes are written at once.
  void Start();
  // Under the state's lock: shuts the socket down (reads end, writes fail).
  void ShutdownLocked();
  // With no lock held, after queueing answered this link: writes now, or at the end of the
  // thread's write batch.
  void Wake();
  const std::string& RemoteAddr() const { return remote_; }
  // In a write batch that has not written it yet.
  bool Batched() const { return batched_.load(); }

 private:
  friend class WriteBatch;
  // Writes what is pending, unless another write is under way, closing is set or the link
  // is no longer the state's.
  void WriteNow();
  // The writer's loop; the strand continues it when the socket is full.
  void WriteSome(bool on_strand);
  void PassFailed(bool on_strand);
  void Consume(std::size_t n);
  void HandOverDone();
  // On the strand.
  void WaitReadable();
  void ReadPass();
  // err: the read's errno, 0 at the end of the stream.
  void ReadEnded(int err = 0);
  void WaitWritable();
  void ArmDeadline(std::int64_t at_ns);
  // The bytes the kernel still holds for the peer, sent or not (0 when unknown).
  std::int64_t KernelHeld() const;
  // Writer side: the bytes of the stream the peer acknowledged.
  std::uint64_t AckedLocked() const PEX_REQUIRES(st_->mu);
  // Writer side: whether the peer acknowledged bytes since the last look.
  bool AckedMore();
  // Writer side: cuts the connection (SlowConsumer) when the oldest byte the peer has not
  // acknowledged was queued longer than the stale limit ago; whether it did. The caller
  // keeps to one look a check period.
  bool CheckStale(std::int64_t now_ns);
  void StopWaiting();
  void MaybeFinish();
  // Runs an opened or ended hook off the I/O threads.
  void PostHook(std::function<void()> fn);

  Strand strand_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  const int fd_;
  const std::shared_ptr<LinkState> st_;
  std::shared_ptr<LinkHandler> handler_;
  std::unique_ptr<ostrel::SerialExecutor> sent_exec_;
  ostrel::Executor* const hooks_;
  std::string remote_;
  // In a write batch already.
  std::atomic<bool> batched_{false};
  std::atomic<bool> read_ended_{false};
  // The read ended at the peer's end of its stream, which ended the link (ReadError).
  bool peer_finished_ = false;
  // Reading side, on the strand: the read buffer, 512 bytes at first and 64 KiB once a read
  // filled it, made when the first bytes arrive.
  std::unique_ptr<std::uint8_t[]> rbuf_;
  std::size_t rcap_ = 0;
  // Writer side, owned by the thread holding flushing.
  std::size_t first_off_ = 0;
  std::int64_t written_ = 0;
  BlockList done_;
  std::atomic<std::int64_t> last_progress_ns_{0};
  std::uint64_t acked_ = 0;
  std::int64_t next_stale_check_ns_ = 0;
  // Strand side.
  bool waiting_ = false;
  bool deadline_hit_ = false;
  std::uint64_t deadline_gen_ = 0;
  bool finished_ = false;
};

// Registers a dialled socket with the runtime afresh. Asio keeps a socket it connected watched
// for room to write, and each later wait for bytes re-arms that too: a socket with room then
// woke an I/O thread for nothing on every read. False when it could not be; a socket the
// system refused to watch again is closed.
bool RegisterForReads(tcp::socket& socket);

// Copies the socket's remote address text ("ip:port"), empty when unknown.
std::string RemoteText(const tcp::socket& socket);

// Runs fn off the I/O threads (on the blocking executor); when the executor refuses it, it is
// tried again 10 ms later from a timer of `strand`, never run on the calling I/O thread.
void PostOffIo(const Strand& strand, std::function<void()> fn);

}  // namespace sp::natstcpclient
