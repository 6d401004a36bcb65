// Link: reads on the strand, writes from the queueing thread (a full socket hands the write to
// the strand, which waits for room and, but for the client, closes when the peer takes nothing
// for the write deadline), the age of what the peer has not acknowledged, write batches, and the
// close sequence that releases the socket once reading has ended and no write is under way.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "goutils/dnet/asio_runtime.h"
#include "goutils/utils/panic_handler.h"
#include "sp/natstcpclient/link_asio.h"

namespace sp::natstcpclient {
namespace {

// iovec entries of one gathered write.
constexpr int kMaxIov = 1024;
// Socket reads one turn of the strand makes before other handlers get theirs.
constexpr int kReadsPerPass = 4;
// A write batch with more links than this is spread over the I/O threads.
constexpr std::size_t kSpreadMin = 256;
// A refused hook is posted again after this wait.
constexpr auto kHookRetry = std::chrono::milliseconds(10);
// The age of unacknowledged bytes is looked at this often (a fraction of the stale limit)
// while a peer is written to: it errs late by up to two of these, never early.
constexpr int kStaleChecksPerLimit = 8;

thread_local WriteBatch* tl_batch = nullptr;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A time of the steady clock or a duration in milliseconds, modulo 2^32: the age marks compare
// differences only.
std::uint32_t WrappedMs(std::int64_t ns) {
  return static_cast<std::uint32_t>(ns / 1'000'000);
}

// "5s", "100ms".
std::string DurationText(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace

// --- state ---

bool LinkState::ReqDisLocked(CloseReason why, std::string detail) {
  if (!flags.SetIfNotSet(kStateClosing)) return false;
  reason = why;
  cut_detail = std::move(detail);
  if (link) link->ShutdownLocked();
  return true;
}

std::shared_ptr<Link> LinkState::AfterQueueLocked() {
  // A writer under way takes the new bytes before it lets go of flushing, and a link in a
  // write batch is written when the batch ends, after these bytes were queued.
  if (!link || flags.IsSet(kStateFlushing) || link->Batched()) return nullptr;
  return link;
}

std::shared_ptr<Link> LinkState::QueueLocked(ostrel::ByteView data) {
  if (data.empty()) return nullptr;
  pbl += static_cast<std::int64_t>(data.size());
  queued_total += data.size();
  if (drops) ends.Add(queued_total);
  Write2Buffers(data, pbs, pool);
  return AfterQueueLocked();
}

std::shared_ptr<Link> LinkState::QueueSharedLocked(const ostrel::Bytes& data) {
  if (data.empty()) return nullptr;
  pbl += static_cast<std::int64_t>(data.size());
  queued_total += data.size();
  if (drops) ends.Add(queued_total);
  pbs.push_back(Block::Shared(data));
  return AfterQueueLocked();
}

bool LinkState::CaughtUpLocked() const {
  return drops && pbl <= maxpl / 2;
}

void LinkState::WrittenLocked(std::int64_t n) {
  pbl -= n;
  sent_total += static_cast<std::uint64_t>(n);
}

BlockList LinkState::TakeAllLocked() {
  (void)ends.TakeAll();
  BlockList all = std::move(wbs);
  while (!pbs.empty())
    all.push_back(pbs.take_front());
  pbl = 0;
  return all;
}

bool RegisterForReads(tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return false;
  const int fd = socket.release(ec);
  if (ec) return false;
  socket.assign(local.protocol(), fd, ec);
  if (!ec) return true;
  ::close(fd);
  return false;
}

std::string RemoteText(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  return ec ? std::string() : goutils::dnet::EndpointText(ep);
}

void PostOffIo(const Strand& strand, std::function<void()> fn) {
  auto job = std::make_shared<std::function<void()>>(std::move(fn));
  ostrel::Closure post = [job] { (*job)(); };
  if (!ostrel::TryPostBlocking(post)) return;
  auto timer = std::make_shared<asio::steady_timer>(strand, kHookRetry);
  timer->async_wait(
      [strand, timer, job](boost::system::error_code) { PostOffIo(strand, std::move(*job)); });
}

// --- write batches ---

WriteBatch::WriteBatch() {
  if (tl_batch == nullptr) {
    tl_batch = this;
    owner_ = true;
  }
}

WriteBatch::~WriteBatch() {
  if (!owner_) return;
  Flush();
  tl_batch = nullptr;
}

WriteBatch* WriteBatch::Current() {
  return tl_batch;
}

void WriteBatch::Add(std::shared_ptr<Link> link) {
  links_.push_back(std::move(link));
}

void WriteBatch::Flush() {
  if (links_.empty()) return;
  static const auto threads = static_cast<std::size_t>(goutils::dnet::NetRuntimeThreads());
  if (links_.size() < kSpreadMin || threads < 2) {
    const std::vector<std::shared_ptr<Link>> links = std::exchange(links_, {});
    return WriteAll(links, 0, links.size());
  }
  // A large fan-out: the other I/O threads take a share each, this thread the first. Each
  // link's bytes are queued in order already, so whoever writes them keeps that order.
  auto links =
      std::make_shared<const std::vector<std::shared_ptr<Link>>>(std::exchange(links_, {}));
  const std::size_t part = (links->size() + threads - 1) / threads;
  for (std::size_t from = part; from < links->size(); from += part) {
    const std::size_t to = std::min(from + part, links->size());
    asio::post(goutils::dnet::IoContext(), [links, from, to] { WriteAll(*links, from, to); });
  }
  WriteAll(*links, 0, part);
}

void WriteBatch::WriteAll(const std::vector<std::shared_ptr<Link>>& links, std::size_t from,
                          std::size_t to) {
  for (std::size_t i = from; i < to; ++i)
    links[i]->WriteNow();
}

// --- link ---

Link::Link(tcp::socket socket, std::shared_ptr<LinkState> state,
           std::shared_ptr<LinkHandler> handler, bool notify_sent, ostrel::Executor* hooks)
    : strand_(*socket.get_executor().target<Strand>()),
      socket_(std::move(socket)),
      timer_(strand_),
      fd_(socket_.native_handle()),
      st_(std::move(state)),
      handler_(std::move(handler)),
      hooks_(hooks),
      remote_(RemoteText(socket_)) {
  boost::system::error_code ignored;
  // As the platform's dialers and listeners do: small blocks leave at once, and peers that
  // vanish without a word are found by keep-alive probes.
  socket_.set_option(tcp::no_delay(true), ignored);
  socket_.set_option(asio::socket_base::keep_alive(true), ignored);
  if (st_->stale.count() > 0) {
    // The kernel ends a peer that acknowledges nothing (gone, or a closed window) even while
    // nothing new is written to it; at twice the stale limit, so that while bytes are
    // written the age of what waits decides.
    const auto ms = static_cast<unsigned>(
        std::chrono::duration_cast<std::chrono::milliseconds>(2 * st_->stale).count());
    ::setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  }
  if (notify_sent)
    sent_exec_ = std::make_unique<ostrel::SerialExecutor>(ostrel::BlockingExecutor());
}

Link::~Link() = default;

void Link::Start() {
  auto self = shared_from_this();
  bool pending = false;
  {
    ostrel::MutexLock lock(st_->mu);
    st_->link = self;
    // A close requested while the link was being made shuts it at once.
    if (st_->flags.IsSet(kStateClosing)) ShutdownLocked();
    pending = st_->pbl > 0;
    // What an earlier socket took is behind this one.
    st_->sent_total = st_->queued_total - static_cast<std::uint64_t>(st_->pbl);
    acked_ = st_->sent_total;
    st_->marks.Clear();
  }
  PostHook([self] {
    // A hook that throws is dumped and ends this connection only.
    if (!goutils::utils::PanicHandler([&] { self->handler_->LinkOpened(); })) {
      return asio::post(self->strand_, [self] { self->ReadEnded(); });
    }
    asio::post(self->strand_, [self] { self->WaitReadable(); });
  });
  if (pending) WriteNow();
}

void Link::ShutdownLocked() {
  ::shutdown(fd_, SHUT_RDWR);
}

void Link::Wake() {
  if (WriteBatch* batch = WriteBatch::Current()) {
    if (!batched_.exchange(true)) batch->Add(shared_from_this());
    return;
  }
  WriteNow();
}

// --- reading ---

void Link::WaitReadable() {
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](boost::system::error_code) {
                       // Whatever woke it, the pass finds out with its next read.
                       self->ReadPass();
                     });
}

void Link::ReadPass() {
  // What the blocks of this pass queue on other links goes out once per read.
  WriteBatch batch;
  for (int reads = 0; reads < kReadsPerPass; ++reads) {
    if (!rbuf_) {
      rcap_ = kRecvBlock;
      rbuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(rcap_);
    }
    const ssize_t n = ::recv(fd_, rbuf_.get(), rcap_, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitReadable();
    if (n <= 0) return ReadEnded(n < 0 ? errno : 0);  // end of stream or a read error
    const auto got = static_cast<std::size_t>(n);
    for (std::size_t off = 0; off < got; off += kRecvBlock) {
      const ostrel::Bytes view =
          ostrel::Bytes::Borrow({rbuf_.get() + off, std::min(kRecvBlock, got - off)});
      // A hook that throws is dumped and ends this connection only.
      if (!goutils::utils::PanicHandler([&] { handler_->LinkRecv(view); })) return ReadEnded();
    }
    batch.Flush();
    // A peer that fills the buffer streams: its next reads take up to 64 KiB at once.
    if (got == rcap_ && rcap_ < kMaxRead) {
      rcap_ = kMaxRead;
      rbuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(rcap_);
    }
  }
  // A pass's worth read: other handlers of this thread get their turn, then reading goes on.
  asio::post(strand_, [self = shared_from_this()] { self->ReadPass(); });
}

void Link::ReadEnded(int err) {
  read_ended_ = true;
  {
    ostrel::MutexLock lock(st_->mu);
    // The kernel gave up on a peer that acknowledged nothing for the stale limit.
    if (err == ETIMEDOUT && st_->stale.count() > 0) {
      (void)st_->ReqDisLocked(CloseReason::kWriteTimeout,  // an earlier reason stays
                              "the peer acknowledged nothing for " + DurationText(2 * st_->stale));
    } else {
      // The peer's own end of its stream: it may still read what the kernel holds for it.
      peer_finished_ = st_->ReqDisLocked(CloseReason::kReadError) && err == 0;  // as above
    }
  }
  MaybeFinish();
}

// --- writing ---

void Link::WriteNow() {
  batched_ = false;
  {
    ostrel::MutexLock lock(st_->mu);
    if (st_->link.get() != this || st_->flags.IsSet(kStateClosing | kStateFlushing) ||
        st_->pbl == 0)
      return;
    st_->flags.Set(kStateFlushing);
    if (st_->wbs.empty()) {
      std::swap(st_->wbs, st_->pbs);
    } else {
      while (!st_->pbs.empty())
        st_->wbs.push_back(st_->pbs.take_front());
    }
  }
  first_off_ = st_->wbs.front().Offset();
  written_ = 0;
  last_progress_ns_ = NowNs();
  WriteSome(false);
}

void Link::Consume(std::size_t n) {
  BlockList& wbs = st_->wbs;
  while (n > 0 && !wbs.empty()) {
    Block& b = wbs.front();
    const std::size_t left = b.Len() - b.Offset();
    if (n < left) {
      b.SetOffset(b.Offset() + n);
      return;
    }
    n -= left;
    Block done = wbs.take_front();
    if (sent_exec_) {
      // Reported from where this writer began writing it.
      done.SetOffset(first_off_);
      done_.push_back(std::move(done));
    } else {
      st_->pool.Put(std::move(done));
    }
    first_off_ = 0;
  }
}

void Link::WriteSome(bool on_strand) {
  BlockList& wbs = st_->wbs;
  for (;;) {
    iovec iov[kMaxIov];
    int cnt = 0;
    std::size_t offered = 0;
    for (std::size_t i = 0; i < wbs.size() && cnt < kMaxIov; ++i) {
      const auto part = wbs[i].Unwritten();
      iov[cnt].iov_base = const_cast<std::uint8_t*>(part.data());
      iov[cnt].iov_len = part.size();
      offered += part.size();
      ++cnt;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(cnt);
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    const int err = n < 0 ? errno : 0;
    if (n > 0) {
      const std::int64_t now = NowNs();
      last_progress_ns_ = now;
      written_ += n;
      Consume(static_cast<std::size_t>(n));
      if (st_->stale.count() > 0 && now >= next_stale_check_ns_)
        (void)CheckStale(now);  // cut: the next write fails
    }
    if (!wbs.empty()) {
      if (n >= 0 && static_cast<std::size_t>(n) == offered) continue;  // over 1024 blocks
      if (n < 0 && err != EAGAIN && err != EWOULDBLOCK) return PassFailed(on_strand);
      // The socket is full: the strand waits for room, still holding flushing.
      bool caught_up = false;
      {
        ostrel::MutexLock lock(st_->mu);
        st_->WrittenLocked(std::exchange(written_, 0));
        caught_up = n > 0 && st_->CaughtUpLocked();
        if (st_->drops && st_->ends.Crowded()) st_->ends.Forget(AckedLocked());
      }
      if (caught_up) st_->drops->Resumed(st_->DropsLog());
      HandOverDone();
      if (on_strand) return WaitWritable();
      return asio::post(strand_, [self = shared_from_this()] { self->WaitWritable(); });
    }
    // All written: what was queued meanwhile is taken in the same go, else the write ends.
    bool more = false;
    bool caught_up = false;
    {
      ostrel::MutexLock lock(st_->mu);
      st_->WrittenLocked(std::exchange(written_, 0));
      caught_up = st_->CaughtUpLocked();
      if (st_->drops && st_->ends.Crowded()) st_->ends.Forget(AckedLocked());
      if (!st_->pbs.empty() && !st_->flags.IsSet(kStateClosing)) {
        std::swap(st_->wbs, st_->pbs);
        more = true;
      } else {
        st_->flags.Clear(kStateFlushing);
        if (st_->dis_after_flush != CloseReason::kNone && st_->pbl == 0) {
          // False when a close was requested already; that one stands.
          (void)st_->ReqDisLocked(std::exchange(st_->dis_after_flush, CloseReason::kNone));
        }
        // An idle peer keeps no room for its lists.
        st_->pbs.ShrinkIfEmpty(0);
        wbs.ShrinkIfEmpty(0);
      }
    }
    if (caught_up) st_->drops->Resumed(st_->DropsLog());
    HandOverDone();
    if (more) {
      first_off_ = wbs.front().Offset();
      continue;
    }
    if (on_strand) {
      StopWaiting();
      return MaybeFinish();
    }
    if (read_ended_.load())
      asio::post(strand_, [self = shared_from_this()] { self->MaybeFinish(); });
    return;
  }
}

// Every failure but a full socket ends the connection alike.
void Link::PassFailed(bool on_strand) {
  {
    ostrel::MutexLock lock(st_->mu);
    st_->WrittenLocked(std::exchange(written_, 0));
    st_->flags.Clear(kStateFlushing);
    const bool timed_out = on_strand && deadline_hit_;
    (void)st_->ReqDisLocked(timed_out ? CloseReason::kWriteTimeout  // an earlier reason stays
                                      : CloseReason::kWriteError);
  }
  HandOverDone();
  if (on_strand) {
    StopWaiting();
    return MaybeFinish();
  }
  asio::post(strand_, [self = shared_from_this()] { self->MaybeFinish(); });
}

void Link::WaitWritable() {
  waiting_ = true;
  // Where the owner counts drops (the client), a peer that takes nothing is its pending
  // limit's and one that answers nothing the silent-path guard's: no deadline, which took a
  // peer draining its backlog (its kernel dropping what passed its buffer, the retransmission
  // awaited) for a stalled one.
  if (!st_->drops && deadline_gen_ % 2 == 0)
    ArmDeadline(last_progress_ns_.load() + st_->wdl.count());
  socket_.async_wait(tcp::socket::wait_write,
                     [self = shared_from_this()](boost::system::error_code) {
                       // Whatever woke it, the write finds out with its next try.
                       self->WriteSome(true);
                     });
}

// The deadline counts from the last progress: a reader that keeps taking bytes is never cut,
// one that takes nothing for the write deadline is. An odd generation means armed.
void Link::ArmDeadline(std::int64_t at_ns) {
  const std::uint64_t gen = deadline_gen_ % 2 == 0 ? ++deadline_gen_ : deadline_gen_;
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at_ns)));
  timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (ec || gen != self->deadline_gen_ || !self->waiting_) return;
    const std::int64_t now = NowNs();
    const std::int64_t due = self->last_progress_ns_.load() + self->st_->wdl.count();
    if (now < due) return self->ArmDeadline(due);
    if (self->st_->stale.count() > 0 && now >= self->next_stale_check_ns_ && self->CheckStale(now))
      return;
    // A full socket whose peer still acknowledges bytes is progress too: the kernel reports
    // room only once a good part of its buffer is free, long after a slow reader began.
    if (self->AckedMore()) {
      self->last_progress_ns_ = now;
      return self->ArmDeadline(now + self->st_->wdl.count());
    }
    self->deadline_hit_ = true;
    ostrel::MutexLock lock(self->st_->mu);
    (void)self->st_->ReqDisLocked(  // an earlier reason stays
        CloseReason::kWriteTimeout, "the peer took nothing for " + DurationText(self->st_->wdl));
  });
}

