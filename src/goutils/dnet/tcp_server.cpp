// TcpServer on the network runtime: the accept loop with its listen retry, admission and
// eviction, the receive chain (one read at a time, its callback off the I/O threads), the
// write chain that drains each connection's block queue, closing and the idle check.
#include "goutils/dnet/tcp_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <list>

#include "goutils/dnet/accept_backoff.h"
#include "goutils/dnet/asio_runtime.h"
#include "goutils/dnet/send_budget.h"
#include "goutils/utils/default_time_wheel.h"
#include "goutils/utils/files.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/mem_block.h"
#include "goutils/utils/object_dna.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/timefmt.h"
#include "ostrel/format.h"
#include "ostrel/timeutil.h"

namespace goutils::dnet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Blocks gathered into one socket write.
constexpr std::size_t kWriteGather = 64;

// Why a peer is cut that the send budget let go or refused.
constexpr const char* kSlowConsumer = "SlowConsumer: the peer send budget is full";

std::int64_t Nanos(const ostrel::Time& t) {
  return t.UnixNano();
}

ostrel::Time FromNanos(std::int64_t ns) {
  return ns == 0 ? ostrel::Time() : ostrel::Time::UnixNano(ns);
}

std::string ReadErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return "use of closed network connection";
  }
  return AsioErrorText(ec);
}

}  // namespace

