// TcpClient on the network runtime: the dial loop on the engine's strand (direct or through
// SOCKS5, cancellable by Close), one Link per connection, the redial rule, writes into the
// bounded queue and the hooks, each called off the I/O threads.
#include "sp/natstcpclient/tcp_client.h"

#include <boost/asio/post.hpp>

#include "goutils/dnet/asio_runtime.h"
#include "goutils/dnet/guarded_connect.h"
#include "goutils/dnet/memory_return.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/panic_handler.h"
#include "ostrel/executor.h"
#include "ostrel/format.h"
#include "sp/natstcpclient/link_asio.h"
#include "sp/natstcpclient/socks5_dial.h"

namespace sp::natstcpclient {
namespace {

// The engine whose hook this thread is running: its Close must not wait for itself.
thread_local const TcpClient* tl_hook_engine = nullptr;

class HookScope {
 public:
  explicit HookScope(const TcpClient* e) : saved_(std::exchange(tl_hook_engine, e)) {}
  ~HookScope() { tl_hook_engine = saved_; }
  HookScope(const HookScope&) = delete;
  HookScope& operator=(const HookScope&) = delete;

 private:
  const TcpClient* saved_;
};

const ostrel::Error& ErrClientClosed() {
  static const auto* err = new ostrel::Error(ostrel::NewError("closed"));
  return *err;
}

}  // namespace

class TcpClient::Impl {
 public:
  explicit Impl(TcpClient& e)
      : eng(e),
        strand(asio::make_strand(goutils::dnet::IoContext())),
        resolver(strand),
        dial_socket(strand),
        retry(strand) {}

  // The steps of the dial loop, on the strand.
  void Turn();
  void Dial();
  void OnDialed(const ostrel::Error& err);
  void Wait(std::chrono::nanoseconds d);
  void Cancel();

  TcpClient& eng;
  Strand strand;
  tcp::resolver resolver;
  tcp::socket dial_socket;
  asio::steady_timer retry;
};

// The engine side of one connection.
class TcpClient::Handler final : public LinkHandler {
 public:
  Handler(std::shared_ptr<TcpClient> e, std::chrono::steady_clock::time_point since)
      : eng_(std::move(e)), since_(since) {}

  void LinkOpened() override {
    HookScope scope(eng_.get());
    if (eng_->OnConnected) eng_->OnConnected(*eng_);
  }

  void LinkRecv(const ostrel::Bytes& view) override {
    {
      ostrel::MutexLock lock(eng_->st_->mu);
      if (!eng_->running_.load() || eng_->st_->flags.IsSet(kStateClosing) || !eng_->st_->link)
        return;
    }
    HookScope scope(eng_.get());
    if (eng_->OnDataRecv) eng_->OnDataRecv(*eng_, view);
  }

  void LinkSent(std::span<const std::uint8_t> block) override {
    HookScope scope(eng_.get());
    eng_->OnDataSend(*eng_, block);
  }

  void LinkEnded() override {
    LinkState& st = *eng_->st_;
    std::uint64_t unacked = 0;
    CloseReason reason = CloseReason::kNone;
    std::string detail;
    {
      ostrel::MutexLock lock(st.mu);
      unacked = std::exchange(st.lost_unacked, 0);
      reason = st.reason;
      detail = st.cut_detail;
    }
    const bool running = eng_->running_.load();
    if (running) {
      goutils::utils::GlobalLogger().WarnTypef("natstcpclient", "[%s]link ended: %s%s", st.peer,
                                               CloseReasonText(reason),
                                               detail.empty() ? "" : ", " + detail);
    }
    // Blocks the kernel held and the peer never acknowledged are lost with the link; a slow
    // consumer's queue is discarded, so that its next link carries current data. After Close
    // nobody publishes any more, and nothing is counted.
    const bool slow = reason == CloseReason::kSlowConsumer;
    const std::uint64_t discarded = slow ? eng_->Discard() : 0;
    if (discarded > 0) goutils::dnet::ReturnMemorySoon();
    if (running) {
      eng_->dropped_down_.fetch_add(unacked);
      st.drops->Dropped(st.DropsLog(), "unacknowledged when the link ended", unacked);
      eng_->dropped_full_.fetch_add(discarded);
      st.drops->Dropped(st.DropsLog(), "discarded with the slow consumer's queue", discarded);
    }
    std::uint64_t refused = 0;
    {
      ostrel::MutexLock lock(st.mu);
      st.ending = false;
      refused = std::exchange(st.refused_ending, 0);
    }
    if (running) st.drops->Dropped(st.DropsLog(), "no link", refused);
    // What was dropped for this link is told before anything is dropped for want of one.
    st.drops->LinkEnded(st.DropsLog());
    {
      HookScope scope(eng_.get());
      if (eng_->OnDisconnected) eng_->OnDisconnected(*eng_, eng_->GetDisconnectReason());
    }
    const auto lived = std::chrono::steady_clock::now() - since_;
    asio::post(eng_->impl_->strand, [e = eng_, lived, slow] {
      // A link that lived long enough is dialled again at once, a short one or a slow
      // consumer's after the delay.
      if (!e->running_.load() || (lived >= e->opts_.RetryDelay && !slow)) return e->impl_->Turn();
      e->impl_->Wait(e->opts_.RetryDelay);
    });
  }

