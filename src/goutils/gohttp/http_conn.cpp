// One HTTP/1.1 connection: each request head is parsed on the connection's strand into our
// own request (field limits below what the parser library holds), the handler runs on the
// handler pool with a response writer that buffers small replies (sent with Content-Length)
// and streams larger ones (chunked), the body is read on demand under its cap, and the
// connection is kept alive, drained or closed after each reply.
#include <sys/socket.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <optional>

#include "goutils/dnet/asio_runtime.h"
#include "goutils/dnet/memory_budget.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/server.h"
#include "goutils/gohttp/server_internal.h"
#include "goutils/gohttp/sniff.h"
#include "goutils/gohttp/websocket_impl.h"
#include "goutils/utils/panic_handler.h"
#include "ostrel/gotask/task_pool.h"
#include "ostrel/mutex.h"
#include "ostrel/numconv.h"

namespace goutils::gohttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

namespace {

// Replies up to this size go out whole with a Content-Length.
constexpr std::size_t kReplyBufferSize = 4096;
// A body the handler left unread is drained up to this size to keep the connection.
constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;
// Bounds of one request head besides MaxHeaderBytes, well below the 64 KiB that the parser
// library's own field storage takes (the WebSocket handshake copies the fields into it).
constexpr std::size_t kMaxTargetBytes = 64 * 1024;  // 414 beyond
constexpr std::size_t kMaxFieldBytes = 32 * 1024;   // name and value of one field; 431 beyond
constexpr std::size_t kMaxFields = 1000;            // 431 beyond
// A head's room in the read buffer past this is held from the peer memory budget while it
// arrives; a buffer grown past it (by a head or a body's window) is given back before the
// next request, so an idle connection holds at most this.
constexpr std::size_t kUnbudgetedHead = 4 * 1024;
// While a body is read the read buffer holds at most this window: a chunk line or a trailer
// section that does not fit is refused (400, trailers 431) instead of buffered until a
// deadline, and the extensions' and trailer fields' own bounds apply as they parse. A body's
// bytes come as much at a time (uploads).
constexpr std::size_t kBodyReadBuffer = 64 * 1024;
// After a reply that ends the connection, what the client still sends is read and dropped
// for a while, so that closing with unread bytes (a reset) does not destroy the reply before
// the client has read it.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kMaxLingerBytes = 4 << 20;
// What a lingering connection drops is read into the I/O thread's stack, as much as waits at
// once up to kLingerTurn a turn: thousands of refused peers may linger at once, and reading
// each a small slice per turn queued a turn per slice ahead of every other connection.
constexpr std::size_t kLingerRead = 64 * 1024;
constexpr std::size_t kLingerTurn = 4 * kLingerRead;

std::string DateNow() {
  thread_local std::int64_t cached_sec = -1;
  thread_local std::string cached;
  ostrel::Time now = ostrel::Time::Now();
  if (now.Unix() != cached_sec) {
    cached_sec = now.Unix();
    cached = FormatHTTPDate(now);
  }
  return cached;
}

std::string ChunkHead(std::size_t n) {
  char buf[24];
  int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return std::string(buf, static_cast<std::size_t>(len));
}

const ostrel::Error& ErrUnexpectedEOF() {
  static const ostrel::Error err = ostrel::NewError("unexpected EOF");
  return err;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Whether a comma-separated field value holds the token (any case).
bool HasToken(const std::vector<std::string>* values, std::string_view token) {
  if (!values) return false;
  for (std::string_view v : *values) {
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
        item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
        item.remove_suffix(1);
      if (EqualFold(item, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The status for a chunked body whose framing outgrew the read buffer, from the bytes pending
// there: the trailer section after the last chunk (431), else a chunk line (400).
int OverflowStatus(std::string_view pending) {
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  std::size_t zeros = pending.find_first_not_of('0');
  if (zeros == 0 || zeros == std::string_view::npos) return 400;
  char next = pending[zeros];
  if (next != ';' && next != '\r' && next != ' ' && next != '\t') return 400;
  return pending.find("\r\n") == std::string_view::npos ? 400 : 431;
}

bool IsHttpError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category();
}

Deadline Earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

Deadline After(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

// Parses one request straight into our Request: the parser library's own message type would
// hold each field in at most 64 KiB and throw beyond that. A head that breaks a bound stops
// the parse with the status to answer; body bytes go to the buffer the handler reads into.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  // 414 or 431 once the head broke a bound, else 0.
  int RejectStatus() const { return reject_; }
  int Version() const { return version_; }
  // Where the next body bytes go; Filled() of them so far.
  void SetOutput(std::span<std::uint8_t> out) {
    out_ = out;
    filled_ = 0;
  }
  std::size_t Filled() const { return filled_; }

 private:
  void Reject(int status, beast::error_code& ec) {
    reject_ = status;
    ec = bhttp::error::header_limit;
  }

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code& ec) override {
    if (target.size() > kMaxTargetBytes) return Reject(414, ec);
    req_.method.assign(method.data(), method.size());
    req_.request_uri.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (++fields_ > kMaxFields || name.size() + value.size() > kMaxFieldBytes) {
      return Reject(431, ec);
    }
    // Trailers are bounded as a head is and dropped: the handler reads the header meanwhile.
    if (is_header_done()) return;
    req_.header.Add(std::string_view(name.data(), name.size()),
                    std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override { fields_ = 0; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view ext, beast::error_code& ec) override {
    if (ext.size() > kMaxFieldBytes) Reject(400, ec);
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  // As a buffer body does: what does not fit waits for the next buffer.
  std::size_t Take(beast::string_view body, beast::error_code& ec) {
    std::size_t n = std::min(body.size(), out_.size() - filled_);
    if (n > 0) std::memcpy(out_.data() + filled_, body.data(), n);
    filled_ += n;
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  Request& req_;
  int reject_ = 0;
  int version_ = 11;
  std::size_t fields_ = 0;
  std::span<std::uint8_t> out_;
  std::size_t filled_ = 0;
};

class HttpConn;

class ConnResponseWriter final : public ResponseWriter {
 public:
  ConnResponseWriter(std::shared_ptr<HttpConn> conn, std::shared_ptr<Request> req)
      : conn_(std::move(conn)), req_(std::move(req)), head_only_(req_->method == "HEAD") {}

  gohttp::Header& Header() override { return header_; }
  void WriteHeader(int status) override {
    ostrel::MutexLock lock(mu_);
    WriteHeaderLocked(status);
  }
  ostrel::Result<std::size_t> Write(ostrel::ByteView data) override;
  void Flush() override;
  bool Written() const override {
    ostrel::MutexLock lock(mu_);
    return wrote_header_;
  }
  // Completes the reply after the handler returned.
  void Finish();

 private:
  void WriteHeaderLocked(int status) PEX_REQUIRES(mu_) {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
    sent_ = header_;
  }
  // Sends the status line and header with what is buffered; `final` when the handler is
  // done, so a buffered reply gets its length.
  ostrel::Error CommitLocked(bool final) PEX_REQUIRES(mu_);
  std::string HeadText() PEX_REQUIRES(mu_);

  std::shared_ptr<HttpConn> conn_;
  std::shared_ptr<Request> req_;
  bool head_only_;
  mutable ostrel::Mutex mu_;
  gohttp::Header header_;
  gohttp::Header sent_ PEX_GUARDED_BY(mu_);
  int status_ PEX_GUARDED_BY(mu_) = 200;
  bool wrote_header_ PEX_GUARDED_BY(mu_) = false;
  bool body_called_ PEX_GUARDED_BY(mu_) = false;
  bool committed_ PEX_GUARDED_BY(mu_) = false;
  bool chunked_ PEX_GUARDED_BY(mu_) = false;
  std::int64_t declared_ PEX_GUARDED_BY(mu_) = -1;
  std::int64_t written_ PEX_GUARDED_BY(mu_) = 0;
  std::string buf_ PEX_GUARDED_BY(mu_);
  ostrel::Error write_err_ PEX_GUARDED_BY(mu_);
};

class HttpConn final : public ServerConn, public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(tcp::socket socket, std::string remote, dnet::ShareLease conn_share,
           std::shared_ptr<ServerShared> srv)
      : stream_(std::move(socket)),
        timer_(stream_.get_executor()),
        srv_(std::move(srv)),
        remote_(std::move(remote)),
        peer_(dnet::PeerAddress::Of(remote_)),
        conn_share_(std::move(conn_share)),
        activity_(dnet::Activity::Accepted(Now())),
        body_lease_(*srv_->budget, peer_),
        head_lease_(*srv_->budget, peer_) {}
  ~HttpConn() override { srv_->Remove(this); }

  void Start() {
    // Deadlines are this connection's own timer: the stream never arms one per operation.
    stream_.expires_never();
    if (!srv_->Add(this, weak_from_this())) return CloseSocket();
    // Under pressure a connection is closed for another address's (AddressShares::TryTake):
    // one whose request stopped coming or trickles first, then an idle one; its handler is cut
    // while it waits on a client that stopped reading or sending. All are judged by when and
    // how fast bytes moved on the connection; a head or body all in is its handler's.
    auto shut = [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Shutdown();
    };
    conn_share_.OnYield(shut, kUnfinished, activity_);
    handler_share_.OnYield(shut, dnet::ShareHolder::kNever, activity_);
    head_lease_.OnYield(shut, activity_);
    body_lease_.OnYield(shut, activity_);
    ReadHeader();
  }

  void Shutdown() override {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
  }

  // --- called on the handler's thread ---
  ostrel::Result<std::size_t> ReadBody(std::span<std::uint8_t> out);
  // Writes the buffers and waits until they are on the wire (or failed).
  ostrel::Error WriteAndWait(std::vector<asio::const_buffer> bufs);
  // Writes the last bytes of the reply and goes on with the connection; no wait.
  void WriteFinal(std::string bytes, bool close_after);
  bool KeepAlive() const { return keep_alive_ && !close_after_.load(); }
  void CloseAfterReply() { close_after_ = true; }
  bool BodyTooLarge() const { return body_too_large_.load(); }
  // Holds n bytes of body that the handler buffers from the peer memory budget until it
  // returns; false past the budget, and the request is then answered 503. Handler's thread.
  bool HoldBody(std::int64_t n);
  std::uint64_t MaxBodyBytes() const { return max_body_.load(); }
  void SetMaxBodyBytes(std::uint64_t n) { max_body_ = n; }
  // Hands the socket to a WebSocket connection after its handshake; HTTP ends here.
  ostrel::Result<WsConnRef> AcceptWebSocket(const WsOptions& options,
                                            const WsBeforeAnswer& before_answer);
  // The console accepted the credentials of the request being served: until the next request
  // begins (and for the life of a WebSocket it becomes) the connection keeps the console's
  // rank, its handler never yields, and its body is not held from the peer memory budget. Any
  // thread.
  void AdmitAsConsole();
  std::shared_ptr<const dnet::Activity> BodyActivity() const { return activity_; }

 private:
  // Sets the deadline of the operation being started, or none between operations (a handler
  // that computes for long is not cut). Only stores it: the timer wakes at the time it was
  // armed for and looks again, so a deadline that moves on with every request costs no timer
  // operation (arming one per request took a seventh of a small reply's time). Any thread.
  void SetDeadline(Deadline at) {
    Clock::rep v = at ? at->time_since_epoch().count() : kNoDeadline;
    deadline_ = v;
    if (v < armed_at_.load()) {
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->ArmTimer(); });
    }
  }
  // On the strand.
  void ArmTimer();
  void OnTimer(boost::system::error_code ec);
  Deadline ReadDeadline() const { return Earliest(read_deadline_, After(srv_->read_idle_timeout)); }
  Deadline WriteDeadline() const {
    return Earliest(write_deadline_, After(srv_->write_idle_timeout));
  }
  // Every write of the reply gets a fresh idle deadline within the total one.
  auto WriteProgress() {
    return [this](const boost::system::error_code& ec, std::size_t) -> std::size_t {
      if (ec) return 0;
      activity_->MovedAt(Now());
      SetDeadline(WriteDeadline());
      return 64 * 1024;
    };
  }

  // Runs a completion on the strand; what it throws is recorded and ends this connection
  // alone, and a handler waiting on it is released.
  template <class F>
  void Guarded(F&& fn) {
    if (!utils::PanicHandlerWithDebugString("http connection " + remote_, std::forward<F>(fn))) {
      Fail();
    }
  }
  void Fail();

  void ReadHeader();
  // Reads and parses the head a piece at a time (as the parser library's own read does): past
  // the kept buffer its room is held from the peer memory budget while it arrives, and a head
  // with no room there is answered 503.
  void ReadHeadPart();
  void OnHeadRead(boost::system::error_code ec, std::size_t n);
  void OnHeader(boost::system::error_code ec);
  void RejectAndClose(int code);
  void Dispatch();
  void RunHandler(std::shared_ptr<Request> req);
  void StartBodyRead(std::span<std::uint8_t> out);
  void OnBodyRead(std::span<std::uint8_t> out, boost::system::error_code ec);
  void CompleteBodyRead(std::size_t n, ostrel::Error err);
  void CompleteWrite(boost::system::error_code ec);
  void AfterReply(bool close);
  void Drain(std::uint64_t drained);
  // The status for a body read that failed: what its framing broke (400, 431), or 0 when the
  // client went.
  int BodyErrorStatus(const boost::system::error_code& ec) const;
  // Bounds the read buffer for reading a head or a body (never below what it holds).
  void LimitReadBuffer(std::size_t n) { buf_.max_size(std::max(n, buf_.size())); }
  // Ends sending and drops what the client still sends until it closes, kLingerTime has
  // passed or kMaxLingerBytes came; then closes.
  void CloseAfterLinger();
  void Linger(std::size_t dropped);
  void CloseSocket() {
    // An upgraded connection belongs to its WebSocket now.
    if (hijacked_.load()) return;
    // The handler thread is sending the end of a reply itself: close once it is done.
    if (!io_mu_.TryLock()) {
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
      return;
    }
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    io_mu_.Unlock();
  }
  // Sends what the socket takes at once, from the handler's thread; the bytes sent.
  std::size_t SendNow(std::string_view bytes);
  // The time of the budget's clock, which stamps the connection's activity.
  ostrel::MonoTime Now() const { return srv_->budget->Clock().Mono(); }

  static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();
  // The order in which the connections of the heaviest address yield.
  static constexpr int kUnfinished = dnet::ShareHolder::kUnfinished,
                       kIdle = dnet::ShareHolder::kIdle, kAnswering = dnet::ShareHolder::kAnswering,
                       kConsole = dnet::ShareHolder::kConsole, kNever = dnet::ShareHolder::kNever;
  // The connection's rank while it does what `rank` says; a request the console admitted keeps
  // the console's rank while it is served.
  int ConnRank(int rank) const {
    return console_.load(std::memory_order_relaxed) ? kConsole : rank;
  }
  int HandlerRank(int rank) const {
    return console_.load(std::memory_order_relaxed) ? kNever : rank;
  }
  // While a handler waits on its client, it may be cut for another address once the client
  // stops reading or sending.
  class WaitingOnClient {
   public:
    explicit WaitingOnClient(HttpConn& c) : c_(c) {
      c_.handler_share_.SetRank(c_.HandlerRank(kUnfinished));
      c_.conn_share_.SetRank(c_.ConnRank(kUnfinished));
    }
    ~WaitingOnClient() {
      c_.handler_share_.SetRank(kNever);
      c_.conn_share_.SetRank(c_.ConnRank(c_.answer_rank_.load(std::memory_order_relaxed)));
    }

   private:
    HttpConn& c_;
  };

  beast::tcp_stream stream_;
  asio::steady_timer timer_;  // used on the strand only
  // When the current operation must end, and when the timer wakes (set on the strand only):
  // kNoDeadline for none. Sequentially consistent: a deadline set off the strand just as the
  // timer wakes is seen by one of the two.
  std::atomic<Clock::rep> deadline_{kNoDeadline};
  std::atomic<Clock::rep> armed_at_{kNoDeadline};
  bool timed_out_ = false;  // on the strand
  std::shared_ptr<ServerShared> srv_;
  beast::flat_buffer buf_;
  // The request being read and the parser filling it: made on the strand for each request,
  // read by the handler after the hand-over.
  std::shared_ptr<Request> req_;
  std::optional<RequestParser> parser_;
  const std::string remote_;
  const dnet::PeerAddress peer_;
  // The connection's place among its address's connections; a WebSocket takes it over.
  dnet::ShareLease conn_share_;
  // When and how fast bytes came or went on it, by which its shares and buffers are judged;
  // whether the head, and the body, of the request came.
  const std::shared_ptr<dnet::Activity> activity_;
  bool head_begun_ = false;
  bool body_begun_ = false;
  // Whether the console accepted the credentials of the request being served
  // (AdmitAsConsole); cleared as the next request begins.
  std::atomic<bool> console_{false};
  // The request's place among its address's handlers: taken when its head is handed to the
  // handler pool, given back when the handler returns.
  dnet::ShareLease handler_share_;
  // Whether a request was answered on the connection: waiting for the next is idle.
  bool answered_ = false;
  // The rank of the connection while its request is answered: on the console's own pages it
  // yields last.
  std::atomic<int> answer_rank_{kAnswering};
  Deadline read_deadline_;
  Deadline write_deadline_;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  std::uint64_t body_read_ = 0;
  std::atomic<std::uint64_t> max_body_{0};
  std::atomic<bool> close_after_{false};
  std::atomic<bool> body_too_large_{false};
  // What the body's framing broke, answered when the handler wrote nothing; 0 for nothing.
  std::atomic<int> body_reject_{0};
  std::atomic<bool> body_busy_{false};
  dnet::BudgetLease body_lease_;  // the handler's thread
  dnet::BudgetLease head_lease_;  // the read buffer's room past kUnbudgetedHead; I/O side
  std::atomic<bool> hijacked_{false};
  std::vector<std::uint8_t> drain_buf_;
  // Held by the handler thread while it ends a reply on the socket itself (nothing else is
  // under way on the connection then but a close from the server, which waits for it).
  ostrel::Mutex io_mu_;

  // The hand-over between the strand and a handler thread waiting for a body read or a write.
  ostrel::Mutex wait_mu_;
  std::condition_variable wait_cv_;
  bool read_done_ PEX_GUARDED_BY(wait_mu_) = false;
  std::size_t read_n_ PEX_GUARDED_BY(wait_mu_) = 0;
  ostrel::Error read_err_ PEX_GUARDED_BY(wait_mu_);
  bool body_eof_ PEX_GUARDED_BY(wait_mu_) = false;
  bool write_done_ PEX_GUARDED_BY(wait_mu_) = false;
  ostrel::Error write_err_ PEX_GUARDED_BY(wait_mu_);
};

class ConnUpgrade final : public WebSocketUpgrade {
 public:
  explicit ConnUpgrade(std::weak_ptr<HttpConn> conn) : conn_(std::move(conn)) {}
  ostrel::Result<WsConnRef> Accept(const WsOptions& options,
                                   WsBeforeAnswer before_answer) override {
    auto conn = conn_.lock();
    if (!conn) return {nullptr, ostrel::NewError("websocket: connection gone")};
    return conn->AcceptWebSocket(options, before_answer);
  }

 private:
  std::weak_ptr<HttpConn> conn_;
};

class ConnBodyReader final : public ostrel::Reader, public CappedBody {
 public:
  explicit ConnBodyReader(std::weak_ptr<HttpConn> conn) : conn_(std::move(conn)) {}
  ostrel::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    auto conn = conn_.lock();
    if (!conn) return {0, ostrel::ErrEOF()};
    return conn->ReadBody(buf);
  }
  std::uint64_t MaxBytes() const override {
    auto conn = conn_.lock();
    return conn ? conn->MaxBodyBytes() : 0;
  }
  void SetMaxBytes(std::uint64_t n) override {
    if (auto conn = conn_.lock()) conn->SetMaxBodyBytes(n);
  }
  bool HoldBuffered(std::int64_t n) override {
    auto conn = conn_.lock();
    return !conn || conn->HoldBody(n);
  }
  void Cut() override {
    if (auto conn = conn_.lock()) conn->Shutdown();
  }
  void AdmitAsConsole() override {
    if (auto conn = conn_.lock()) conn->AdmitAsConsole();
  }
  std::shared_ptr<const dnet::Activity> Activity() const override {
    auto conn = conn_.lock();
    return conn ? conn->BodyActivity() : nullptr;
  }

 private:
  std::weak_ptr<HttpConn> conn_;
};

void HttpConn::ArmTimer() {
  Clock::rep v = deadline_.load();
  if (hijacked_.load() || v >= armed_at_.load()) return;
  armed_at_ = v;
  timer_.expires_at(Clock::time_point(Clock::duration(v)));
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (auto self = weak.lock()) self->OnTimer(ec);
  });
}

void HttpConn::OnTimer(boost::system::error_code ec) {
  if (ec == asio::error::operation_aborted) return;  // armed again, earlier
  armed_at_ = kNoDeadline;
  Clock::rep v = deadline_.load();
  if (v == kNoDeadline) return;
  if (Clock::now().time_since_epoch().count() < v) return ArmTimer();
  timed_out_ = true;
  CloseSocket();
}

void HttpConn::ReadHeader() {
  // The console's rank follows the request that carried accepted credentials, not the
  // connection: a later request on it is a stranger's (behind a proxy that pools connections,
  // strangers' requests would inherit the admin's rank).
  console_ = false;
  conn_share_.SetRank(ConnRank(answered_ ? kIdle : kUnfinished));
  activity_->Rest();
  head_begun_ = false;
  body_begun_ = false;
  if (buf_.capacity() > kUnbudgetedHead) buf_.shrink_to_fit();
  if (buf_.capacity() <= kUnbudgetedHead) head_lease_.Release();
  // A head, and a body window of what the client sent after it.
  LimitReadBuffer(std::size_t{srv_->max_header_bytes} + kBodyReadBuffer);
  req_ = std::make_shared<Request>();
  parser_.emplace(*req_);
  parser_->header_limit(srv_->max_header_bytes);
  // The body cap is ours: a mux route may raise it after the head was read.
  parser_->body_limit(boost::none);
  max_body_ = srv_->max_body_bytes;
  body_read_ = 0;
  read_deadline_ = After(srv_->read_timeout);
  SetDeadline(read_deadline_);
  close_after_ = false;
  body_too_large_ = false;
  body_reject_ = 0;
  body_busy_ = false;
  continue_sent_ = false;
  {
    ostrel::MutexLock lock(wait_mu_);
    body_eof_ = false;
    read_err_ = nullptr;
  }
  ReadHeadPart();
}

void HttpConn::ReadHeadPart() {
  if (buf_.size() > 0) {
    beast::error_code ec;
    buf_.consume(parser_->put(buf_.data(), ec));
    if (ec != bhttp::error::need_more) return OnHeader(ec);
  }
  const std::size_t free_room = buf_.max_size() - buf_.size();
  if (free_room == 0) return OnHeader(bhttp::error::buffer_overflow);
  std::size_t room = std::max<std::size_t>(512, buf_.capacity() - buf_.size());
  // A head that did not end in its first read takes what waits at once: a long one comes in a
  // read or two instead of a read per doubling of the buffer.
  if (buf_.size() > 0) {
    boost::system::error_code ignored;
    room = std::max(room, stream_.socket().available(ignored));
  }
  room = std::min(room, std::min<std::size_t>(64 * 1024, free_room));
  auto space = buf_.prepare(room);
  if (buf_.capacity() > kUnbudgetedHead &&
      !head_lease_.GrowTo(static_cast<std::int64_t>(buf_.capacity() - kUnbudgetedHead),
                          "http request head")) {
    SetDeadline(std::nullopt);
    return RejectAndClose(503);
  }
  stream_.async_read_some(space,
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            self->Guarded([&] { self->OnHeadRead(ec, n); });
                          });
}

void HttpConn::OnHeadRead(boost::system::error_code ec, std::size_t n) {
  if (ec == asio::error::eof) {
    ec = {};
    if (parser_->got_some()) {
      parser_->put_eof(ec);
    } else {
      ec = bhttp::error::end_of_stream;
    }
    return OnHeader(ec);
  }
  if (ec) return OnHeader(ec);
  // A head is timed from its first byte; on a kept-alive connection it is no longer idle.
  if (n > 0 && !head_begun_) {
    head_begun_ = true;
    activity_->BeginHead(Now());
    conn_share_.SetRank(ConnRank(kUnfinished));
  }
  activity_->ReceivedAt(n, Now());
  buf_.commit(n);
  ReadHeadPart();
}

void HttpConn::RejectAndClose(int code) {
  auto reply = std::make_shared<std::string>(
      "HTTP/1.1 " + std::to_string(code) + " " + StatusText(code) +
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
      std::to_string(code) + " " + StatusText(code));
  write_deadline_ = After(srv_->write_timeout);
  asio::async_write(stream_, asio::buffer(*reply), WriteProgress(),
                    [self = shared_from_this(), reply](boost::system::error_code, std::size_t) {
                      self->Guarded([&] { self->AfterReply(true); });
                    });
}

void HttpConn::OnHeader(boost::system::error_code ec) {
  SetDeadline(std::nullopt);
  activity_->Rest();
  if (parser_->RejectStatus() != 0) return RejectAndClose(parser_->RejectStatus());
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return RejectAndClose(431);
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == asio::error::eof || ec == asio::error::operation_aborted ||
      ec == beast::error::timeout || ec == asio::error::connection_reset ||
      ec == asio::error::bad_descriptor) {
    return CloseSocket();
  }
  if (ec) return RejectAndClose(400);
  Request& req = *req_;
  auto [url, url_err] = ParseRequestTarget(req.request_uri);
  if (url_err) return RejectAndClose(400);
  req.url = std::move(url);
  req.proto_major = parser_->Version() / 10;
  req.proto_minor = parser_->Version() % 10;
  req.host = req.header.Get("Host");
  req.remote_addr = remote_;
  if (auto cl = parser_->content_length()) {
    req.content_length = static_cast<std::int64_t>(*cl);
  } else {
    req.content_length = parser_->chunked() ? -1 : 0;
  }
  req.body = std::make_shared<ConnBodyReader>(weak_from_this());
  if (parser_->upgrade() && req.method == "GET" && parser_->Version() >= 11 &&
      HasToken(req.header.Values("Upgrade"), "websocket")) {
    req.upgrade = std::make_shared<ConnUpgrade>(weak_from_this());
  }
  keep_alive_ = srv_->keep_alives && parser_->keep_alive();
  expect_continue_ = EqualFold(req.header.Get("Expect"), "100-continue") && !parser_->is_done();
  write_deadline_ = After(srv_->write_timeout);
  // The head is in: what holds it is the handler's.
  activity_->Complete();
  Dispatch();
}