struct TcpServerClientConnection::Impl {
  explicit Impl(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;  // on its own strand
  std::unique_ptr<utils::MemBlockSyncList> queue;
  // Direct sends waiting for the socket, in order; run by the write chain before queued
  // blocks. Each holds its own copy, so a sender that stopped waiting leaves nothing dangling.
  struct Direct {
    std::vector<std::uint8_t> bytes;
    ostrel::Mutex mu;
    std::condition_variable cv;
    boost::system::error_code ec PEX_GUARDED_BY(mu);
    bool done PEX_GUARDED_BY(mu) = false;
  };
  std::list<std::shared_ptr<Direct>> direct;  // a list: an empty one allocates nothing
  // The connection's place among its address's connections, given back by the close sequence.
  ShareLease conn_share;
  // What its queue and the write in flight hold, from the process's send budget; set at accept.
  std::unique_ptr<SendHold> send_hold;
  bool writing = false;
  std::atomic<bool> kick_posted{false};
  // On the strand, when the socket has bytes (or an error) for the waiting read.
  static void ReadReady(TcpServerClientConnection& c, boost::system::error_code ec);
};

struct TcpServer::Impl {
  Impl() : strand(asio::make_strand(IoContext())), acceptor(strand), retry(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::shared_ptr<utils::MemBlockPool> pool = utils::NewMemBlockPool(1024);
  // The accept loop runs while `running`; Stop waits for it to clear.
  ostrel::Mutex mu;
  std::condition_variable cv;
  bool running PEX_GUARDED_BY(mu) = false;
  // On the strand: an accept is pending; the back-off after failed accepts.
  bool accepting = false;
  AcceptBackoff backoff;
  // Raised by each Start, so a wait of an earlier loop that fired late does nothing.
  std::atomic<std::uint64_t> loop_gen{0};
};

// --- connection ---

TcpServerClientConnection::TcpServerClientConnection(std::shared_ptr<TcpServer> owner,
                                                     std::unique_ptr<Impl> impl)
    : handle_(utils::NewObjectDNA()), owner_(owner), impl_(std::move(impl)) {
  boost::system::error_code ec;
  remote_addr_ = EndpointText(impl_->socket.remote_endpoint(ec));
  SendMonitor = std::make_shared<utils::MonitorSpeedSizeRec>();
  RecvMonitor = std::make_shared<utils::MonitorSpeedSizeRec>();
  impl_->queue = utils::NewMemBlockSyncListEx(owner->impl_->pool);
  impl_->queue->ConfigMaxSize(owner->GetMaxSendingQueueSize());
}

TcpServerClientConnection::~TcpServerClientConnection() = default;

ostrel::Time TcpServerClientConnection::GetConnectedTime() const {
  return FromNanos(connect_ns_.load());
}

std::string TcpServerClientConnection::GetDisReason() const {
  ostrel::MutexLock lock(mu_);
  return dis_reason_;
}

ostrel::Time TcpServerClientConnection::GetLastActivityT() const {
  std::int64_t latest = std::max({connect_ns_.load(), last_recv_ns_.load(), last_send_ns_.load()});
  return FromNanos(latest);
}

ostrel::Duration TcpServerClientConnection::GetTimeOut() const {
  auto owner = owner_.lock();
  ostrel::Time now = owner ? owner->GetClock().Now() : ostrel::Time::Now();
  return now.Sub(GetLastActivityT());
}

void TcpServerClientConnection::RequestDisconnect(std::string_view reason) {
  std::int32_t expected = 0;
  if (close_flag_.compare_exchange_strong(expected, 1)) {
    ostrel::MutexLock lock(mu_);
    dis_reason_ = std::string(reason);
  }
  asio::post(impl_->socket.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
    self->impl_->socket.close(ignored);
  });
}

ostrel::Value TcpServerClientConnection::GetTag() const {
  ostrel::MutexLock lock(mu_);
  return tag_;
}

void TcpServerClientConnection::SetTag(ostrel::Value tag) {
  ostrel::MutexLock lock(mu_);
  tag_ = std::move(tag);
}

std::string TcpServerClientConnection::GetLastWarning() const {
  ostrel::MutexLock lock(mu_);
  return last_warning_;
}

void TcpServerClientConnection::SetLastWarning(std::string text) {
  ostrel::MutexLock lock(mu_);
  last_warning_ = std::move(text);
}

ostrel::Error TcpServerClientConnection::Send(ostrel::ByteView bytes) {
  auto owner = owner_.lock();
  if (owner && owner->UseQueueSend) return PostSendBuffer(bytes);
  return DirectlySendBuffer(bytes).err;
}

ostrel::Result<std::int64_t> TcpServerClientConnection::DirectlySendBuffer(ostrel::ByteView bytes) {
  if (close_flag_.load() == 1) return {0, ostrel::NewError("连接已经关闭")};
  auto owner = owner_.lock();
  if (owner) owner->send_cnt0_++;
  auto d = std::make_shared<Impl::Direct>();
  d->bytes.assign(bytes.data(), bytes.data() + bytes.size());
  asio::post(impl_->socket.get_executor(), [self = shared_from_this(), d] {
    self->impl_->direct.push_back(d);
    self->StartWrites();
  });
  boost::system::error_code ec;
  // An I/O thread never waits on a socket: its send goes on in the background.
  if (!IoContext().get_executor().running_in_this_thread()) {
    ostrel::MutexLock lock(d->mu);
    const std::chrono::nanoseconds limit = owner ? owner->DirectSendTimeout : ostrel::kSecond;
    if (!d->cv.wait_for(lock.Native(), limit, [&] {
          d->mu.AssertHeld();
          return d->done;
        })) {
      ec = asio::error::timed_out;
    } else {
      ec = d->ec;
    }
  }
  if (owner) owner->send_cnt1_++;
  if (ec) {
    ostrel::Error err =
        ostrel::NewError(ec == asio::error::timed_out ? "i/o timeout" : ReadErrorText(ec));
    RequestDisconnect(
        ostrel::Sprintf("[%s]处理发送数据时出现了异常:%v", remote_addr_, err->Error()));
    return {0, err};
  }
  return {static_cast<std::int64_t>(bytes.size()), nullptr};
}

ostrel::Error TcpServerClientConnection::PostSendBuffer(ostrel::ByteView bytes) {
  SendHold* hold = impl_->send_hold.get();
  const auto size = static_cast<std::int64_t>(bytes.size());
  if (hold != nullptr && !hold->Queued(size)) {
    // Let go for another peer, or refused with no one to let go: cut as a full queue is.
    RequestDisconnect(kSlowConsumer);
    return ostrel::NewError("peer send budget reached");
  }
  auto [n, err] = impl_->queue->Write(bytes);
  if (err) {
    if (hold != nullptr) hold->Taken(size);
    RequestDisconnect(ostrel::Sprintf("[%s]投递发送异常:%s", ostrel::NowString(), err->Error()));
    return err;
  }
  if (!impl_->kick_posted.exchange(true)) {
    asio::post(impl_->socket.get_executor(), [self = shared_from_this()] {
      self->impl_->kick_posted = false;
      self->StartWrites();
    });
  }
  return nullptr;
}

void TcpServerClientConnection::StartWrites() {
  Impl& im = *impl_;
  if (im.writing) return;
  auto owner = owner_.lock();
  ostrel::Clock& clock = owner ? owner->GetClock() : ostrel::SystemClock();
  if (!im.direct.empty()) {
    std::shared_ptr<Impl::Direct> d = std::move(im.direct.front());
    im.direct.pop_front();
    im.writing = true;
    asio::async_write(
        im.socket, asio::buffer(d->bytes),
        [self = shared_from_this(), d, &clock](boost::system::error_code ec, std::size_t n) {
          Impl& im = *self->impl_;
          im.writing = false;
          if (!ec) {
            self->SendMonitor->Delta(static_cast<std::int64_t>(n));
            self->last_send_ns_ = Nanos(clock.Now());
          }
          {
            ostrel::MutexLock lock(d->mu);
            d->ec = ec;
            d->done = true;
          }
          d->cv.notify_all();
          self->StartWrites();
        });
    return;
  }
  if (close_flag_.load() == 1 || im.queue->Size() == 0) return;
  auto blocks = std::make_shared<std::vector<utils::MemBlockPtr>>();
  std::vector<asio::const_buffer> bufs;
  while (blocks->size() < kWriteGather) {
    utils::MemBlockPtr b = im.queue->PopMemBlock();
    if (!b) break;
    bufs.push_back(asio::buffer(b->GetBytes().data(), b->GetBytes().size()));
    blocks->push_back(std::move(b));
  }
  if (blocks->empty()) return;
  im.writing = true;
  asio::async_write(
      im.socket, bufs,
      [self = shared_from_this(), blocks, &clock](boost::system::error_code ec, std::size_t) {
        Impl& im = *self->impl_;
        im.writing = false;
        if (ec) {
          self->RequestDisconnect(
              ostrel::Sprintf("[%s]发送数据异常:%s", ostrel::NowString(), ReadErrorText(ec)));
        } else {
          std::int64_t sent = 0;
          for (auto& b : *blocks)
            sent += static_cast<std::int64_t>(b->GetBytes().size());
          self->SendMonitor->Delta(sent);
          if (im.send_hold) im.send_hold->Taken(sent);
          self->last_send_ns_ = Nanos(clock.Now());
        }
        for (auto& b : *blocks)
          utils::MemBlock::Release2Pool(b);
        self->StartWrites();
      });
}

std::string TcpServerClientConnection::GetCacheInfo() const {
  return impl_->queue ? impl_->queue->CacheInfo() : std::string();
}

std::string TcpServerClientConnection::Status() const {
  std::string head;
  if (dis_ns_.load() != 0) {
    head = ostrel::Sprintf("状态:离线(%s), 连接时长:%s", GetDisReason(),
                           utils::DurationStr(FromNanos(dis_ns_.load()).Sub(GetConnectedTime())));
  } else {
    auto owner = owner_.lock();
    ostrel::Time now = owner ? owner->GetClock().Now() : ostrel::Time::Now();
    head =
        ostrel::Sprintf("状态:在线, 连接时长:%s", utils::DurationStr(now.Sub(GetConnectedTime())));
  }
  return head +
         ostrel::Sprintf(
             ",sendbytes:%s, recvbytes:%s",
             utils::HumanFilesizeU(static_cast<std::uint64_t>(SendMonitor->CurrSize.load())),
             utils::HumanFilesizeU(static_cast<std::uint64_t>(RecvMonitor->CurrSize.load())));
}

void TcpServerClientConnection::ReadNext() {
  // Wait for bytes before taking a buffer: an idle connection holds none.
  impl_->socket.async_wait(
      tcp::socket::wait_read,
      [self = shared_from_this()](boost::system::error_code ec) { Impl::ReadReady(*self, ec); });
}

void TcpServerClientConnection::Impl::ReadReady(TcpServerClientConnection& c,
                                                boost::system::error_code ec) {
  auto owner = c.owner_.lock();
  std::size_t n = 0;
  std::shared_ptr<std::vector<std::uint8_t>> buf;
  if (!ec && owner) {
    const std::size_t size = owner->BlockRecvSize == 0 ? 1024 : owner->BlockRecvSize;
    // A fresh buffer per read: the callback may keep the bytes.
    buf = std::make_shared<std::vector<std::uint8_t>>(size);
    if (!c.impl_->socket.non_blocking()) c.impl_->socket.non_blocking(true, ec);
    if (!ec) n = c.impl_->socket.read_some(asio::buffer(*buf), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return c.ReadNext();
  }
  if (ec || !owner) {
    c.RequestDisconnect(
        ostrel::Sprintf("%s 处理接受请求时出现了异常: %v", c.remote_addr_, ReadErrorText(ec)));
    return PostBlockingWork([self = c.shared_from_this()] { self->FinishClose(); });
  }
  if (owner->MonitorFlag > 0) c.RecvMonitor->Delta(static_cast<std::int64_t>(n));
  c.last_recv_ns_ = Nanos(owner->GetClock().Now());
  ostrel::Bytes bytes = ostrel::Bytes::Shared(buf, std::span<const std::uint8_t>(buf->data(), n));
  PostBlockingWork([self = c.shared_from_this(), owner, bytes] {
    bool ok = true;
    if (owner->OnRecvBufEvent) {
      ok = utils::PanicHandler([&] { owner->OnRecvBufEvent(*self, bytes); });
    }
    if (!ok) {
      // A failing callback ends this connection, not the server.
      self->RequestDisconnect(ostrel::Sprintf("%s 处理接收数据时出现了异常", self->remote_addr_));
      return self->FinishClose();
    }
    asio::post(self->impl_->socket.get_executor(), [self] { self->ReadNext(); });
  });
}

void TcpServerClientConnection::FinishClose() {
  auto owner = owner_.lock();
  if (!owner) return;
  owner->RemoveOnline(*this);
  impl_->conn_share.Release();
  // What was queued for the peer and never taken is lost with the link: counted and logged.
  if (SendHold* hold = impl_->send_hold.get()) {
    if (const std::int64_t left = hold->Held(); left > 0) {
      owner->send_dropped_ += left;
      utils::GlobalLogger().WarnTypef(owner->LogTypeStr,
                                      "tcp server [%s]: %d bytes queued for %s dropped as its "
                                      "link ended (%s)",
                                      owner->Id(), left, remote_addr_, GetDisReason());
    }
    if (hold->LetGo()) owner->let_go_++;
    hold->Release();
  }
  dis_ns_ = Nanos(owner->GetClock().Now());
  if (OnDisEvent) OnDisEvent(*this);
  if (owner->OnDisEvent) owner->OnDisEvent(*this);
  if (owner->MonitorFlag > 0) {
    utils::DefaultMonitorCenter().RemoveMonitorRec(
        ostrel::Sprintf("%s_%d_recv", owner->Id(), handle_));
    utils::DefaultMonitorCenter().RemoveMonitorRec(
        ostrel::Sprintf("%s_%d_send", owner->Id(), handle_));
  }
  SetTag({});
  impl_->queue->Reset();
}

// --- server ---

TcpServer::TcpServer(std::string id, ostrel::Clock& clock)
    : id_(std::move(id)),
      clock_(clock),
      dna_(utils::NewObjectDNA()),
      impl_(std::make_unique<Impl>()),
      admission_("tcp server [" + id_ + "]", ConnAdmission::Reserve::kPeers, "max-conn-per-addr") {}

TcpServer::~TcpServer() = default;

std::shared_ptr<TcpServer> NewTcpServerEx(std::string id, ostrel::Clock& clock) {
  return std::make_shared<TcpServer>(std::move(id), clock);
}

void TcpServer::Start() {
  std::int32_t expected = 0;
  if (!start_flag_.compare_exchange_strong(expected, 1)) return;
  terminated_ = false;
  impl_->loop_gen++;
  if (timeout_sec_kick_.load() > 0) RestartKickTask();
  {
    ostrel::MutexLock lock(impl_->mu);
    impl_->running = true;
  }
  asio::post(impl_->strand, [self = shared_from_this()] { self->Listen(); });
}

void TcpServer::StartSync() {
  Start();
  ostrel::MutexLock lock(impl_->mu);
  impl_->cv.wait(lock.Native(), [&] {
    impl_->mu.AssertHeld();
    return !impl_->running;
  });
}

void TcpServer::Listen() {
  Impl& im = *impl_;
  if (terminated_.load()) return AcceptEnded();
  auto [ep, err] = ResolveListenAddr("tcp", GetAddr());
  boost::system::error_code ec;
  if (!err) {
    im.acceptor.open(ep.protocol(), ec);
    if (!ec) im.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) im.acceptor.bind(ep, ec);
    if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      err = ostrel::NewError("listen tcp " + GetAddr() + ": " + AsioErrorText(ec));
      boost::system::error_code ignored;
      im.acceptor.close(ignored);
    }
  }
  if (err) {
    if (OnErr) OnErr(*this, err);
    return After(std::chrono::seconds(1), [](TcpServer& self) { self.Listen(); });
  }
  listen_port_ = im.acceptor.local_endpoint(ec).port();
  if (OnListenSucc) OnListenSucc(*this);
  Accept();
}