std::int64_t Link::KernelHeld() const {
  return static_cast<std::int64_t>(goutils::dnet::KernelUnacked(fd_));
}

std::uint64_t Link::AckedLocked() const {
  const std::uint64_t sent = st_->sent_total + static_cast<std::uint64_t>(written_);
  // The kernel counts a FIN it still holds as one byte more.
  return sent - std::min(sent, static_cast<std::uint64_t>(KernelHeld()));
}

bool Link::AckedMore() {
  ostrel::MutexLock lock(st_->mu);
  const std::uint64_t acked = AckedLocked();
  if (acked <= acked_) return false;
  acked_ = acked;
  return true;
}

bool Link::CheckStale(std::int64_t now_ns) {
  const std::int64_t limit = st_->stale.count();
  next_stale_check_ns_ = now_ns + limit / kStaleChecksPerLimit;
  ostrel::MutexLock lock(st_->mu);
  const std::uint64_t oldest = AckedLocked();
  const std::uint32_t now_ms = WrappedMs(now_ns);
  st_->marks.Mark(now_ms, st_->queued_total, WrappedMs(limit / kStaleChecksPerLimit));
  if (oldest >= st_->queued_total || !st_->marks.OlderThan(oldest, now_ms, WrappedMs(limit)))
    return false;
  return st_->ReqDisLocked(  // false: an earlier reason stays
      CloseReason::kSlowConsumer,
      "a byte waited more than " + DurationText(st_->stale) + " for the peer to take it");
}