void HttpConn::Dispatch() {
  std::shared_ptr<Request> req = req_;
  const Handler& h = srv_->handler ? *srv_->handler : DefaultServeMux();
  // A request its route refuses on its head (a console page without the credentials) is
  // answered here: a flood of them takes no handler and no slot of a lane from others.
  if (auto w = std::make_shared<ConnResponseWriter>(shared_from_this(), req); !h.Screen(*w, *req)) {
    answered_ = true;
    // Posted: sent at once, the reply would read the next request here, and a client that
    // sends a thousand refused requests at once would nest a thousand calls.
    return asio::post(stream_.get_executor(), [w] { w->Finish(); });
  }
  ostrel::Executor* lane = h.LaneFor(*req);
  if (lane == nullptr) lane = srv_->handlers;
  // One address's requests hold at most their share of the lane's handlers, waiting ones
  // included; the console's lane is counted apart from the plug-ins' routes.
  const std::shared_ptr<dnet::AddressShares>& table =
      lane == srv_->handlers ? srv_->handler_shares : HandlerShares(lane);
  const std::int64_t share = srv_->max_handlers_per_address;
  const dnet::Room room =
      share > 0 ? HandlerRoom(lane, table->Staying(), table->Held(peer_)) : dnet::Room::kPlenty;
  if (!handler_share_.Take(table, peer_, 1, dnet::Share{share, share}, room, "a request")) {
    return RejectAndClose(503);
  }
  // Waiting for a thread, the request has done nothing yet: once it waited a while it may be
  // cut as one that waits on its client (under a slow pool hundreds wait so, and none of the
  // heaviest's could yield otherwise).
  handler_share_.SetRank(HandlerRank(kUnfinished));
  answered_ = true;
  // A route's own lane is the console's pages, which its screen admitted.
  answer_rank_ = lane == srv_->handlers ? kAnswering : kConsole;
  conn_share_.SetRank(ConnRank(answer_rank_.load(std::memory_order_relaxed)));
  // Never run here: an I/O thread serves every other connection too.
  if (lane->Post([self = shared_from_this(), req = std::move(req)]() mutable {
        self->RunHandler(std::move(req));
      })) {
    handler_share_.Release();
    return RejectAndClose(503);
  }
}

