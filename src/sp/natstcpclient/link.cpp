// Link: read jobs off the I/O threads, flush passes on the strand (gathered non-blocking
// writes, a deadline timer only when the socket is full), and the close sequence that
// releases the socket once reading has ended and no pass is writing.
#include <sys/socket.h>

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
// Blocks one read job delivers before it makes room for other jobs.
constexpr int kBlocksPerJob = 64;
// The write list's room is given back when it passes this many entries.
constexpr std::size_t kKeepWriteSlots = 524288;

}  // namespace

bool LinkState::ReqDisLocked(CloseReason why) {
  if (!flags.SetIfNotSet(kStateClosing)) return false;
  reason = why;
  if (link) link->ShutdownLocked();
  return true;
}

void LinkState::QueueLocked(ostrel::ByteView data) {
  if (data.empty()) return;
  pbl += static_cast<std::int64_t>(data.size());
  Write2Buffers(data, pbs, pool);
  if (link) link->KickLocked();
}

void LinkState::QueueSharedLocked(const ostrel::Bytes& data) {
  if (data.empty()) return;
  pbl += static_cast<std::int64_t>(data.size());
  pbs.push_back(Block::Shared(data));
  if (link) link->KickLocked();
}

BlockList LinkState::TakeAllLocked() {
  BlockList all = std::move(wbs);
  while (!pbs.empty())
    all.push_back(pbs.take_front());
  pbl = 0;
  return all;
}

std::string RemoteText(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  return ec ? std::string() : goutils::dnet::EndpointText(ep);
}

Link::Link(tcp::socket socket, std::shared_ptr<LinkState> state,
           std::shared_ptr<LinkHandler> handler, bool notify_sent)
    : strand_(*socket.get_executor().target<Strand>()),
      socket_(std::move(socket)),
      timer_(strand_),
      fd_(socket_.native_handle()),
      st_(std::move(state)),
      handler_(std::move(handler)),
      remote_(RemoteText(socket_)) {
  boost::system::error_code ignored;
  // As the platform's dialers and listeners do: small blocks leave at once, and peers that
  // vanish without a word are found by keep-alive probes.
  socket_.set_option(tcp::no_delay(true), ignored);
  socket_.set_option(asio::socket_base::keep_alive(true), ignored);
  if (notify_sent)
    sent_exec_ = std::make_unique<ostrel::SerialExecutor>(ostrel::BlockingExecutor());
}

Link::~Link() = default;

template <class F>
void Link::PostJob(F f) {
  // A refused job runs here: nothing read may be lost.
  if (ostrel::BlockingExecutor().Post(ostrel::Closure(f))) f();
}

void Link::Start() {
  auto self = shared_from_this();
  {
    ostrel::MutexLock lock(st_->mu);
    st_->link = self;
    // A close requested while the link was being made shuts it at once.
    if (st_->flags.IsSet(kStateClosing)) ShutdownLocked();
    if (st_->pbl > 0) KickLocked();
  }
  PostJob([self] { self->ReadJob(); });
}

void Link::ShutdownLocked() {
  ::shutdown(fd_, SHUT_RDWR);
}

void Link::KickLocked() {
  st_->mu.AssertHeld();  // callers name the lock through the state, not this link
  if (st_->flush_scheduled) return;
  st_->flush_scheduled = true;
  asio::post(strand_, [self = shared_from_this()] { self->Flush(); });
}

void Link::ReadJob() {
  bool ok = true;
  if (!opened_) {
    opened_ = true;
    ok = goutils::utils::PanicHandler([&] { handler_->LinkOpened(); });
  }
  if (!rbuf_) rbuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadSize);
  for (int blocks = 0; ok;) {
    if (blocks == kBlocksPerJob) {
      // A job's worth delivered: other jobs get their turn, then reading goes on.
      return PostJob([self = shared_from_this()] { self->ReadJob(); });
    }
    const ssize_t n = ::recv(fd_, rbuf_.get(), kReadSize, MSG_DONTWAIT);
    if (n > 0) {
      ++blocks;
      const ostrel::Bytes view = ostrel::Bytes::Borrow({rbuf_.get(), static_cast<std::size_t>(n)});
      // A callback that throws is dumped and ends this connection only.
      ok = goutils::utils::PanicHandler([&] { handler_->LinkRecv(view); });
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return asio::post(strand_, [self = shared_from_this()] { self->WaitReadable(); });
    }
    break;  // end of stream or a read error
  }
  asio::post(strand_, [self = shared_from_this()] { self->ReadEnded(); });
}

void Link::WaitReadable() {
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](boost::system::error_code) {
                       // Whatever woke it, the read job finds out with its next read.
                       self->PostJob([self] { self->ReadJob(); });
                     });
}