void TcpServer::After(std::chrono::milliseconds wait, void (*next)(TcpServer&)) {
  Impl& im = *impl_;
  im.retry.expires_after(wait);
  im.retry.async_wait(
      [self = shared_from_this(), next, gen = im.loop_gen.load()](boost::system::error_code ec) {
        // Cancelled by Stop, which ends the loop itself.
        if (ec == asio::error::operation_aborted || gen != self->impl_->loop_gen.load()) return;
        if (self->terminated_.load()) return self->AcceptEnded();
        next(*self);
      });
}

void TcpServer::Accept() {
  impl_->accepting = true;
  impl_->acceptor.async_accept(
      asio::make_strand(IoContext()),
      [self = shared_from_this()](boost::system::error_code ec, tcp::socket s) {
        Impl& im = *self->impl_;
        im.accepting = false;
        if (ec) {
          if (self->terminated_.load()) return self->AcceptEnded();
          // Out of descriptors or memory, the loop waits and tries again, reporting at most one
          // failure a second; a listener that failed otherwise is opened again after the wait.
          const AcceptBackoff::Step step = im.backoff.Failed(AcceptBackoff::Clock::now());
          if (step.report && self->OnErr) {
            self->OnErr(*self, ostrel::NewError(AcceptBackoff::ReportText(
                                   "accept tcp: " + AsioErrorText(ec), step.suppressed)));
          }
          if (IsResourceShortage(ec)) {
            return self->After(step.wait, [](TcpServer& me) { me.Accept(); });
          }
          boost::system::error_code ignored;
          im.acceptor.close(ignored);
          self->listen_port_ = 0;
          return self->After(step.wait, [](TcpServer& me) { me.Listen(); });
        }
        im.backoff.Succeeded();
        // A peer past its share or the reserve is closed before it can evict anyone.
        ShareLease share;
        boost::system::error_code rec;
        const std::string remote = EndpointText(s.remote_endpoint(rec));
        if (!self->admission_.Admit(s.native_handle(), remote, share)) {
          boost::system::error_code ignored;
          s.close(ignored);
          if (self->terminated_.load()) return self->AcceptEnded();
          return self->Accept();
        }
        self->EvictOldest();
        if (self->terminated_.load()) {
          boost::system::error_code ignored;
          s.close(ignored);
          return self->AcceptEnded();
        }
        // Peers that vanish without a word are found by the kernel's keep-alive probes.
        s.set_option(asio::socket_base::keep_alive(true), ec);
        auto impl = std::make_unique<TcpServerClientConnection::Impl>(std::move(s));
        impl->conn_share = std::move(share);
        auto conn = TcpConnRef(new TcpServerClientConnection(self, std::move(impl)));
        // Under pressure a connection of an address above its floor is closed for a lighter one.
        // It streams from its accept: a device may report once a minute, so a quiet one is
        // not cut within its floor either.
        conn->impl_->conn_share.OnYield(
            [weak = std::weak_ptr<TcpServerClientConnection>(conn)] {
              if (auto c = weak.lock()) c->RequestDisconnect("资源紧张, 为占用较少的地址让出连接");
            },
            ShareHolder::kStreaming);
        // Past the process's send budget a peer that takes nothing is let go for one that does.
        conn->impl_->send_hold = std::make_unique<SendHold>(
            PeerSendBudget(), ostrel::Sprintf("tcp server [%s] client %s", self->id_, remote),
            [weak = std::weak_ptr<TcpServerClientConnection>(conn)] {
              if (auto c = weak.lock()) c->RequestDisconnect(kSlowConsumer);
            });
        conn->connect_ns_ = Nanos(self->clock_.Now());
        self->Admit(conn);
        self->Accept();
      });
}