void HttpConn::RunHandler(std::shared_ptr<Request> req) {
  handler_share_.SetRank(kNever);
  ConnResponseWriter w(shared_from_this(), req);
  HandlerRef h = srv_->handler;
  if (!h) h = std::shared_ptr<Handler>(&DefaultServeMux(), [](Handler*) {});
  // The thread's top: a panic that no mux caught is recorded and ends the connection.
  std::string path = req->url.Path;
  if (!utils::PanicHandlerWithDebugString(path, [&] { h->ServeHTTP(w, *req); })) {
    CloseAfterReply();
    if (!w.Written()) Error(w, "Internal Server Error", 500);
  }
  body_lease_.Release();
  // The thread waits on the client no more: only the end of the reply is left, sent without
  // waiting (and the next request may be dispatched before this returns).
  handler_share_.Release();
  if (hijacked_.load()) return;
  if (BodyTooLarge()) {
    CloseAfterReply();
    if (!w.Written()) Error(w, "413 Request Entity Too Large", 413);
  }
  if (int status = body_reject_.load(); status != 0) {
    CloseAfterReply();
    if (!w.Written()) Error(w, std::to_string(status) + " " + StatusText(status), status);
  }
  if (body_busy_.load()) {
    CloseAfterReply();
    if (!w.Written()) Error(w, "503 Service Unavailable", 503);
  }
  // A body refused for its declared length is not worth draining.
  if (req->content_length > 0 && static_cast<std::uint64_t>(req->content_length) > MaxBodyBytes())
    CloseAfterReply();
  if (!utils::PanicHandlerWithDebugString(path, [&] { w.Finish(); })) {
    CloseAfterReply();
    WriteFinal("", true);
  }
}

