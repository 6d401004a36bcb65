// Dials with a time-out (directly or through a SOCKS5 proxy) and the per-socket write queue.
#include "sp/ntrip/ntrip_asio.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "goutils/dnet/guarded_connect.h"
#include "goutils/dnet/net_runtime.h"
#include "goutils/dnet/peer_window.h"
#include "ostrel/io.h"

namespace sp::ntrip::detail {

asio::steady_timer::duration ToSteady(ostrel::Duration d) {
  return std::chrono::duration_cast<asio::steady_timer::duration>(d);
}

std::string ReadErrorText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return "use of closed network connection";
  }
  return goutils::dnet::AsioErrorText(ec);
}

ostrel::Error RetryingExecutor::Post(ostrel::Closure fn) {
  if (!fn) return ostrel::ErrEmptyClosure();
  Try(std::make_shared<ostrel::Closure>(std::move(fn)));
  return nullptr;
}

void RetryingExecutor::Try(std::shared_ptr<ostrel::Closure> fn) {
  if (!target_.Post([fn] { (*fn)(); })) return;
  auto timer = std::make_shared<asio::steady_timer>(goutils::dnet::IoContext(), ToSteady(retry_));
  timer->async_wait([this, timer, fn](boost::system::error_code) { Try(fn); });
}

ostrel::Executor& HookParent() {
  static auto* parent = new RetryingExecutor(ostrel::BlockingExecutor());
  return *parent;
}

void CloseSocket(const SocketRef& s) {
  if (!s) return;
  boost::system::error_code ignored;
  s->shutdown(tcp::socket::shutdown_both, ignored);
  s->close(ignored);
}

std::string RemoteText(const SocketRef& s) {
  if (!s) return {};
  boost::system::error_code ec;
  auto ep = s->remote_endpoint(ec);
  return ec ? std::string() : goutils::dnet::EndpointText(ep);
}

void Dialer::Start(std::string proxy, std::string addr, ostrel::Duration timeout, Done done) {
  proxy_ = std::move(proxy);
  addr_ = std::move(addr);
  done_ = std::move(done);
  const std::string& target = proxy_.empty() ? addr_ : proxy_;
  auto [hp, err] = goutils::dnet::SplitHostPort(target);
  if (err) return Finish(DialError(err->Error()));
  timer_.expires_after(ToSteady(timeout));
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec || !self->done_) return;
    self->timed_out_ = true;
    self->Cancel();
  });
  resolver_.async_resolve(
      hp.first, hp.second,
      [self = shared_from_this()](boost::system::error_code ec, tcp::resolver::results_type rs) {
        if (!self->done_) return;
        if (ec) return self->Finish(self->DialError("lookup: " + goutils::dnet::AsioErrorText(ec)));
        self->socket_ = std::make_shared<tcp::socket>(self->strand_);
        goutils::dnet::AsyncConnectGuarded(
            *self->socket_, rs, [self](const boost::system::error_code& ec) {
              if (!self->done_) return;
              if (ec) {
                return self->Finish(self->DialError(goutils::dnet::AsioErrorText(ec)));
              }
              self->Connected();
            });
      });
}

void Dialer::Cancel() {
  resolver_.cancel();
  CloseSocket(socket_);
  if (done_) Finish(DialError(timed_out_ ? "i/o timeout" : "operation was canceled"));
}

ostrel::Error Dialer::DialError(std::string_view reason) const {
  if (timed_out_) reason = "i/o timeout";
  if (in_socks_) {
    return ostrel::NewError("socks connect tcp " + proxy_ + "->" + addr_ + ": " +
                            std::string(reason));
  }
  return ostrel::NewError("dial tcp " + (proxy_.empty() ? addr_ : proxy_) + ": " +
                          std::string(reason));
}

void Dialer::Connected() {
  if (proxy_.empty()) return Finish(nullptr);
  in_socks_ = true;
  SocksGreet();
}

void Dialer::SocksGreet() {
  buf_ = {0x05, 0x01, 0x00};
  asio::async_write(*socket_, asio::buffer(buf_),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      if (!self->done_) return;
                      if (ec)
                        return self->Finish(self->DialError(goutils::dnet::AsioErrorText(ec)));
                      self->buf_.assign(2, 0);
                      asio::async_read(*self->socket_, asio::buffer(self->buf_),
                                       [self](boost::system::error_code ec, std::size_t) {
                                         if (!self->done_) return;
                                         if (ec)
                                           return self->Finish(self->DialError(ReadErrorText(ec)));
                                         if (self->buf_[0] != 0x05 || self->buf_[1] != 0x00) {
                                           return self->Finish(self->DialError(
                                               "no acceptable authentication methods"));
                                         }
                                         self->SocksConnect();
                                       });
                    });
}

void Dialer::SocksConnect() {
  auto [hp, err] = goutils::dnet::SplitHostPort(addr_);
  if (err) return Finish(DialError(err->Error()));
  const auto port = static_cast<unsigned>(std::strtoul(hp.second.c_str(), nullptr, 10));
  buf_ = {0x05, 0x01, 0x00};
  boost::system::error_code bad;
  const auto ip = asio::ip::make_address(hp.first, bad);
  if (!bad && ip.is_v4()) {
    buf_.push_back(0x01);
    for (auto b : ip.to_v4().to_bytes())
      buf_.push_back(b);
  } else if (!bad) {
    buf_.push_back(0x04);
    for (auto b : ip.to_v6().to_bytes())
      buf_.push_back(b);
  } else {
    if (hp.first.size() > 255) return Finish(DialError("host name too long"));
    buf_.push_back(0x03);
    buf_.push_back(static_cast<std::uint8_t>(hp.first.size()));
    buf_.insert(buf_.end(), hp.first.begin(), hp.first.end());
  }
  buf_.push_back(static_cast<std::uint8_t>(port >> 8));
  buf_.push_back(static_cast<std::uint8_t>(port));
  asio::async_write(*socket_, asio::buffer(buf_),
                    [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                      if (!self->done_) return;
                      if (ec)
                        return self->Finish(self->DialError(goutils::dnet::AsioErrorText(ec)));
                      self->SocksReply();
                    });
}