void Link::ReadEnded() {
  read_ended_ = true;
  {
    ostrel::MutexLock lock(st_->mu);
    (void)st_->ReqDisLocked(CloseReason::kReadError);  // an earlier reason stays
  }
  MaybeFinish();
}

void Link::Flush() {
  if (finished_) return;
  {
    ostrel::MutexLock lock(st_->mu);
    if (st_->flags.IsSet(kStateClosing) || st_->pbl == 0) {
      st_->flush_scheduled = false;
    } else {
      st_->flags.Set(kStateFlushing);
      while (!st_->pbs.empty())
        st_->wbs.push_back(st_->pbs.take_front());
      pass_active_ = true;
    }
  }
  if (!pass_active_) return MaybeFinish();
  ++pass_gen_;
  pass_start_ = std::chrono::steady_clock::now();
  pass_written_ = 0;
  deadline_hit_ = false;
  timer_armed_ = false;
  first_off_ = st_->wbs.empty() ? 0 : st_->wbs.front().Offset();
  WriteSome();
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
    // Reported from where this pass began writing it.
    done.SetOffset(first_off_);
    first_off_ = 0;
    done_.push_back(std::move(done));
  }
}

void Link::WriteSome() {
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
      pass_written_ += n;
      Consume(static_cast<std::size_t>(n));
    }
    if (wbs.empty()) return PassDone(0);
    if (n < 0 && err != EAGAIN && err != EWOULDBLOCK) return PassDone(err);
    if (n >= 0 && static_cast<std::size_t>(n) == offered) continue;  // more than one write's worth
    break;
  }
  // The socket is full: wait for room, within the pass's deadline.
  if (!timer_armed_) {
    timer_armed_ = true;
    timer_.expires_at(pass_start_ + st_->wdl);
    timer_.async_wait([self = shared_from_this(), gen = pass_gen_](boost::system::error_code ec) {
      if (ec || gen != self->pass_gen_ || !self->pass_active_) return;
      self->deadline_hit_ = true;
      ostrel::MutexLock lock(self->st_->mu);
      (void)self->st_->ReqDisLocked(CloseReason::kWriteTimeout);  // an earlier reason stays
    });
  }
  socket_.async_wait(tcp::socket::wait_write,
                     [self = shared_from_this()](boost::system::error_code) { self->WriteSome(); });
}

void Link::PassDone(int err) {
  pass_active_ = false;
  if (timer_armed_) {
    timer_.cancel();
    timer_armed_ = false;
  }
  bool more = false;
  {
    ostrel::MutexLock lock(st_->mu);
    st_->pbl -= pass_written_;
    st_->flags.Clear(kStateFlushing);
    st_->wbs.ShrinkIfEmpty(kKeepWriteSlots);
    if (err != 0) {
      (void)st_->ReqDisLocked(deadline_hit_ ? CloseReason::kWriteTimeout
                                            : CloseReason::kWriteError);
    } else if (st_->dis_after_flush != CloseReason::kNone && st_->pbl == 0) {
      (void)st_->ReqDisLocked(std::exchange(st_->dis_after_flush, CloseReason::kNone));
    }
    more = st_->pbl > 0 && !st_->flags.IsSet(kStateClosing);
    if (!more) st_->flush_scheduled = false;
  }
  HandOverDone();
  if (more) return asio::post(strand_, [self = shared_from_this()] { self->Flush(); });
  MaybeFinish();
}

void Link::HandOverDone() {
  if (done_.empty()) return;
  if (!sent_exec_) {
    while (!done_.empty())
      st_->pool.Put(done_.take_front());
    return;
  }
  auto job = [self = shared_from_this(), blocks = std::make_shared<BlockList>(std::move(done_))] {
    while (!blocks->empty()) {
      Block b = blocks->take_front();
      (void)goutils::utils::PanicHandler([&] { self->handler_->LinkSent(b.Unwritten()); });
      self->st_->pool.Put(std::move(b));
    }
  };
  if (sent_exec_->Post(ostrel::Closure(job))) job();
}

void Link::MaybeFinish() {
  if (finished_ || !read_ended_ || pass_active_) return;
  finished_ = true;
  {
    ostrel::MutexLock lock(st_->mu);
    if (st_->link.get() == this) st_->link.reset();
    st_->flush_scheduled = false;
  }
  timer_.cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
  auto job = [self = shared_from_this()] {
    (void)goutils::utils::PanicHandler([&] { self->handler_->LinkEnded(); });
    self->handler_.reset();
  };
  if (sent_exec_) {
    if (sent_exec_->Post(ostrel::Closure(job))) job();
  } else {
    PostJob(job);
  }
}

}  // namespace sp::natstcpclient