ostrel::Result<WsConnRef> HttpConn::AcceptWebSocket(const WsOptions& options,
                                                    const WsBeforeAnswer& before_answer) {
  using Ws = beast::websocket::stream<beast::tcp_stream>;
  if (hijacked_.exchange(true)) return {nullptr, ostrel::NewError("websocket: already upgraded")};
  // The handshake reads the head as the parser library holds it; every field fits there.
  auto head = std::make_shared<bhttp::request<bhttp::empty_body>>();
  auto made = std::make_shared<std::promise<std::shared_ptr<WsConnImpl<Ws>>>>();
  auto made_fut = made->get_future();
  asio::post(stream_.get_executor(), [self = shared_from_this(), options, head, made] {
    const Request& req = *self->req_;
    head->method_string(req.method);
    head->target(req.request_uri);
    head->version(req.proto_major * 10 + req.proto_minor);
    for (const auto& [name, values] : req.header.Fields()) {
      for (const auto& v : values)
        head->insert(name, v);
    }
    self->SetDeadline(std::nullopt);
    self->timer_.cancel();
    auto ws = std::make_shared<WsConnImpl<Ws>>(self->remote_, std::move(self->stream_));
    ws->Configure(options);
    ws->HoldWrites();
    // A WebSocket's place is its own from here: it streams, and yields by closing itself;
    // one the console admitted keeps the console's rank.
    ws->KeepConnShare(std::move(self->conn_share_), self->console_.load());
    made->set_value(ws);
  });
  std::shared_ptr<WsConnImpl<Ws>> ws;
  {
    ostrel::gotask::BlockingScope blocking;
    ws = made_fut.get();
  }
  if (before_answer) before_answer(ws);
  auto done = std::make_shared<std::promise<ostrel::Result<WsConnRef>>>();
  auto fut = done->get_future();
  asio::post(ws->Stream().get_executor(), [ws, head, done] {
    ws->Stream().async_accept(*head, [ws, head, done](boost::system::error_code ec) {
      ws->Answered(!ec);
      if (ec) return done->set_value({nullptr, ostrel::NewError("websocket: " + ec.message())});
      done->set_value({ws, nullptr});
    });
  });
  ostrel::gotask::BlockingScope blocking;
  return fut.get();
}

