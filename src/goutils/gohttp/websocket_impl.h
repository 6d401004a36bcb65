// The WebSocket connection over a Beast stream, shared by the server's upgrade and the
// client's dial. Brings in Beast; only their .cpp files include it.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "goutils/dnet/address_shares.h"
#include "goutils/dnet/memory_budget.h"
#include "goutils/dnet/send_budget.h"
#include "goutils/dnet/unacked_blocks.h"
#include "goutils/gohttp/websocket.h"
#include "goutils/utils/panic_handler.h"
#include "ostrel/clock.h"
#include "ostrel/executor.h"
#include "ostrel/mutex.h"

namespace goutils::gohttp {

// How long a connection waits before it offers a callback again to a pool that refused it.
inline constexpr std::chrono::milliseconds kWsRepostDelay{100};
// The most a connection reads of a message at once.
inline constexpr std::size_t kWsReadPiece = 64 << 10;

template <class Ws>
class WsConnImpl final : public WsConn, public std::enable_shared_from_this<WsConnImpl<Ws>> {
 public:
  template <class... A>
  explicit WsConnImpl(std::string remote, A&&... args)
      : ws_(std::forward<A>(args)...),
        write_timer_(ws_.get_executor()),
        repost_timer_(ws_.get_executor()),
        remote_(std::move(remote)),
        last_recv_ns_(NowNanos()) {}

  Ws& Stream() { return ws_; }
  // Before the connection is handed out (a TLS dial learns the peer after making the stream).
  void SetRemote(std::string remote) { remote_ = std::move(remote); }

  // Before the handshake, so that Beast's idle timer starts with the open connection.
  void Configure(const WsOptions& o) {
    options_ = o;
    lease_ = o.budget != nullptr ? dnet::BudgetLease(*o.budget, dnet::PeerAddress::Of(remote_))
                                 : dnet::BudgetLease();
    // The message being received is refused when another address needs the budget's room,
    // once its frames stopped coming or trickle; never once it is whole. Its activity is
    // stamped on the budget's clock, which judges it.
    stamps_ = o.budget != nullptr ? &o.budget->Clock() : &ostrel::SystemClock();
    lease_.OnYield(
        [weak = this->weak_from_this()] {
          auto self = weak.lock();
          if (!self) return;
          boost::asio::post(self->ws_.get_executor(), [self] {
            if (!self->cut_reason_) self->cut_reason_ = ErrWsBudget();
            self->CloseSocket(true);
          });
        },
        activity_);
    // Let go for a peer that reads while the send budget is full, it is cut at once.
    if (o.send_budget != nullptr) {
      send_hold_ = std::make_unique<dnet::SendHold>(
          *o.send_budget, "websocket " + remote_, [weak = this->weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            boost::asio::post(self->ws_.get_executor(), [self] {
              if (!self->cut_reason_) self->cut_reason_ = ErrWsSlowConsumer();
              self->CloseSocket(true);
            });
          });
    }
    clock_ = o.clock != nullptr ? o.clock : &ostrel::SystemClock();
    last_recv_ns_ = NowNanos();
    ws_.read_message_max(o.max_message);
    ws_.auto_fragment(false);
    auto timeouts =
        boost::beast::websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
    if (o.idle_timeout.count() > 0) {
      timeouts.idle_timeout =
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(o.idle_timeout);
      timeouts.keep_alive_pings = true;
    } else {
      timeouts.idle_timeout = boost::beast::websocket::stream_base::none();
      timeouts.keep_alive_pings = false;
    }
    ws_.set_option(timeouts);
    // Pings and pongs count as life signs; Beast answers pings itself through the write
    // serialisation of the stream, so a pong never splits a message.
    ws_.control_callback(
        [this](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
          last_recv_ns_ = NowNanos();
          // Beast answers with a pong of the same payload in the stream the peer acknowledges.
          if (kind == boost::beast::websocket::frame_type::ping)
            handed_ += FrameBytes(payload.size());
        });
  }