void TcpServer::AcceptEnded() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  listen_port_ = 0;
  ostrel::MutexLock lock(impl_->mu);
  impl_->running = false;
  impl_->cv.notify_all();
}

void TcpServer::Admit(TcpConnRef conn) {
  auto [prev, found] = online_.LoadOrStore(conn->GetHandle(), conn);
  if (!found) {
    online_count_++;
  } else {
    utils::GlobalLogger().WarnTypef(LogTypeStr, "连接(%d:%s)进入, handle重复!, 当前在线数:%d",
                                    conn->GetHandle(), conn->GetRemoteAddr(), online_count_.load());
  }
  if (MonitorFlag > 0) {
    utils::DefaultMonitorCenter().AddMonitorRec(
        ostrel::Sprintf("%s_%d_recv", id_, conn->GetHandle()), conn->RecvMonitor);
    utils::DefaultMonitorCenter().AddMonitorRec(
        ostrel::Sprintf("%s_%d_send", id_, conn->GetHandle()), conn->SendMonitor);
  }
  // The callback may block: it runs off the I/O threads, and reading starts after it.
  PostBlockingWork([self = shared_from_this(), conn] {
    if (self->OnConnEvent) self->OnConnEvent(*conn);
    asio::post(conn->impl_->socket.get_executor(), [conn] { conn->ReadNext(); });
  });
}

