// The WebSocket connection over a Beast stream, shared by the server's upgrade and the
// client's dial. Brings in Beast; only their .cpp files include it.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "goutils/dnet/net_runtime.h"
#include "goutils/gohttp/websocket.h"
#include "ostrel/clock.h"

namespace goutils::gohttp {

template <class Ws>
class WsConnImpl final : public WsConn, public std::enable_shared_from_this<WsConnImpl<Ws>> {
 public:
  template <class... A>
  explicit WsConnImpl(std::string remote, A&&... args)
      : ws_(std::forward<A>(args)...), remote_(std::move(remote)), last_recv_ns_(NowNanos()) {}

  Ws& Stream() { return ws_; }
  // Before the connection is handed out (a TLS dial learns the peer after making the stream).
  void SetRemote(std::string remote) { remote_ = std::move(remote); }

  void Configure(const WsOptions& o) {
    clock_ = o.clock != nullptr ? o.clock : &ostrel::SystemClock();
    last_recv_ns_ = NowNanos();
    ws_.read_message_max(o.max_message);
    ws_.auto_fragment(false);
    auto timeouts =
        boost::beast::websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
    timeouts.idle_timeout = boost::beast::websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // Pings and pongs count as life signs; Beast answers pings itself through the write
    // queue of the stream, so a pong never splits a message.
    ws_.control_callback([this](boost::beast::websocket::frame_type, boost::beast::string_view) {
      last_recv_ns_ = NowNanos();
    });
  }

  void StartReading(MessageFunc on_message, CloseFunc on_close) override {
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->ReadNext(); });
  }

  ostrel::Error Write(std::uint8_t type, ostrel::ByteView data) override {
    Entry e;
    e.kind = type == 1 ? Kind::Text : Kind::Binary;
    e.data = data;
    return Submit(e);
  }

  ostrel::Error Ping() override {
    Entry e;
    e.kind = Kind::Ping;
    return Submit(e);
  }

  void Close() override {
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      boost::beast::error_code ignored;
      auto& sock = boost::beast::get_lowest_layer(self->ws_).socket();
      sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    });
  }

  std::string RemoteAddr() const override { return remote_; }
  ostrel::Time LastRecv() const override { return ostrel::Time::UnixNano(last_recv_ns_.load()); }

 private:
  enum class Kind { Text, Binary, Ping };
  struct Entry {
    Kind kind = Kind::Text;
    ostrel::ByteView data;
    boost::beast::error_code ec;
    bool done = false;
  };

  // The caller waits, so the entry and its bytes stay valid until written.
  ostrel::Error Submit(Entry& e) {
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this(), &e] {
      self->queue_.push_back(&e);
      self->Kick();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return e.done; });
    if (e.ec) return ostrel::NewError(e.ec.message());
    return nullptr;
  }

  void Kick() {
    if (writing_ || queue_.empty()) return;
    Entry* e = queue_.front();
    queue_.pop_front();
    writing_ = true;
    auto done = [self = this->shared_from_this(), e](boost::beast::error_code ec, std::size_t = 0) {
      self->writing_ = false;
      {
        std::lock_guard lock(self->mu_);
        e->ec = ec;
        e->done = true;
      }
      self->cv_.notify_all();
      self->Kick();
    };
    if (e->kind == Kind::Ping) {
      ws_.async_ping({}, [done](boost::beast::error_code ec) mutable { done(ec); });
      return;
    }
    ws_.text(e->kind == Kind::Text);
    ws_.async_write(boost::asio::buffer(e->data.data(), e->data.size()), done);
  }

  std::int64_t NowNanos() const { return clock_->Now().UnixNano(); }

  void ReadNext() {
    auto buf = std::make_shared<boost::beast::flat_buffer>();
    ws_.async_read(
        *buf, [self = this->shared_from_this(), buf](boost::beast::error_code ec, std::size_t) {
          if (ec) {
            ostrel::Error err = ostrel::NewError(ec == boost::beast::websocket::error::closed
                                                     ? std::string("websocket: close sent")
                                                     : ec.message());
            return dnet::PostBlockingWork([self, err] {
              if (self->on_close_) self->on_close_(err);
            });
          }
          self->last_recv_ns_ = self->NowNanos();
          std::uint8_t type = self->ws_.got_text() ? 1 : 2;
          auto data = buf->cdata();
          ostrel::Bytes bytes = ostrel::Bytes::Shared(
              buf, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()),
                                                 data.size()));
          dnet::PostBlockingWork([self, type, bytes] {
            if (self->on_message_) self->on_message_(type, bytes);
            boost::asio::post(self->ws_.get_executor(), [self] { self->ReadNext(); });
          });
        });
  }

  Ws ws_;
  ostrel::Clock* clock_ = &ostrel::SystemClock();
  std::string remote_;
  std::atomic<std::int64_t> last_recv_ns_;
  MessageFunc on_message_;
  CloseFunc on_close_;
  std::deque<Entry*> queue_;
  bool writing_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace goutils::gohttp