void HttpConn::AdmitAsConsole() {
  if (console_.exchange(true)) return;
  conn_share_.SetRank(kConsole);
  handler_share_.SetRank(kNever);
}

void HttpConn::Fail() {
  close_after_ = true;
  {
    ostrel::MutexLock lock(wait_mu_);
    if (!read_done_) {
      read_err_ = ErrUnexpectedEOF();
      read_done_ = true;
    }
    if (!write_done_) {
      write_err_ = ostrel::NewError("write tcp " + remote_ + ": connection failed");
      write_done_ = true;
    }
    wait_cv_.notify_all();
  }
  CloseSocket();
}

ostrel::Result<std::size_t> HttpConn::ReadBody(std::span<std::uint8_t> out) {
  ostrel::MutexLock lock(wait_mu_);
  if (body_eof_) return {0, ostrel::ErrEOF()};
  if (read_err_) return {0, read_err_};
  if (out.empty()) return {0, nullptr};
  read_done_ = false;
  lock.Unlock();
  asio::post(stream_.get_executor(), [self = shared_from_this(), out] {
    self->Guarded([&] { self->StartBodyRead(out); });
  });
  lock.Lock();
  // The handler waits on its client: the pool does not count on this thread meanwhile.
  ostrel::gotask::BlockingScope blocking;
  WaitingOnClient waiting(*this);
  wait_cv_.wait(lock.Native(), [&] {
    wait_mu_.AssertHeld();
    return read_done_;
  });
  if (read_err_) return {read_n_, read_err_};
  return {read_n_, body_eof_ ? ostrel::ErrEOF() : nullptr};
}