  // On the strand, once a dialled plain link's handshake is over: from here on the messages
  // written whole are tracked until the peer acknowledges them, so that a failed link counts
  // those it lost (UnackedAtEnd). A TLS link's records do not map onto messages.
  void CountUnacked() {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(ws_.next_layer())>,
                                 boost::beast::tcp_stream>) {
      auto& sock = boost::beast::get_lowest_layer(ws_).socket();
      if (!sock.is_open()) return;
      count_unacked_ = true;
      acked_base_ = dnet::KernelAcked(sock.native_handle());
    }
  }

  // The connection's place among its address's connections, taken over from the HTTP
  // connection it upgraded; given back when the WebSocket ends. Under pressure it yields as a
  // stream, only while its address is above its floor and after its stalled and idle
  // connections: closed at once. One opened with credentials the console accepted is the
  // admin's for its life: it never yields, and its messages are not held from the budget, as
  // the admin's bodies are not. On the strand, before reading starts.
  void KeepConnShare(dnet::ShareLease share, bool console) {
    console_ = console;
    conn_share_ = std::move(share);
    conn_share_.OnYield(
        [weak = this->weak_from_this()] {
          auto self = weak.lock();
          if (!self) return;
          boost::asio::post(self->ws_.get_executor(), [self] { self->CloseSocket(false); });
        },
        console ? dnet::ShareHolder::kConsole : dnet::ShareHolder::kStreaming);
  }

  // On the strand, before the connection is handed out: messages queued and a Close asked for
  // until Answered wait for the handshake's answer (a server hands the connection out first).
  void HoldWrites() { open_ = false; }
  // On the strand, once the handshake is over: the messages held go out, then the Close held;
  // a failed handshake closes the connection, its messages unsent.
  void Answered(bool ok) {
    if (!ok) return CloseSocket(false);
    open_ = true;
    Kick();
    if (close_held_) CloseSocket(false);
  }

