// GoHttpServ: listening, the accept loop on the network runtime, and closing.
#include "goutils/gohttp/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <unordered_map>

#include "goutils/dnet/asio_runtime.h"
#include "goutils/dnet/memory_budget.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/server_internal.h"
#include "goutils/utils/logger.h"
#include "ostrel/gotask/task_pool.h"

namespace goutils::gohttp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const ostrel::Error& ErrServerClosed() {
  static const ostrel::Error err = ostrel::NewError("http: Server closed");
  return err;
}

ostrel::Executor& HandlerExecutor() {
  static ostrel::gotask::TaskPool* pool = [] {
    ostrel::gotask::TaskPoolOptions options;
    // Quick handlers run in batches on two threads; a request gets a thread of its own when
    // handlers wait on their clients (they say so), or when the pool has made no progress for
    // 20 ms (handlers waiting on a database, a lock, another server), up to 1024. An I/O
    // thread never waits for room.
    options.grow_after_stall = std::chrono::milliseconds(20);
    options.post_timeout = ostrel::Duration::zero();
    auto* p = new ostrel::gotask::TaskPool(256, options);
    p->SetWorkMin(1);
    p->SetWorkMax(1024);
    p->RunMinWorkers();
    return p;
  }();
  return *pool;
}

namespace {

// The handler tables of the process: a few executors, and a table lives as long as it.
struct LaneTables {
  ostrel::Mutex mu;
  std::unordered_map<const ostrel::Executor*, std::shared_ptr<dnet::AddressShares>> tables
      PEX_GUARDED_BY(mu);
};

LaneTables& Lanes() {
  static auto* lanes = new LaneTables();
  return *lanes;
}

}  // namespace

const std::shared_ptr<dnet::AddressShares>& HandlerShares(const ostrel::Executor* lane) {
  LaneTables& lanes = Lanes();
  ostrel::MutexLock lock(lanes.mu);
  auto& table = lanes.tables[lane];
  if (!table) {
    table = std::make_shared<dnet::AddressShares>(
        lane == &HandlerExecutor() ? "http handlers" : "http handlers of a lane",
        "an eighth of the handler threads per address; not a setting");
  }
  return table;
}

HandlersHeld HeldHandlers() {
  LaneTables& lanes = Lanes();
  ostrel::MutexLock lock(lanes.mu);
  HandlersHeld out;
  for (const auto& [lane, table] : lanes.tables) {
    out.held += table->Total();
    out.entries += table->Addresses();
  }
  return out;
}

dnet::Room HandlerRoom(const ostrel::Executor* lane, std::int64_t total, std::int64_t held) {
  // Measured on the shared pool only: a lane or a test's pool is bounded by its own queue.
  if (lane != &HandlerExecutor()) return dnet::Room::kPlenty;
  const std::int64_t threads = static_cast<const ostrel::gotask::TaskPool*>(lane)->WorkMax();
  // Short would change nothing: an address's share of handlers is its floor and its ceiling.
  if (total < threads * 5 / 16) return dnet::Room::kPlenty;
  // The next sixteenth is kept for addresses that hold none: while many addresses cut each
  // other's handlers, every one that could yield may be on its way out, and a new client would
  // find none.
  return held == 0 && total < threads * 6 / 16 ? dnet::Room::kPlenty : dnet::Room::kNone;
}

bool ServerShared::Add(ServerConn* key, std::weak_ptr<ServerConn> conn) {
  ostrel::MutexLock lock(mu_);
  if (closed_) return false;
  conns_.emplace(key, std::move(conn));
  return true;
}

void ServerShared::Remove(ServerConn* key) {
  ostrel::MutexLock lock(mu_);
  conns_.erase(key);
}

void ServerShared::CloseAll() {
  std::unordered_map<ServerConn*, std::weak_ptr<ServerConn>> conns;
  {
    ostrel::MutexLock lock(mu_);
    closed_ = true;
    conns.swap(conns_);
  }
  for (auto& [key, weak] : conns) {
    if (auto c = weak.lock()) c->Shutdown();
  }
}

std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  return previous.count() == 0 ? milliseconds(5) : std::min(previous * 2, milliseconds(1000));
}