void HttpConn::StartBodyRead(std::span<std::uint8_t> out) {
  if (parser_->is_done()) return CompleteBodyRead(0, nullptr);
  std::uint64_t cap = max_body_.load();
  if (auto cl = parser_->content_length(); cl && *cl > cap) {
    body_too_large_ = true;
    close_after_ = true;
    return CompleteBodyRead(0, ErrBodyTooLarge());
  }
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue), WriteProgress(),
                      [self = shared_from_this(), out](boost::system::error_code ec, std::size_t) {
                        self->Guarded([&] {
                          if (ec) return self->CompleteBodyRead(0, ErrUnexpectedEOF());
                          self->StartBodyRead(out);
                        });
                      });
    return;
  }
  parser_->SetOutput(out);
  LimitReadBuffer(kBodyReadBuffer);
  // A read takes what the buffer has room for: the room the head left would bring the body
  // in pieces of under 1 KiB, each a round trip between the handler and this thread.
  buf_.reserve(std::min(out.size(), buf_.max_size()));
  SetDeadline(ReadDeadline());
  // The body's rate counts while its handler waits for it.
  if (!body_begun_) {
    body_begun_ = true;
    activity_->BeginBody(Now());
  } else {
    activity_->Resume();
  }
  bhttp::async_read_some(
      stream_, buf_, *parser_,
      [self = shared_from_this(), out](boost::system::error_code ec, std::size_t) {
        self->Guarded([&] { self->OnBodyRead(out, ec); });
      });
}

void HttpConn::OnBodyRead(std::span<std::uint8_t> out, boost::system::error_code ec) {
  std::size_t n = parser_->Filled();
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) {
    close_after_ = true;
    body_reject_ = BodyErrorStatus(ec);
    return CompleteBodyRead(n, ErrUnexpectedEOF());
  }
  activity_->ReceivedAt(n, Now());
  body_read_ += n;
  if (body_read_ > max_body_.load()) {
    body_too_large_ = true;
    close_after_ = true;
    return CompleteBodyRead(n, ErrBodyTooLarge());
  }
  // A chunk header alone gives no bytes yet: read on.
  if (n == 0 && !parser_->is_done()) return StartBodyRead(out);
  CompleteBodyRead(n, nullptr);
}