  void StartReading(MessageFunc on_message, CloseFunc on_close) override {
    on_message_ = std::move(on_message);
    on_close_ = std::move(on_close);
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->ReadNext(); });
  }

  ostrel::Error Enqueue(std::uint8_t type, ostrel::Bytes data, SentFunc sent) override {
    auto e = std::make_shared<Entry>();
    e->kind = type == 1 ? Kind::Text : Kind::Binary;
    e->data = data.Detach();
    e->sent = std::move(sent);
    return Submit(std::move(e));
  }

  ostrel::Error Ping() override {
    auto e = std::make_shared<Entry>();
    e->kind = Kind::Ping;
    return Submit(std::move(e));
  }

  void Close() override {
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this()] {
      if (!self->open_) {
        self->close_held_ = true;
        return;
      }
      self->CloseSocket(false);
    });
  }

  std::size_t QueuedBytes() const override {
    ostrel::MutexLock lock(mu_);
    return queued_bytes_;
  }
  std::size_t QueueLimit() const override { return options_.send_queue_bytes; }
  std::size_t UnsentAtEnd() const override {
    ostrel::MutexLock lock(mu_);
    return ended_ ? failed_data_ + queued_data_ : 0;
  }
  std::size_t UnackedAtEnd() const override {
    ostrel::MutexLock lock(mu_);
    return unacked_at_end_;
  }

  void Cut() override {
    boost::asio::post(ws_.get_executor(),
                      [self = this->shared_from_this()] { self->CloseSocket(true); });
  }

  std::string RemoteAddr() const override { return remote_; }
  ostrel::Time LastRecv() const override { return ostrel::Time::UnixNano(last_recv_ns_.load()); }

 private:
  enum class Kind { Text, Binary, Ping };
  struct Entry {
    Kind kind = Kind::Text;
    ostrel::Bytes data;
    SentFunc sent;
  };
  using Job = std::shared_ptr<std::function<void()>>;

  // Counted against the bounds from here until its write ends; nobody waits for it.
  ostrel::Error Submit(std::shared_ptr<Entry> e) {
    const std::size_t size = e->data.size();
    {
      ostrel::MutexLock lock(mu_);
      if (first_err_) return first_err_;
      // A message larger than the byte bound still goes out alone.
      if (!options_.drop_oldest &&
          (queued_messages_ >= options_.send_queue_messages ||
           (queued_bytes_ > 0 && queued_bytes_ + size > options_.send_queue_bytes))) {
        return ErrWsSendQueueFull();
      }
      // Past the send budget, with no one to let go, the message is dropped as on a full queue.
      if (send_hold_ && !send_hold_->Queued(static_cast<std::int64_t>(size))) {
        return ErrWsSendQueueFull();
      }
      queued_bytes_ += size;
      ++queued_messages_;
      if (e->kind != Kind::Ping) ++queued_data_;
    }
    boost::asio::post(ws_.get_executor(), [self = this->shared_from_this(), e = std::move(e)] {
      self->queue_.push_back(e);
      if (self->options_.drop_oldest) self->DropOldest();
      self->Kick();
    });
    return nullptr;
  }

  // On the strand: the oldest messages waiting go until the queue is within its bounds again;
  // the newest stays, alone past the byte bound if it must.
  void DropOldest() {
    while (queue_.size() > 1) {
      std::shared_ptr<Entry> e = queue_.front();
      {
        ostrel::MutexLock lock(mu_);
        if (queued_messages_ <= options_.send_queue_messages &&
            queued_bytes_ <= options_.send_queue_bytes)
          return;
        queued_bytes_ -= e->data.size();
        --queued_messages_;
        if (e->kind != Kind::Ping) --queued_data_;
      }
      queue_.pop_front();
      if (send_hold_) send_hold_->Taken(static_cast<std::int64_t>(e->data.size()));
      if (e->sent && !utils::PanicHandler([&] { e->sent(ErrWsSendQueueFull()); }))
        CloseSocket(false);  // as a write's callback that throws
    }
  }

  // On the strand.
  void Kick() {
    if (!open_ || writing_ || queue_.empty()) return;
    std::shared_ptr<Entry> e = queue_.front();
    queue_.pop_front();
    writing_ = true;
    const std::uint64_t gen = ++write_gen_;
    if (options_.write_timeout.count() > 0) {
      write_timer_.expires_after(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.write_timeout));
      write_timer_.async_wait([self = this->shared_from_this(), gen](boost::system::error_code ec) {
        if (ec || gen != self->write_gen_ || !self->writing_) return;
        self->cut_reason_ = ErrWsWriteTimeout();
        self->CloseSocket(true);
      });
    }
    auto done = [self = this->shared_from_this(), e](boost::beast::error_code ec, std::size_t = 0) {
      if (!ec) self->Written(*e);
      self->writing_ = false;
      ++self->write_gen_;
      self->write_timer_.cancel();
      ostrel::Error err;
      if (ec) err = self->cut_reason_ ? self->cut_reason_ : ostrel::NewError(ec.message());
      {
        ostrel::MutexLock lock(self->mu_);
        self->queued_bytes_ -= e->data.size();
        --self->queued_messages_;
        if (e->kind != Kind::Ping) {
          --self->queued_data_;
          if (err) ++self->failed_data_;
        }
        if (err && !self->first_err_) self->first_err_ = err;
      }
      if (self->send_hold_) self->send_hold_->Taken(static_cast<std::int64_t>(e->data.size()));
      if (e->sent) {
        // The sender's own callback: whatever it throws ends only this connection.
        if (!utils::PanicHandler([&] { e->sent(err); })) self->CloseSocket(false);
      }
      self->Kick();
    };
    if (e->kind == Kind::Ping) {
      ws_.async_ping({}, [done](boost::beast::error_code ec) mutable { done(ec); });
      return;
    }
    ws_.text(e->kind == Kind::Text);
    ws_.async_write(boost::asio::buffer(e->data.data(), e->data.size()), done);
  }

  // The peer's acknowledged bytes of the tracked stream.
  std::uint64_t AckedSinceHandshake() {
    const std::uint64_t acked =
        dnet::KernelAcked(boost::beast::get_lowest_layer(ws_).socket().native_handle());
    return acked - std::min(acked, acked_base_);
  }

  // The bytes of a frame of the client's (masked) carrying `payload` bytes.
  static std::uint64_t FrameBytes(std::size_t payload) {
    return 2 + (payload < 126 ? 0 : payload < 65536 ? 2 : 8) + 4 + payload;
  }

  // On the strand: a message's bytes are all with the kernel.
  void Written(const Entry& e) {
    if (!count_unacked_) return;
    handed_ += FrameBytes(e.data.size());
    if (e.kind == Kind::Ping) return;
    written_ends_.Add(handed_);
    if (written_ends_.Crowded()) written_ends_.Forget(AckedSinceHandshake());
  }

  // On the strand. A cut drops what the kernel still holds for the peer (linger 0); on a
  // tracked link, the messages the peer never acknowledged are counted lost with it.
  void CloseSocket(bool abort) {
    boost::beast::error_code ignored;
    auto& sock = boost::beast::get_lowest_layer(ws_).socket();
    if (!sock.is_open()) return;
    if (abort && count_unacked_) {
      written_ends_.Forget(AckedSinceHandshake());
      const std::uint64_t lost = written_ends_.TakeAll();
      ostrel::MutexLock lock(mu_);
      unacked_at_end_ += lost;
    }
    if (abort) sock.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  std::int64_t NowNanos() const { return clock_->Now().UnixNano(); }

  // On the strand: hands the job to the blocking pool. A full pool is offered it again after
  // a pause (the connection reads nothing meanwhile); a stopped one ends the connection.
  void PostOffIo(Job job) {
    ostrel::Closure fn = [job] { (*job)(); };
    ostrel::Error err = ostrel::TryPostBlocking(fn);
    if (!err) return;
    if (err == ostrel::ErrExecutorStopped()) return CloseSocket(false);
    repost_timer_.expires_after(kWsRepostDelay);
    repost_timer_.async_wait([self = this->shared_from_this(), job](boost::system::error_code) {
      self->PostOffIo(job);
    });
  }

  ostrel::Error ReadError(const boost::beast::error_code& ec) const {
    if (cut_reason_) return cut_reason_;
    if (ec == boost::beast::error::timeout) return ErrWsIdleTimeout();
    if (ec == boost::beast::websocket::error::closed)
      return ostrel::NewError("websocket: close sent");
    if (ec == boost::beast::websocket::error::message_too_big) return ErrWsMessageTooBig();
    return ostrel::NewError(ec.message());
  }

  // On the strand: the reading has ended, and with it the connection: its socket is closed
  // whatever ended it (a FIN or a reset leaves it open otherwise), and its callbacks are let
  // go, as they often hold what holds the connection. on_close learns why, off the I/O threads.
  void EndReading(ostrel::Error err) {
    msg_.reset();
    lease_.Release();
    conn_share_.Release();
    // Still open, a tracked link was ended by its peer: what it never acknowledged is lost.
    CloseSocket(count_unacked_);
    {
      // What is still queued fails with the closed socket: lost with the link.
      ostrel::MutexLock lock(mu_);
      ended_ = true;
    }
    on_message_ = nullptr;
    PostOffIo(std::make_shared<std::function<void()>>([on_close = std::move(on_close_), err] {
      if (on_close) (void)utils::PanicHandler([&] { on_close(err); });  // dumped
    }));
  }

  // On the strand: the room for the next piece of a message. The first piece is read
  // without a budget; a stranger's message that goes on holds its buffer's room from the
  // budget before the buffer grows (doubling up to the message bound, so growing stays linear).
  std::size_t NextReadRoom() {
    const std::size_t size = msg_->size();
    if (size == 0 || options_.budget == nullptr || console_) return kWsReadPiece;
    const std::size_t max = static_cast<std::size_t>(options_.max_message);
    const std::size_t want = std::min(kWsReadPiece, max > size ? max - size : 1);
    if (msg_->capacity() < size + want) {
      const std::size_t room = std::max(size + want, std::min(2 * size, max));
      if (!lease_.GrowTo(static_cast<std::int64_t>(room), "a websocket message")) return 0;
      msg_->reserve(room);
    }
    return want;
  }

  // On the strand: a message the budget has no room for closes the connection with 1009.
  void RefuseMessage() {
    cut_reason_ = ErrWsBudget();
    msg_.reset();
    lease_.Release();
    ws_.async_close(boost::beast::websocket::close_reason(
                        boost::beast::websocket::close_code::too_big, "server busy"),
                    [self = this->shared_from_this()](boost::beast::error_code) {
                      self->CloseSocket(false);
                      self->EndReading(self->cut_reason_);
                    });
  }

  void ReadNext() {
    // The buffer never grows past the message bound, so what it holds is what it took.
    if (!msg_)
      msg_ = std::make_shared<boost::beast::flat_buffer>(
          static_cast<std::size_t>(options_.max_message));
    const bool first = msg_->size() == 0;
    const std::size_t room = first ? kWsUnbudgetedRead : NextReadRoom();
    if (room == 0) return RefuseMessage();
    ws_.async_read_some(
        *msg_, room,
        [self = this->shared_from_this(), first](boost::beast::error_code ec, std::size_t n) {
          if (ec) return self->EndReading(self->ReadError(ec));
          self->last_recv_ns_ = self->NowNanos();
          // A message is judged by its rate from its first frame on.
          const ostrel::MonoTime now = self->stamps_->Mono();
          if (first) self->activity_->BeginBody(now);
          self->activity_->ReceivedAt(n, now);
          if (!self->ws_.is_message_done()) return self->ReadNext();
          // Whole, the message is its callback's: what holds it no longer yields.
          self->activity_->Complete();
          std::uint8_t type = self->ws_.got_text() ? 1 : 2;
          std::shared_ptr<boost::beast::flat_buffer> buf = std::move(self->msg_);
          auto data = buf->cdata();
          ostrel::Bytes bytes = ostrel::Bytes::Shared(
              buf, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()),
                                                 data.size()));
          // The message stays held from the budget until its callback has returned, which it
          // waits for (the next message is read after it).
          auto held = std::make_shared<dnet::BudgetLease>(std::move(self->lease_));
          self->PostOffIo(std::make_shared<std::function<void()>>([self, type, bytes, held] {
            // A callback that throws past its own guard ends only its connection.
            bool ok =
                !self->on_message_ || utils::PanicHandler([&] { self->on_message_(type, bytes); });
            held->Release();
            boost::asio::post(self->ws_.get_executor(), [self, ok] {
              if (!ok) self->CloseSocket(false);
              self->ReadNext();
            });
          }));
        });
  }

  Ws ws_;
  boost::asio::steady_timer write_timer_;
  boost::asio::steady_timer repost_timer_;
  WsOptions options_;
  ostrel::Clock* clock_ = &ostrel::SystemClock();
  std::string remote_;
  std::atomic<std::int64_t> last_recv_ns_;
  MessageFunc on_message_;
  CloseFunc on_close_;
  // On the strand.
  std::shared_ptr<boost::beast::flat_buffer> msg_;  // the message being received
  dnet::BudgetLease lease_;                         // its bytes held from the budget
  // When and how fast its frames came, which judges the message being received; stamped on
  // the clock of its budget.
  const std::shared_ptr<dnet::Activity> activity_ = std::make_shared<dnet::Activity>();
  ostrel::Clock* stamps_ = &ostrel::SystemClock();
  dnet::ShareLease conn_share_;
  bool console_ = false;  // opened with the console's credentials (KeepConnShare)
  std::deque<std::shared_ptr<Entry>> queue_;
  bool open_ = true;
  bool close_held_ = false;
  bool writing_ = false;
  std::uint64_t write_gen_ = 0;
  ostrel::Error cut_reason_;
  // A tracked link's stream (CountUnacked): the bytes handed to the kernel since its
  // handshake, the peer's acknowledged bytes then, and where its messages written whole end.
  bool count_unacked_ = false;
  std::uint64_t handed_ = 0;
  std::uint64_t acked_base_ = 0;
  dnet::BlockEnds written_ends_;

  mutable ostrel::Mutex mu_;
  std::size_t queued_bytes_ PEX_GUARDED_BY(mu_) = 0;
  std::size_t queued_messages_ PEX_GUARDED_BY(mu_) = 0;
  std::size_t queued_data_ PEX_GUARDED_BY(mu_) = 0;  // of them, not pings
  std::size_t failed_data_ PEX_GUARDED_BY(mu_) = 0;  // messages whose write failed
  bool ended_ PEX_GUARDED_BY(mu_) = false;           // the reading ended
  std::size_t unacked_at_end_ PEX_GUARDED_BY(mu_) = 0;
  ostrel::Error first_err_ PEX_GUARDED_BY(mu_);
  // The queued bytes held from the send budget; made by Configure.
  std::unique_ptr<dnet::SendHold> send_hold_;
};

}  // namespace goutils::gohttp