namespace {

// A connection refused at accept is told so, if its socket takes the reply at once. What its
// request sent so far is dropped first: closing with unread bytes would reset the connection
// and could destroy the reply before the client read it.
void RefuseBusy(tcp::socket& s) {
  static constexpr std::string_view kReply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n";
  (void)!::send(s.native_handle(), kReply.data(), kReply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  char drop[4096];
  for (int i = 0; i < 16 && ::recv(s.native_handle(), drop, sizeof drop, MSG_DONTWAIT) > 0; ++i) {
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

// A reply that the client does not read waits in its handler, not in the kernel: the socket
// takes at most kMaxUnsent bytes the peer has not been sent yet (what its window lets through
// goes on). A send buffer grows to megabytes on its own, and copying them for hundreds of
// clients that read nothing took the I/O threads for seconds.
void LimitUnsent(tcp::socket& s) {
  constexpr int kMaxUnsent = 128 * 1024;
  (void)::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kMaxUnsent,
                     sizeof kMaxUnsent);
}

}  // namespace

struct GoHttpServ::Impl : std::enable_shared_from_this<GoHttpServ::Impl> {
  explicit Impl(const std::string& addr)
      : acceptor(asio::make_strand(dnet::IoContext())),
        retry(acceptor.get_executor()),
        shared(std::make_shared<ServerShared>(addr)) {}

  void Accept() {
    acceptor.async_accept(asio::make_strand(dnet::IoContext()),
                          [self = shared_from_this()](boost::system::error_code ec, tcp::socket s) {
                            if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) {
                              return self->Done();
                            }
                            if (ec) return self->AcceptLater(ec);
                            self->delay = {};
                            boost::system::error_code rec;
                            std::string remote = dnet::EndpointText(s.remote_endpoint(rec));
                            dnet::ShareLease share;
                            if (self->shared->admission.Admit(s.native_handle(), remote, share)) {
                              LimitUnsent(s);
                              StartHttpConn(std::move(s), std::move(remote), std::move(share),
                                            self->shared);
                            } else {
                              RefuseBusy(s);
                            }
                            self->Accept();
                          });
  }

  // Out of descriptors and the like: the connection that failed stays in the backlog, so
  // accepting again at once would spin an I/O thread. Wait, and say so.
  void AcceptLater(const boost::system::error_code& ec) {
    delay = NextAcceptDelay(delay);
    utils::GlobalLogger().Errf("http: Accept error: %s; retrying in %s", dnet::AsioErrorText(ec),
                               delay.count() < 1000 ? std::to_string(delay.count()) + "ms" : "1s");
    retry.expires_after(delay);
    retry.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || !self->acceptor.is_open()) return self->Done();
      self->Accept();
    });
  }

  void Done() {
    ostrel::MutexLock lock(mu);
    serving = false;
    cv.notify_all();
  }

  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::chrono::milliseconds delay{0};
  std::shared_ptr<ServerShared> shared;
  ostrel::Mutex mu;
  std::condition_variable cv;
  bool serving PEX_GUARDED_BY(mu) = false;
  bool closed PEX_GUARDED_BY(mu) = false;
};

GoHttpServ::GoHttpServ(std::string addr)
    : Addr(std::move(addr)), impl_(std::make_shared<Impl>(Addr)) {}

GoHttpServ::~GoHttpServ() {
  Close();
}

ostrel::Error GoHttpServ::ServeHttp(std::string_view network) {
  auto [ep, err] = dnet::ResolveListenAddr(network, Addr);
  if (err) return err;
  Impl& im = *impl_;
  Listener listener;
  {
    // Close waits for this lock, so it never meets a half-opened acceptor.
    ostrel::MutexLock lock(im.mu);
    if (im.closed) return ErrServerClosed();
    boost::system::error_code ec;
    im.acceptor.open(ep.protocol(), ec);
    if (!ec) im.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) im.acceptor.bind(ep, ec);
    if (!ec) im.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint bound;
    if (!ec) bound = im.acceptor.local_endpoint(ec);
    if (ec) {
      boost::system::error_code ignored;
      im.acceptor.close(ignored);
      return ostrel::NewError("listen " + std::string(network) + " " + Addr + ": " +
                              dnet::AsioErrorText(ec));
    }
    listener = Listener{std::string(network), dnet::EndpointText(bound), bound.port()};
    ServerShared& s = *im.shared;
    s.handler = Handler;
    s.handlers = Handlers != nullptr ? Handlers : &HandlerExecutor();
    s.read_timeout = ReadTimeout;
    s.write_timeout = WriteTimeout;
    s.read_idle_timeout = ReadIdleTimeout;
    s.write_idle_timeout = WriteIdleTimeout;
    s.max_header_bytes = MaxHeaderBytes;
    s.max_body_bytes = MaxBodyBytes;
    s.keep_alives = KeepAlivesEnabled;
    s.max_handlers_per_address = MaxHandlersPerAddress;
    s.handler_shares = HandlerShares(s.handlers);
    s.admission.SetMaxPerAddress(MaxConnsPerAddress);
    s.budget = Budget != nullptr ? Budget : &dnet::PeerMemoryBudget();
    im.serving = true;
  }
  if (OnListenSucc) OnListenSucc(listener);
  asio::post(im.acceptor.get_executor(), [self = impl_] { self->Accept(); });
  ostrel::MutexLock lock(im.mu);
  im.cv.wait(lock.Native(), [&] {
    im.mu.AssertHeld();
    return !im.serving;
  });
  return ErrServerClosed();
}

std::uint64_t GoHttpServ::RefusedConns() const {
  return impl_->shared->admission.Refused();
}

std::uint64_t GoHttpServ::YieldedConns() const {
  return impl_->shared->admission.Yielded();
}

std::uint64_t GoHttpServ::RefusedRequests() const {
  ostrel::MutexLock lock(impl_->mu);
  const auto& table = impl_->shared->handler_shares;
  return table ? table->Refused() : 0;
}

std::uint64_t GoHttpServ::CutRequests() const {
  ostrel::MutexLock lock(impl_->mu);
  const auto& table = impl_->shared->handler_shares;
  return table ? table->Yielded() : 0;
}

std::int64_t GoHttpServ::HeldConns() const {
  return impl_->shared->admission.Held();
}

std::size_t GoHttpServ::ConnAddresses() const {
  return impl_->shared->admission.Addresses();
}

void GoHttpServ::Close() {
  Impl& im = *impl_;
  {
    ostrel::MutexLock lock(im.mu);
    im.closed = true;
  }
  asio::post(im.acceptor.get_executor(), [self = impl_] {
    boost::system::error_code ignored;
    bool was_open = self->acceptor.is_open();
    self->acceptor.close(ignored);
    self->retry.cancel();
    if (!was_open) self->Done();
  });
  im.shared->CloseAll();
}

}  // namespace goutils::gohttp