void Link::StopWaiting() {
  waiting_ = false;
  if (deadline_gen_ % 2 == 1) {
    ++deadline_gen_;
    timer_.cancel();
  }
}

void Link::HandOverDone() {
  if (done_.empty()) return;
  auto job = [self = shared_from_this(), blocks = std::make_shared<BlockList>(std::move(done_))] {
    while (!blocks->empty()) {
      Block b = blocks->take_front();
      // A hook that throws is dumped; the next notice still comes.
      (void)goutils::utils::PanicHandler([&] { self->handler_->LinkSent(b.Unwritten()); });
      self->st_->pool.Put(std::move(b));
    }
  };
  // Refused only once stopped: the notices are given here then, so none is lost.
  if (sent_exec_->Post(ostrel::Closure(job))) job();
}

void Link::MaybeFinish() {
  if (finished_ || !read_ended_.load()) return;
  {
    ostrel::MutexLock lock(st_->mu);
    // The writer under way comes back here when it ends.
    if (st_->flags.IsSet(kStateFlushing)) return;
    if (st_->link.get() == this) {
      st_->link.reset();
      st_->ending = st_->drops != nullptr;
    }
    // What the kernel held unacknowledged goes with the socket, counted lost: disconnected at
    // once (a reset, its queue emptied), so that the peer gets none of it after the count. A
    // peer that ended its stream is left what it may still read. The queue may go on.
    if (st_->drops && st_->reason != CloseReason::kRequestClose && !peer_finished_) {
      st_->lost_unacked = st_->ends.TakeUnacked(fd_, st_->sent_total);
      if (st_->lost_unacked > 0) {
        sockaddr unspec{};
        unspec.sa_family = AF_UNSPEC;
        (void)::connect(fd_, &unspec, sizeof unspec);
      }
    }
  }
  finished_ = true;
  StopWaiting();
  boost::system::error_code ignored;
  socket_.close(ignored);
  auto job = [self = shared_from_this()] {
    // A hook that throws is dumped; the link is gone either way.
    (void)goutils::utils::PanicHandler([&] { self->handler_->LinkEnded(); });
    self->handler_.reset();
  };
  if (sent_exec_) {
    // After the last sent notice; refused only once stopped, and then run here.
    if (sent_exec_->Post(ostrel::Closure(job))) job();
  } else {
    PostHook(job);
  }
}

void Link::PostHook(std::function<void()> fn) {
  // A lane that is full or stopped hands the hook to the blocking executor itself: the
  // opened hook has run before the ended one is posted, so their order holds either way.
  if (hooks_ != nullptr && !hooks_->Post([fn] { fn(); })) return;
  PostOffIo(strand_, std::move(fn));
}

}  // namespace sp::natstcpclient