void TcpServer::EvictOldest() {
  if (max_online_.load() == 0 || online_count_.load() < max_online_.load()) return;
  auto list = online_.ListSorted([](const TcpConnRef& a, const TcpConnRef& b) {
    return a->connect_ns_.load() < b->connect_ns_.load();
  });
  std::size_t n = list.size();
  for (const auto& c : list) {
    if (n < max_online_.load()) break;
    c->RequestDisconnect("新的连接进入, 请求断开先接入的连接");
    --n;
  }
}

void TcpServer::RemoveOnline(TcpServerClientConnection& conn) {
  if (online_.RemoveEx(conn.GetHandle())) {
    online_count_--;
  } else {
    utils::GlobalLogger().WarnTypef(LogTypeStr, "连接(%d:%s)断开, 当前在线:%d, Onlines不包含Handle",
                                    conn.GetHandle(), conn.GetRemoteAddr(), online_count_.load());
  }
}

void TcpServer::Stop() {
  std::int32_t expected = 1;
  if (!start_flag_.compare_exchange_strong(expected, 0)) return;
  check_dna_++;
  terminated_ = true;
  asio::post(impl_->strand, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->impl_->retry.cancel();
    self->impl_->acceptor.close(ignored);
    // A pending accept ends the loop when it fails; else the loop ends here.
    if (!self->impl_->accepting) self->AcceptEnded();
  });
  DisconnectAll();
  {
    ostrel::MutexLock lock(impl_->mu);
    impl_->cv.wait(lock.Native(), [&] {
      impl_->mu.AssertHeld();
      return !impl_->running;
    });
  }
  DisconnectAll();
}