void Dialer::SocksReply() {
  buf_.assign(5, 0);
  asio::async_read(
      *socket_, asio::buffer(buf_),
      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
        if (!self->done_) return;
        if (ec) return self->Finish(self->DialError(ReadErrorText(ec)));
        static const char* const kReplies[] = {"succeeded",
                                               "general SOCKS server failure",
                                               "connection not allowed by ruleset",
                                               "network unreachable",
                                               "host unreachable",
                                               "connection refused",
                                               "TTL expired",
                                               "command not supported",
                                               "address type not supported"};
        const std::uint8_t rep = self->buf_[1];
        if (self->buf_[0] != 0x05)
          return self->Finish(self->DialError("unexpected protocol version"));
        if (rep != 0) {
          return self->Finish(self->DialError(rep < 9 ? kReplies[rep] : "unknown error"));
        }
        // The bound address: 4 or 16 bytes, or a name whose length is the fifth byte; then a port.
        std::size_t rest = 0;
        switch (self->buf_[3]) {
          case 0x01:
            rest = 4 - 1 + 2;
            break;
          case 0x04:
            rest = 16 - 1 + 2;
            break;
          case 0x03:
            rest = std::size_t{self->buf_[4]} + 2;
            break;
          default:
            return self->Finish(self->DialError("unknown address type"));
        }
        self->buf_.assign(rest, 0);
        asio::async_read(*self->socket_, asio::buffer(self->buf_),
                         [self](boost::system::error_code ec, std::size_t) {
                           if (!self->done_) return;
                           if (ec) return self->Finish(self->DialError(ReadErrorText(ec)));
                           self->Finish(nullptr);
                         });
      });
}

void Dialer::Finish(ostrel::Error err) {
  timer_.cancel();
  Done done = std::move(done_);
  done_ = nullptr;
  // The socket stays with the dialer (whose handlers may still refer to it) until it goes.
  if (err) CloseSocket(socket_);
  if (done) done(err ? nullptr : socket_, err);
}

const ostrel::Error& ErrWriteQueueFull() {
  static const auto* err =
      new ostrel::Error(ostrel::NewError("write queue full: the peer is not reading"));
  return *err;
}

void SocketWriter::Enqueue(ostrel::Bytes data, Done done) {
  if (failed_) return done(ostrel::ErrClosedPipe());
  if (pending_bytes_ + data.size() > max_pending_ && pending_bytes_ > 0) {
    return done(ErrWriteQueueFull());
  }
  pending_bytes_ += data.size();
  items_.push_back(Item{std::move(data), std::move(done)});
  if (!current_) WriteFront();
}

bool SocketWriter::DropOldest() {
  if (items_.empty()) return false;
  Item item = std::move(items_.front());
  items_.pop_front();
  pending_bytes_ -= item.data.size();
  if (item.done) item.done(ErrWriteQueueFull());
  return true;
}

void SocketWriter::WriteFront() {
  if (items_.empty() || failed_) return;
  current_ = std::move(items_.front());
  items_.pop_front();
  const std::uint64_t write = ++writes_;
  ArmDeadline(write);
  // The handler holds the bytes: the item may be failed while the write is pending.
  ostrel::Bytes data = current_->data;
  asio::async_write(*socket_, asio::buffer(data.data(), data.size()),
                    [self = shared_from_this(), data](boost::system::error_code ec, std::size_t) {
                      self->timer_.cancel();
                      if (!self->current_) return;  // failed at its deadline
                      Item item = std::move(*self->current_);
                      self->current_.reset();
                      self->pending_bytes_ -= item.data.size();
                      if (ec) {
                        item.done(ostrel::NewError("write tcp " + self->peer_ + ": " +
                                                   goutils::dnet::AsioErrorText(ec)));
                        self->Fail(ostrel::ErrClosedPipe());
                        return;
                      }
                      item.done(nullptr);
                      self->WriteFront();
                    });
}

void SocketWriter::ArmDeadline(std::uint64_t write) {
  timer_.expires_after(ToSteady(deadline_));
  timer_.async_wait([self = shared_from_this(), write](boost::system::error_code ec) {
    if (ec || !self->current_ || write != self->writes_) return;
    // A peer that keeps its window closed reads later; one that answers nothing at all is the
    // silent-path guard's to give up.
    if (goutils::dnet::PeerWindowClosed(self->socket_->native_handle()))
      return self->ArmDeadline(write);
    // The write that missed its deadline learns why before the closed socket wakes the reader.
    Item item = std::move(*self->current_);
    self->current_.reset();
    self->pending_bytes_ -= item.data.size();
    item.done(ostrel::NewError("write tcp " + self->peer_ + ": i/o timeout"));
    self->Fail(ostrel::ErrClosedPipe());
  });
}

void SocketWriter::Abandon() {
  Fail(ostrel::ErrClosedPipe());
}

void SocketWriter::Fail(ostrel::Error err) {
  failed_ = true;
  CloseSocket(socket_);
  std::deque<Item> items;
  items.swap(items_);
  for (Item& item : items) {
    pending_bytes_ -= item.data.size();
    if (item.done) item.done(err);
  }
}

}  // namespace sp::ntrip::detail