 private:
  const std::shared_ptr<TcpClient> eng_;
  const std::chrono::steady_clock::time_point since_;
};

void TcpClient::Impl::Turn() {
  if (!eng.running_.load()) return eng.LoopEnded();
  Dial();
}

void TcpClient::Impl::Dial() {
  dial_socket = tcp::socket(strand);
  auto self = eng.shared_from_this();
  if (!eng.opts_.ProxyDialAddr.empty()) {
    return AsyncSocks5Dial(dial_socket, resolver, eng.opts_.ProxyDialAddr, eng.opts_.Addr,
                           [self](ostrel::Error err) { self->impl_->OnDialed(err); });
  }
  auto [hp, err] = goutils::dnet::SplitHostPort(eng.opts_.Addr);
  if (err) return OnDialed(ostrel::NewError("dial tcp " + err->Error()));
  resolver.async_resolve(
      hp.first, hp.second, [self](boost::system::error_code ec, tcp::resolver::results_type rs) {
        Impl& im = *self->impl_;
        if (ec) {
          return im.OnDialed(ostrel::NewError("dial tcp: lookup " + self->opts_.Addr + ": " +
                                              goutils::dnet::AsioErrorText(ec)));
        }
        goutils::dnet::AsyncConnectGuarded(
            im.dial_socket, rs, [self](const boost::system::error_code& ec) {
              self->impl_->OnDialed(ec ? ostrel::NewError("dial tcp " + self->opts_.Addr + ": " +
                                                          goutils::dnet::AsioErrorText(ec))
                                       : nullptr);
            });
      });
}

void TcpClient::Impl::OnDialed(const ostrel::Error& err) {
  auto self = eng.shared_from_this();
  if (!err) {
    bool go = false;
    {
      ostrel::MutexLock lock(eng.st_->mu);
      go = eng.running_.load();
      if (go) {
        // A new connection: writes are accepted again, the old reason is forgotten.
        eng.st_->flags.Reset();
        eng.st_->reason = CloseReason::kNone;
      }
    }
    if (go) {
      // A socket the system refused to watch again is closed: its link ends at its first read
      // and is dialled again.
      (void)RegisterForReads(dial_socket);
      auto handler = std::make_shared<Handler>(self, std::chrono::steady_clock::now());
      std::make_shared<Link>(std::move(dial_socket), eng.st_, std::move(handler),
                             static_cast<bool>(eng.OnDataSend))
          ->Start();
      return;
    }
  }
  boost::system::error_code ignored;
  dial_socket.close(ignored);
  // A dial that completes after Close is not reported.
  if (!eng.running_.load()) return eng.LoopEnded();
  PostOffIo(strand, [self, err] {
    if (self->OnConnectFail) {
      HookScope scope(self.get());
      // A hook that throws is dumped; the retry follows all the same.
      (void)goutils::utils::PanicHandler([&] { self->OnConnectFail(*self, err); });
    }
    asio::post(self->impl_->strand, [self] { self->impl_->Wait(self->opts_.RetryDelay); });
  });
}

void TcpClient::Impl::Wait(std::chrono::nanoseconds d) {
  retry.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  retry.async_wait(
      [self = eng.shared_from_this()](boost::system::error_code) { self->impl_->Turn(); });
}

void TcpClient::Impl::Cancel() {
  boost::system::error_code ignored;
  retry.cancel();
  resolver.cancel();
  dial_socket.close(ignored);
}

TcpClient::TcpClient(ClientOptions opts) : opts_(std::move(opts)), impl_(new Impl(*this)) {
  if (opts_.WriteDeadline <= std::chrono::nanoseconds::zero())
    opts_.WriteDeadline = kDefaultWriteDeadline;
  if (opts_.MaxPending <= 0) opts_.MaxPending = kDefaultMaxPending;
  if (!opts_.Log) opts_.Log = std::make_shared<NoopLogger>();
  st_ = std::make_shared<LinkState>(ClientBlockPool(), opts_.MaxPending, opts_.WriteDeadline);
  st_->drops = std::make_unique<goutils::dnet::PeerDrops>();
  st_->peer = opts_.Addr;
}

TcpClient::~TcpClient() = default;

ostrel::Error TcpClient::CheckStart() {
  ostrel::MutexLock lock(gr_lk_);
  if (gr_running_ || started_) return ostrel::NewError("already started");
  gr_running_ = true;
  started_ = true;
  running_.store(true);
  asio::post(impl_->strand, [self = shared_from_this()] { self->impl_->Turn(); });
  return nullptr;
}

ostrel::Result<std::int64_t> TcpClient::Write(ostrel::ByteView bytes) {
  std::shared_ptr<Link> wake;
  bool linked = false;
  bool told_later = false;
  ostrel::Error cut;
  std::int64_t total = 0;
  {
    ostrel::MutexLock lock(st_->mu);
    linked = running_.load() && !st_->flags.IsSet(kStateClosing) && st_->link;
    total = st_->pbl + static_cast<std::int64_t>(bytes.size());
    if (!linked && st_->ending) {
      ++st_->refused_ending;
      told_later = true;
    } else if (linked && total <= st_->maxpl) {
      wake = st_->QueueLocked(bytes);
    } else if (linked) {
      (void)st_->ReqDisLocked(CloseReason::kSlowConsumer,
                              ostrel::Sprintf("pending bytes: %d", total));
      // The block is dropped, and told before the link's end can be (it waits for the lock):
      // the block that made the cut begins the drops the cut makes.
      cut = ostrel::NewError(ostrel::Sprintf("slow consumer, pending bytes: %d", total));
      dropped_full_.fetch_add(1);
      st_->drops->Dropped(st_->DropsLog(), cut->Error());
    }
  }
  if (!linked) {
    // Dropped while the link is down or going; after Close nobody publishes any more.
    if (running_.load()) {
      dropped_down_.fetch_add(1);
      if (!told_later) st_->drops->Dropped(st_->DropsLog(), "no link");
    }
    return {-1, ErrClientClosed()};
  }
  // The link is cut and what it queued discarded as it ends.
  if (cut) return {-1, std::move(cut)};
  if (wake) wake->Wake();
  return {static_cast<std::int64_t>(bytes.size()), nullptr};
}

void TcpClient::ReqDis(CloseReason reason) {
  ostrel::MutexLock lock(st_->mu);
  (void)st_->ReqDisLocked(reason);  // the first request wins
}

ostrel::Error TcpClient::Close() {
  {
    ostrel::MutexLock lock(gr_lk_);
    if (!gr_running_) return ErrClientClosed();
    gr_running_ = false;
  }
  {
    // Under the engine lock, so a dial completing now either sees the engine stopped or
    // has entered its link, which this request then shuts.
    ostrel::MutexLock lock(st_->mu);
    running_.store(false);
    (void)st_->ReqDisLocked(CloseReason::kRequestClose);  // false: a close is under way
  }
  asio::post(impl_->strand, [self = shared_from_this()] { self->impl_->Cancel(); });
  if (tl_hook_engine == this) return nullptr;
  ostrel::MutexLock lock(end_mu_);
  end_cv_.wait(lock.Native(), [&] {
    end_mu_.AssertHeld();
    return loop_ended_;
  });
  return nullptr;
}

void TcpClient::LoopEnded() {
  // The queue goes, through the discard hook, off the I/O threads; then Close returns.
  PostOffIo(impl_->strand, [self = shared_from_this()] {
    (void)self->Discard();
    ostrel::MutexLock lock(self->end_mu_);
    self->loop_ended_ = true;
    self->end_cv_.notify_all();
  });
}

std::uint64_t TcpClient::Discard() {
  BlockList blocks;
  std::uint64_t writes = 0;
  {
    ostrel::MutexLock lock(st_->mu);
    writes = st_->ends.Size();
    blocks = st_->TakeAllLocked();
  }
  HookScope scope(this);
  while (!blocks.empty()) {
    Block b = blocks.take_front();
    if (OnDiscardBuf) {
      // A hook that throws is dumped; the next block is handed to it all the same.
      (void)goutils::utils::PanicHandler([&] { OnDiscardBuf(*this, b.Unwritten()); });
    }
    st_->pool.Put(std::move(b));
  }
  return writes;
}

std::string TcpClient::GetDisconnectReason() const {
  ostrel::MutexLock lock(st_->mu);
  return std::string(CloseReasonText(st_->reason));
}

std::int64_t TcpClient::Pending() const {
  ostrel::MutexLock lock(st_->mu);
  return st_->pbl;
}

}  // namespace sp::natstcpclient