bool TcpServer::SetAddress(std::string addr) {
  {
    ostrel::MutexLock lock(addr_mu_);
    if (addr == addr_) return false;
    addr_ = std::move(addr);
  }
  if (GetActive()) {
    Stop();
    Start();
  }
  return true;
}

std::string TcpServer::GetAddr() const {
  ostrel::MutexLock lock(addr_mu_);
  return addr_;
}

bool TcpServer::SetMaxOnline(std::uint32_t n) {
  return max_online_.exchange(n) != n;
}

bool TcpServer::ConfigKickTimeOut(std::int64_t seconds) {
  if (timeout_sec_kick_.exchange(seconds) == seconds) return false;
  if (seconds <= 0 || check_interval_s_.load() != 0) return true;
  check_interval_s_ = static_cast<std::int64_t>(static_cast<double>(seconds) * 0.5);
  if (GetActive()) RestartKickTask();
  return true;
}

bool TcpServer::ConfigCheckTimeoutInterval(std::int64_t seconds) {
  if (check_interval_s_.load() == seconds) return false;
  check_dna_++;
  check_interval_s_ = seconds;
  if (GetActive()) RestartKickTask();
  return true;
}

ostrel::Duration TcpServer::GetActiveTimeOutInterval() const {
  return timeout_sec_kick_.load() * ostrel::kSecond;
}

