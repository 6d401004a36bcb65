// TcpClt on the network runtime: dial, read chain with callbacks off the I/O threads, the
// redial rule, direct writes; and the first hardware address.
#include "goutils/dnet/tcp_client.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>

#include "goutils/dnet/asio_runtime.h"
#include "goutils/dnet/guarded_connect.h"
#include "goutils/utils/panic_handler.h"
#include "ostrel/format.h"
#include "ostrel/mutex.h"

namespace goutils::dnet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One queued write: its own copy of the bytes, so a writer that stopped waiting leaves
// nothing dangling.
struct TcpClt::WriteReq {
  std::vector<std::uint8_t> bytes;
  ostrel::Mutex mu;
  std::condition_variable cv;
  bool done PEX_GUARDED_BY(mu) = false;
  boost::system::error_code ec PEX_GUARDED_BY(mu);

  void Finish(boost::system::error_code e) {
    {
      ostrel::MutexLock lock(mu);
      ec = e;
      done = true;
    }
    cv.notify_all();
  }
};

struct TcpClt::Impl {
  Impl() : strand(asio::make_strand(IoContext())), resolver(strand), timer(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  tcp::resolver resolver;
  asio::steady_timer timer;
  std::shared_ptr<tcp::socket> socket;  // replaced on the strand; writers keep theirs alive
  // The ordered write queue, on the strand; one write at a time.
  std::deque<std::shared_ptr<WriteReq>> wq;
  bool writing = false;
  std::atomic<std::int64_t> queued{0};
  ostrel::Mutex mu;
  std::condition_variable cv;
  bool running PEX_GUARDED_BY(mu) = false;
};

TcpClt::TcpClt(ostrel::Clock& clock) : clock_(clock), impl_(std::make_unique<Impl>()) {}

TcpClt::~TcpClt() = default;

void TcpClt::Start() {
  std::int32_t expected = 0;
  if (!start_flag_.compare_exchange_strong(expected, 1)) return;
  terminated_ = false;
  {
    ostrel::MutexLock lock(impl_->mu);
    impl_->running = true;
  }
  asio::post(impl_->strand, [self = shared_from_this()] { self->Turn(); });
}

void TcpClt::Stop() {
  if (start_flag_.load() != 1) return;
  terminated_ = true;
  RequestDisconnect("STOP");
  asio::post(impl_->strand, [self = shared_from_this()] { self->impl_->timer.cancel(); });
  ostrel::MutexLock lock(impl_->mu);
  impl_->cv.wait(lock.Native(), [&] {
    impl_->mu.AssertHeld();
    return !impl_->running;
  });
}

void TcpClt::Ended() {
  start_flag_ = 0;
  ostrel::MutexLock lock(impl_->mu);
  impl_->running = false;
  impl_->cv.notify_all();
}

std::string TcpClt::GetRemoteAddr() const {
  ostrel::MutexLock lock(mu_);
  return addr_;
}

bool TcpClt::SetAddress(std::string addr) {
  ostrel::MutexLock lock(mu_);
  if (addr == addr_) return false;
  addr_ = std::move(addr);
  return true;
}

std::string TcpClt::DisReason() const {
  ostrel::MutexLock lock(mu_);
  return dis_reason_;
}

void TcpClt::RequestDisconnect(std::string_view reason) {
  std::int32_t expected = 1;
  if (connected_.compare_exchange_strong(expected, 0)) {
    ostrel::MutexLock lock(mu_);
    dis_reason_ = std::string(reason);
  }
  asio::post(impl_->strand, [self = shared_from_this()] {
    if (auto s = self->impl_->socket) {
      boost::system::error_code ignored;
      s->shutdown(tcp::socket::shutdown_both, ignored);
      s->close(ignored);
    }
  });
}

// Every turn of the loop: the strand decides, callbacks run off the I/O threads.
void TcpClt::Turn() {
  if (terminated_.load()) return Ended();
  std::string addr = GetRemoteAddr();
  if (addr.empty()) return Wait(RetryDelay);
  PostBlockingWork([self = shared_from_this()] {
    if (self->BeforeConnect && !self->BeforeConnect(*self)) {
      return asio::post(self->impl_->strand, [self] { self->Wait(self->RetryDelay); });
    }
    asio::post(self->impl_->strand, [self] { self->Dial(); });
  });
}

void TcpClt::Wait(ostrel::Duration d) {
  // Stop may have cancelled the timer before this wait was set: it must not start then.
  if (terminated_.load()) return Turn();
  impl_->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  impl_->timer.async_wait([self = shared_from_this()](boost::system::error_code) { self->Turn(); });
}

void TcpClt::Dial() {
  auto [hp, err] = SplitHostPort(GetRemoteAddr());
  auto fail = [self = shared_from_this()](ostrel::Error e) {
    PostBlockingWork([self, e] {
      if (self->ConnectedFail) self->ConnectedFail(*self, e);
      asio::post(self->impl_->strand, [self] { self->Wait(self->RetryDelay); });
    });
  };
  if (err) return fail(ostrel::NewError("dial tcp " + err->Error()));
  impl_->resolver.async_resolve(
      hp.first, hp.second,
      [self = shared_from_this(), fail](boost::system::error_code ec,
                                        tcp::resolver::results_type rs) {
        if (ec) return fail(ostrel::NewError("dial tcp: lookup: " + AsioErrorText(ec)));
        auto s = std::make_shared<tcp::socket>(self->impl_->strand);
        AsyncConnectGuarded(*s, rs, [self, s, fail](const boost::system::error_code& ec) {
          if (ec)
            return fail(
                ostrel::NewError("dial tcp " + self->GetRemoteAddr() + ": " + AsioErrorText(ec)));
          if (self->terminated_.load()) {
            boost::system::error_code ignored;
            s->close(ignored);
            return self->Ended();
          }
          self->impl_->socket = s;
          self->connected_ = 1;
          self->connect_ns_ = self->clock_.Now().UnixNano();
          PostBlockingWork([self] {
            if (self->AfterConnected) self->AfterConnected(*self);
            asio::post(self->impl_->strand, [self] { self->ReadNext(); });
          });
        });
      });
}

void TcpClt::ReadNext() {
  auto s = impl_->socket;
  if (!s) return Turn();
  auto buf = std::make_shared<std::vector<std::uint8_t>>(1024);
  bool own = static_cast<bool>(OnMakeRecvBufFunc);
  auto run = [self = shared_from_this(), s, buf](boost::system::error_code ec, std::size_t n) {
    if (ec) return self->Lost(ec == asio::error::eof ? "EOF" : AsioErrorText(ec));
    self->last_recv_ns_ = self->clock_.Now().UnixNano();
    if (self->RecvMonitor) self->RecvMonitor->Delta(static_cast<std::int64_t>(n));
    ostrel::Bytes bytes = ostrel::Bytes::Shared(buf, std::span<const std::uint8_t>(buf->data(), n));
    PostBlockingWork([self, bytes] {
      if (self->AfterRecvBuf) {
        if (!utils::PanicHandler([&] { self->AfterRecvBuf(*self, bytes); })) {
          self->RequestDisconnect("处理接收数据时出现了异常");
        }
      }
      asio::post(self->impl_->strand, [self] { self->ReadNext(); });
    });
  };
  if (own) {
    PostBlockingWork([self = shared_from_this(), s, buf, run] {
      *buf = self->OnMakeRecvBufFunc();
      if (buf->empty()) buf->resize(1024);
      asio::post(self->impl_->strand,
                 [s, buf, run] { s->async_read_some(asio::buffer(*buf), run); });
    });
    return;
  }
  s->async_read_some(asio::buffer(*buf), run);
}

void TcpClt::Lost(std::string reason) {
  RequestDisconnect(reason);
  impl_->socket.reset();
  WriteNext();  // what is still queued fails
  std::int64_t lived = clock_.Now().UnixNano() - connect_ns_.load();
  PostBlockingWork([self = shared_from_this(), lived] {
    if (self->AfterDisconnected) self->AfterDisconnected(*self);
    asio::post(self->impl_->strand, [self, lived] {
      // A link that lived long enough is dialled again at once; a short one waits.
      if (self->terminated_.load() || lived >= self->RetryDelay.count()) return self->Turn();
      self->Wait(self->RetryDelay);
    });
  });
}

namespace {

ostrel::Error ErrNotConnected() {
  return ostrel::NewError("connection is not connected");
}

}  // namespace

ostrel::Result<std::shared_ptr<TcpClt::WriteReq>> TcpClt::Queue(ostrel::ByteView bytes) {
  const auto n = static_cast<std::int64_t>(bytes.size());
  if (impl_->queued.fetch_add(n) + n > MaxWriteQueue) {
    impl_->queued.fetch_sub(n);
    ostrel::Error err = ostrel::NewError("write queue is full");
    RequestDisconnect(err->Error());
    return {nullptr, err};
  }
  auto req = std::make_shared<WriteReq>();
  req->bytes.assign(bytes.data(), bytes.data() + bytes.size());
  asio::post(impl_->strand, [self = shared_from_this(), req] {
    self->impl_->wq.push_back(req);
    self->WriteNext();
  });
  return {req, nullptr};
}

void TcpClt::WriteNext() {
  Impl& im = *impl_;
  if (im.writing) return;
  auto s = im.socket;
  if (!s || connected_.load() != 1) {
    // A lost connection takes its queued writes with it.
    while (!im.wq.empty()) {
      im.queued.fetch_sub(static_cast<std::int64_t>(im.wq.front()->bytes.size()));
      im.wq.front()->Finish(asio::error::not_connected);
      im.wq.pop_front();
    }
    return;
  }
  if (im.wq.empty()) return;
  std::shared_ptr<WriteReq> req = std::move(im.wq.front());
  im.wq.pop_front();
  im.writing = true;
  // The socket lives on the strand, so the completion runs there too.
  auto done = [self = shared_from_this(), s, req](boost::system::error_code ec, std::size_t) {
    Impl& im = *self->impl_;
    im.writing = false;
    im.queued.fetch_sub(static_cast<std::int64_t>(req->bytes.size()));
    if (ec) {
      self->RequestDisconnect(AsioErrorText(ec));
    } else if (self->SendMonitor) {
      self->SendMonitor->Delta(static_cast<std::int64_t>(req->bytes.size()));
    }
    req->Finish(ec);
    self->WriteNext();
  };
  asio::async_write(*s, asio::buffer(req->bytes), std::move(done));
}

ostrel::Result<std::int64_t> TcpClt::Write(ostrel::ByteView bytes) {
  const auto n = static_cast<std::int64_t>(bytes.size());
  if (!Connected()) return {-1, ErrNotConnected()};
  auto queued = Queue(bytes);
  if (queued.err) return {0, queued.err};
  const std::shared_ptr<WriteReq> req = std::move(queued.value);
  // An I/O thread never waits on a socket: its write goes on in the background.
  if (IoContext().get_executor().running_in_this_thread()) return {n, nullptr};
  boost::system::error_code ec;
  {
    ostrel::MutexLock lock(req->mu);
    const bool done = req->cv.wait_for(
        lock.Native(), std::chrono::duration_cast<std::chrono::nanoseconds>(WriteTimeout), [&] {
          req->mu.AssertHeld();
          return req->done;
        });
    if (!done) {
      lock.Unlock();
      RequestDisconnect("i/o timeout");
      return {0, ostrel::NewError("i/o timeout")};
    }
    ec = req->ec;
  }
  if (ec == asio::error::not_connected) return {-1, ErrNotConnected()};
  if (ec) return {0, ostrel::NewError(AsioErrorText(ec))};
  return {n, nullptr};
}

ostrel::Error TcpClt::PostWrite(ostrel::ByteView bytes) {
  if (!Connected()) return ErrNotConnected();
  return Queue(bytes).err;
}

bool TcpClt::CheckRecvTimeOut(ostrel::Duration d) const {
  if (!Connected()) return false;
  std::int64_t now = clock_.Now().UnixNano();
  if (now - connect_ns_.load() < d.count()) return false;
  return now - last_recv_ns_.load() > d.count();
}

ostrel::Result<std::vector<std::uint8_t>> GetFirstMacEx() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return {{}, ostrel::NewError("route ip+net: " + std::string(std::strerror(errno)))};
  std::map<unsigned, std::vector<std::uint8_t>> by_index;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen < 6) continue;
    if (ll->sll_addr[0] == 0 && ll->sll_addr[1] == 0 && ll->sll_addr[2] == 0) continue;
    unsigned index = ::if_nametoindex(a->ifa_name);
    by_index.emplace(index, std::vector<std::uint8_t>(ll->sll_addr, ll->sll_addr + ll->sll_halen));
  }
  ::freeifaddrs(list);
  if (by_index.empty()) return {{}, nullptr};
  return {by_index.begin()->second, nullptr};
}

std::string GetFirstMacAsStringEx() {
  auto [mac, err] = GetFirstMacEx();
  if (err) return {};
  std::string out;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) out += ':';
    out += ostrel::Sprintf("%02x", static_cast<int>(mac[i]));
  }
  return out;
}

}  // namespace goutils::dnet