int HttpConn::BodyErrorStatus(const boost::system::error_code& ec) const {
  if (parser_->RejectStatus() != 0) return parser_->RejectStatus();
  if (ec == bhttp::error::buffer_overflow) {
    auto pending = buf_.data();
    return OverflowStatus(
        std::string_view(static_cast<const char*>(pending.data()), pending.size()));
  }
  if (!IsHttpError(ec) || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
    return 0;
  return 400;
}

bool HttpConn::HoldBody(std::int64_t n) {
  // What the console admitted is the admin's: its body is bounded by its route's cap alone.
  if (console_.load() || body_lease_.GrowTo(n, "http request body")) return true;
  body_busy_ = true;
  close_after_ = true;
  return false;
}

void HttpConn::CompleteBodyRead(std::size_t n, ostrel::Error err) {
  SetDeadline(std::nullopt);
  // A body all in is its handler's, however long that works; else the handler has what came
  // and nobody waits for more until it reads again.
  if (!err && parser_->is_done()) {
    activity_->Complete();
  } else {
    activity_->Pause();
  }
  ostrel::MutexLock lock(wait_mu_);
  read_n_ = n;
  read_err_ = std::move(err);
  if (!read_err_ && parser_->is_done()) body_eof_ = true;
  read_done_ = true;
  wait_cv_.notify_all();
}

ostrel::Error HttpConn::WriteAndWait(std::vector<asio::const_buffer> bufs) {
  {
    ostrel::MutexLock lock(wait_mu_);
    write_done_ = false;
    write_err_ = nullptr;
  }
  asio::post(stream_.get_executor(), [self = shared_from_this(), bufs = std::move(bufs)] {
    self->Guarded([&] {
      asio::async_write(self->stream_, bufs, self->WriteProgress(),
                        [self](boost::system::error_code ec, std::size_t) {
                          self->Guarded([&] { self->CompleteWrite(ec); });
                        });
    });
  });
  ostrel::MutexLock lock(wait_mu_);
  ostrel::gotask::BlockingScope blocking;
  WaitingOnClient waiting(*this);
  wait_cv_.wait(lock.Native(), [&] {
    wait_mu_.AssertHeld();
    return write_done_;
  });
  if (write_err_) close_after_ = true;
  return write_err_;
}

void HttpConn::CompleteWrite(boost::system::error_code ec) {
  SetDeadline(std::nullopt);
  if (ec && timed_out_) ec = beast::error::timeout;
  ostrel::MutexLock lock(wait_mu_);
  if (ec) write_err_ = ostrel::NewError("write tcp " + remote_ + ": " + dnet::AsioErrorText(ec));
  write_done_ = true;
  wait_cv_.notify_all();
}

std::size_t HttpConn::SendNow(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(stream_.socket().native_handle(), bytes.data() + sent, bytes.size() - sent,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

void HttpConn::WriteFinal(std::string bytes, bool close_after) {
  // The common end of a kept-alive exchange: the handler thread sends the reply when the
  // socket takes it at once and starts reading the next request itself, whose completion
  // comes back on the strand. No hand-over to an I/O thread is needed for it: nothing else
  // is under way on the connection while the handler runs.
  if (!close_after && parser_->is_done() && io_mu_.TryLock()) {
    std::size_t sent = SendNow(bytes);
    if (sent == bytes.size()) {
      ReadHeader();
      io_mu_.Unlock();
      return;
    }
    bytes.erase(0, sent);
    io_mu_.Unlock();
  }
  auto data = std::make_shared<std::string>(std::move(bytes));
  asio::post(stream_.get_executor(), [self = shared_from_this(), data, close_after] {
    self->Guarded([&] {
      if (data->empty()) return self->AfterReply(close_after);
      asio::async_write(self->stream_, asio::buffer(*data), self->WriteProgress(),
                        [self, data, close_after](boost::system::error_code ec, std::size_t) {
                          self->Guarded([&] { self->AfterReply(close_after || ec); });
                        });
    });
  });
}

void HttpConn::AfterReply(bool close) {
  if (close) return CloseAfterLinger();
  if (!parser_->is_done()) {
    // What is left of the body is read and dropped as it comes: the connection waits on its
    // client, judged by the body's rate (answered, it moved for as long as the read deadline).
    conn_share_.SetRank(ConnRank(kUnfinished));
    if (!body_begun_) {
      body_begun_ = true;
      activity_->BeginBody(Now());
    } else {
      activity_->Resume();
    }
    drain_buf_.resize(16 * 1024);
    return Drain(0);
  }
  ReadHeader();
}

void HttpConn::Drain(std::uint64_t drained) {
  if (parser_->is_done()) return ReadHeader();
  // Counted as read from the wire: chunk lines and trailers drain as body bytes do.
  if (drained > kMaxDrainBytes) return CloseAfterLinger();
  parser_->SetOutput(drain_buf_);
  LimitReadBuffer(kBodyReadBuffer);
  SetDeadline(ReadDeadline());
  bhttp::async_read_some(
      stream_, buf_, *parser_,
      [self = shared_from_this(), drained](boost::system::error_code ec, std::size_t parsed) {
        self->Guarded([&] {
          if (ec == bhttp::error::need_buffer) ec = {};
          // A broken body gets the reply already sent out before the close.
          if (ec && self->BodyErrorStatus(ec) != 0) return self->CloseAfterLinger();
          if (ec) return self->CloseSocket();
          self->activity_->ReceivedAt(parsed, self->Now());
          self->Drain(drained + parsed);
        });
      });
}

void HttpConn::CloseAfterLinger() {
  if (hijacked_.load()) return;
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Nothing read from here on is kept: the read buffer and its room in the budget go now.
  buf_.clear();
  buf_.shrink_to_fit();
  head_lease_.Release();
  SetDeadline(Clock::now() + kLingerTime);
  Linger(0);
}

void HttpConn::Linger(std::size_t dropped) {
  const int fd = stream_.socket().native_handle();
  char drop[kLingerRead];
  for (std::size_t turn = 0; turn < kLingerTurn;) {
    const ssize_t n = ::recv(fd, drop, sizeof drop, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(),
                                                           dropped](boost::system::error_code ec) {
        if (ec) return self->CloseSocket();
        self->Linger(dropped);
      });
      return;
    }
    if (n <= 0) return CloseSocket();
    dropped += static_cast<std::size_t>(n);
    turn += static_cast<std::size_t>(n);
    if (dropped > kMaxLingerBytes) return CloseSocket();
  }
  // More waits: the next turn comes after the other connections' (a wait would see no new edge).
  asio::post(stream_.get_executor(),
             [self = shared_from_this(), dropped] { self->Linger(dropped); });
}

std::string ConnResponseWriter::HeadText() {
  std::string head = "HTTP/1.1 " + std::to_string(status_) + " " + StatusText(status_) + "\r\n";
  for (const auto& [name, values] : sent_.Fields()) {
    for (const auto& v : values) {
      head += name;
      head += ": ";
      // A value may not break the header into further lines.
      for (char c : v)
        head += (c == '\r' || c == '\n') ? ' ' : c;
      head += "\r\n";
    }
  }
  head += "\r\n";
  return head;
}

ostrel::Error ConnResponseWriter::CommitLocked(bool final) {
  committed_ = true;
  bool body_allowed = BodyAllowedForStatus(status_);
  if (!sent_.Has("Date")) sent_.Set("Date", DateNow());
  if (body_allowed && body_called_ && !sent_.Has("Content-Type") &&
      !sent_.Has("Transfer-Encoding")) {
    sent_.Set("Content-Type", DetectContentType(buf_));
  }
  if (std::string cl = sent_.Get("Content-Length"); !cl.empty()) {
    declared_ = ostrel::StrToInt64Def(cl, -1);
    if (declared_ < 0) sent_.Del("Content-Length");
  }
  if (!body_allowed) {
    sent_.Del("Content-Length");
    sent_.Del("Transfer-Encoding");
  } else if (declared_ < 0 && !sent_.Has("Transfer-Encoding")) {
    if (final) {
      // A HEAD reply names the length of what the handler wrote, when it fitted the buffer.
      if (!head_only_) {
        sent_.Set("Content-Length", std::to_string(buf_.size()));
      } else if (written_ <= static_cast<std::int64_t>(kReplyBufferSize)) {
        sent_.Set("Content-Length", std::to_string(written_));
      }
    } else if (req_->proto_major == 1 && req_->proto_minor >= 1) {
      sent_.Set("Transfer-Encoding", "chunked");
      chunked_ = true;
    } else {
      conn_->CloseAfterReply();
    }
  }
  if (EqualFold(sent_.Get("Connection"), "close")) conn_->CloseAfterReply();
  bool keep = conn_->KeepAlive();
  if (!keep) {
    sent_.Set("Connection", "close");
  } else if (req_->proto_minor == 0 && req_->proto_major == 1) {
    sent_.Set("Connection", "keep-alive");
  }
  std::string head = HeadText();
  if (head_only_ || !body_allowed) buf_.clear();
  if (final) {
    std::string out = std::move(head);
    if (chunked_ && !buf_.empty())
      out += ChunkHead(buf_.size()) + buf_ + "\r\n";
    else
      out += buf_;
    if (chunked_) out += "0\r\n\r\n";
    buf_.clear();
    if (declared_ >= 0 && written_ < declared_ && !head_only_) conn_->CloseAfterReply();
    conn_->WriteFinal(std::move(out), !conn_->KeepAlive());
    return nullptr;
  }
  std::string prefix = chunked_ && !buf_.empty() ? ChunkHead(buf_.size()) : std::string();
  std::vector<asio::const_buffer> bufs{asio::buffer(head)};
  if (!prefix.empty()) bufs.push_back(asio::buffer(prefix));
  if (!buf_.empty()) bufs.push_back(asio::buffer(buf_));
  if (!prefix.empty()) bufs.push_back(asio::buffer("\r\n", 2));
  ostrel::Error err = conn_->WriteAndWait(std::move(bufs));
  buf_.clear();
  return err;
}

ostrel::Result<std::size_t> ConnResponseWriter::Write(ostrel::ByteView data) {
  ostrel::MutexLock lock(mu_);
  WriteHeaderLocked(200);
  body_called_ = true;
  if (write_err_) return {0, write_err_};
  if (!BodyAllowedForStatus(status_)) {
    return {0,
            ostrel::NewError("http: request method or response status code does not allow body")};
  }
  written_ += static_cast<std::int64_t>(data.size());
  if (declared_ >= 0 && written_ > declared_) {
    return {0, ostrel::NewError("http: wrote more than the declared Content-Length")};
  }
  if (!committed_) {
    // HEAD replies keep only what sniffing and the length need.
    if (!head_only_ || buf_.size() < kReplyBufferSize) buf_.append(data.view());
    if (buf_.size() <= kReplyBufferSize || head_only_) return {data.size(), nullptr};
    write_err_ = CommitLocked(false);
    if (write_err_) return {0, write_err_};
    if (declared_ >= 0 && written_ > declared_) {
      return {0, ostrel::NewError("http: wrote more than the declared Content-Length")};
    }
    return {data.size(), nullptr};
  }
  if (head_only_ || data.empty()) return {data.size(), nullptr};
  std::vector<asio::const_buffer> bufs;
  std::string prefix;
  if (chunked_) {
    prefix = ChunkHead(data.size());
    bufs.push_back(asio::buffer(prefix));
  }
  bufs.push_back(asio::buffer(data.data(), data.size()));
  if (chunked_) bufs.push_back(asio::buffer("\r\n", 2));
  write_err_ = conn_->WriteAndWait(std::move(bufs));
  if (write_err_) return {0, write_err_};
  return {data.size(), nullptr};
}

void ConnResponseWriter::Flush() {
  ostrel::MutexLock lock(mu_);
  WriteHeaderLocked(200);
  if (!committed_ && !write_err_) write_err_ = CommitLocked(false);
}

void ConnResponseWriter::Finish() {
  ostrel::MutexLock lock(mu_);
  WriteHeaderLocked(200);
  if (!committed_) {
    (void)CommitLocked(true);  // the final write reports nothing back
    return;
  }
  if (write_err_) return conn_->WriteFinal("", true);
  if (declared_ >= 0 && written_ < declared_ && !head_only_) conn_->CloseAfterReply();
  conn_->WriteFinal(chunked_ && !head_only_ ? "0\r\n\r\n" : "", !conn_->KeepAlive());
}

}  // namespace

void StartHttpConn(tcp::socket socket, std::string remote, dnet::ShareLease conn_share,
                   std::shared_ptr<ServerShared> srv) {
  std::make_shared<HttpConn>(std::move(socket), std::move(remote), std::move(conn_share),
                             std::move(srv))
      ->Start();
}

}  // namespace goutils::gohttp