void TcpServer::RestartKickTask() {
  std::int64_t period = check_interval_s_.load();
  if (period < 1) return;
  std::int64_t generation = check_dna_.load();
  std::weak_ptr<TcpServer> weak = weak_from_this();
  // False only when the wheel is stopped (the process is ending): no check is needed then.
  (void)utils::AddTaskFxiedInterval(ostrel::Value(ostrel::Sprintf("tcpsvr_%d", dna_)),
                                    period * ostrel::kSecond, [weak, generation] {
                                      auto self = weak.lock();
                                      if (!self || self->check_dna_.load() != generation)
                                        return false;
                                      if (self->timeout_sec_kick_.load() > 0)
                                        self->CheckIdleConnections();
                                      return true;
                                    });
}

void TcpServer::CheckIdleConnections() {
  std::int64_t limit = timeout_sec_kick_.load();
  if (limit <= 0) return;
  online_.Range([&](const std::uint32_t&, const TcpConnRef& c) {
    std::int64_t idle = clock_.Now().Sub(c->GetLastActivityT()) / ostrel::kSecond;
    if (idle > limit) {
      c->RequestDisconnect(
          ostrel::Sprintf("%s 超时%d秒，未进行数据交互,请求断开连接", c->GetRemoteAddr(), idle));
    }
    return true;
  });
}

std::string TcpServer::GetSendStatus() const {
  std::int32_t done = send_cnt1_.load(), begun = send_cnt0_.load();
  return ostrel::Sprintf("%d/%d r:%d", done, begun, begun - done);
}

TcpConnRef TcpServer::FindConnByHandle(std::uint32_t handle) const {
  return online_.Load(handle).first;
}

bool TcpServer::RequestDisByHandle(std::uint32_t handle, std::string_view reason) {
  auto c = FindConnByHandle(handle);
  if (!c) return false;
  c->RequestDisconnect(reason);
  return true;
}

int TcpServer::RangeOnlineList(const std::function<bool(TcpServerClientConnection&)>& fn) const {
  auto list = online_.ListSorted(
      [](const TcpConnRef& a, const TcpConnRef& b) { return a->GetHandle() < b->GetHandle(); });
  int n = 0;
  for (const auto& c : list) {
    if (!fn(*c)) break;
    ++n;
  }
  return n;
}

void TcpServer::DisconnectAll() {
  online_.Range([](const std::uint32_t&, const TcpConnRef& c) {
    c->RequestDisconnect("主动请求断线(DisconnectAll)");
    return true;
  });
}

int TcpServer::Send2All(ostrel::ByteView bytes) {
  int failed = 0;
  // A panic is recorded by the handler; the connections counted so far are the answer.
  (void)utils::PanicHandler([&] {
    online_.Range([&](const std::uint32_t&, const TcpConnRef& c) {
      if (c->Send(bytes)) ++failed;
      return true;
    });
  });
  return failed;
}

}  // namespace goutils::dnet
