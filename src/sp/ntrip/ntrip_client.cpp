// The NTRIP client engine's loop as an async chain on its strand: dial gate, dial, request,
// reply judgement, streaming reads and closing; hooks in order on a serial executor; writes
// through the socket's ordered queue.
#include "sp/ntrip/ntrip_client.h"

#include <array>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <utility>

#include "goutils/gis/nmea.h"
#include "goutils/utils/panic_handler.h"
#include "ostrel/base64.h"
#include "ostrel/connstring.h"
#include "ostrel/executor.h"
#include "ostrel/format.h"
#include "ostrel/io.h"
#include "ostrel/strings.h"
#include "sp/ntrip/ntrip_asio.h"
#include "sp/ntrip/reply_judge.h"

namespace sp::ntrip {

using namespace detail;  // NOLINT: the package's own socket pieces

namespace {

ostrel::Mutex& TimeoutsMu() {
  static auto* mu = new ostrel::Mutex;
  return *mu;
}

NtripTimeouts& Timeouts() PEX_REQUIRES(TimeoutsMu()) {
  static auto* t = new NtripTimeouts;
  return *t;
}

constexpr std::size_t kDefaultBlock = 1024;
constexpr ostrel::Duration kGatePoll = 100 * ostrel::kMillisecond;

// The sentence read as GGA, its time field set to the current UTC time.
std::string NmeaWithCurrentTime(std::string_view sentence) {
  goutils::gis::NMEA nmea = goutils::gis::NewNMEA();
  (void)nmea.ParseText(ostrel::Trim(sentence));  // an unreadable sentence still encodes
  nmea.UpdateUTCTime();
  return nmea.Encode();
}

}  // namespace

NtripTimeouts DefaultNtripTimeouts() {
  ostrel::MutexLock lock(TimeoutsMu());
  return Timeouts();
}

void SetDefaultNtripTimeouts(const NtripTimeouts& t) {
  ostrel::MutexLock lock(TimeoutsMu());
  Timeouts() = t;
}

struct NtripClient::Impl {
  Impl() : strand(NewStrand()), timer(strand), reply_timer(strand), hooks(HookParent()) {}

  Strand strand;
  asio::steady_timer timer;        // dial gate, pause after a block
  asio::steady_timer reply_timer;  // the reply judgement's deadline
  // The loop's state, touched on the strand only.
  std::shared_ptr<Dialer> dialer;
  SocketRef socket;
  std::shared_ptr<SocketWriter> writer;
  std::uint64_t gen = 0;  // connections made
  bool judging = false;
  bool paused = false;
  bool dialed = false;
  std::chrono::steady_clock::time_point last_dial;
  ostrel::BytesBuilder reply;
  std::unique_ptr<ReplyJudge> judge;
  std::array<std::uint8_t, kReplyReadSize> piece{};

  ostrel::SerialExecutor hooks;
  ostrel::Mutex run_mu;
  std::condition_variable run_cv;
  bool running PEX_GUARDED_BY(run_mu) = false;
};

NtripClient::NtripClient() : impl_(std::make_unique<Impl>()) {
  ostrel::MutexLock lock(mu_);
  timeouts_ = DefaultNtripTimeouts();
}

NtripClient::~NtripClient() = default;

template <class F>
void NtripClient::Hook(F&& fn) {
  // Hooks hold the engine, so it outlives every queued call.
  (void)impl_->hooks.Post([self = shared_from_this(), fn = std::forward<F>(fn)]() mutable {
    if (!goutils::utils::PanicHandler([&] { fn(*self); })) {
      self->RequestDis("处理事件时出现了异常");
    }
  });  // the queue is stopped only by the engine's destruction, and its parent never refuses
}

int NtripClient::CheckStart() {
  ostrel::MutexLock lock(lk_);
  if (startedflag_.load() == 1) return 0;
  startedflag_ = 1;
  execflag_ = 1;
  {
    ostrel::MutexLock run(impl_->run_mu);
    impl_->running = true;
  }
  asio::post(impl_->strand, [self = shared_from_this()] { self->Turn(); });
  return 1;
}

void NtripClient::RequestDis(std::string_view reason) {
  std::int32_t expected = 0;
  if (disflag_.compare_exchange_strong(expected, 1)) {
    ostrel::MutexLock lock(mu_);
    disreason_ = std::string(reason);
  }
  asio::post(impl_->strand, [self = shared_from_this()] {
    CloseSocket(self->impl_->socket);
    if (self->impl_->writer) self->impl_->writer->Abandon();
  });
}

void NtripClient::RequestStop(std::string_view reason) {
  stopflag_ = 1;
  RequestDis(reason);
  asio::post(impl_->strand, [self = shared_from_this()] {
    self->impl_->timer.cancel();
    if (self->impl_->dialer) self->impl_->dialer->Cancel();
  });
}

void NtripClient::StopAndWait() {
  RequestStop("Stop");
  WaitShutdown();
}

void NtripClient::WaitShutdown() {
  ostrel::MutexLock lock(impl_->run_mu);
  impl_->run_cv.wait(lock.Native(), [&] {
    impl_->run_mu.AssertHeld();
    return !impl_->running;
  });
}

void NtripClient::Reset() {
  stopflag_ = 0;
  disflag_ = 0;
  startedflag_ = 0;
  CleanEvent();
  ostrel::MutexLock lock(mu_);
  responseAuth_.clear();
  lastDialAddr_.clear();
  dialProxyAddr_.clear();
  requestService_.clear();
  requestRawHead_.clear();
  addr_.clear();
  user_.clear();
  pass_.clear();
  userAgent_.clear();
  disreason_.clear();
  sleepRecvDuration_ = -ostrel::kNanosecond;
}

void NtripClient::CleanEvent() {
  OnBeforeWriteBuf = nullptr;
  OnWriteBuf = nullptr;
  OnBeforeConnect = nullptr;
  OnConnectFail = nullptr;
  OnConnected = nullptr;
  OnBuildRequestHead = nullptr;
  OnResponseAuth = nullptr;
  OnRecvBuf = nullptr;
  OnDisconnected = nullptr;
  OnMakeRecvBlock = nullptr;
}

namespace {

bool Store(std::string& field, std::string_view value) {
  if (field == value) return false;
  field = std::string(value);
  return true;
}

}  // namespace

bool NtripClient::ConfigConnectString(std::string_view connstr) {
  const ostrel::ConnString cs = ostrel::ParseConnString(connstr);
  const std::string mount(ostrel::Split2Str(cs.Path, "/").first);
  ostrel::MutexLock lock(mu_);
  bool changed = Store(addr_, cs.Host);
  changed |= Store(user_, cs.User);
  changed |= Store(pass_, cs.Password);
  changed |= Store(requestService_, mount);
  return changed;
}

bool NtripClient::ConfigDialAddr(std::string_view proxy) {
  ostrel::MutexLock lock(mu_);
  return Store(dialProxyAddr_, proxy);
}

bool NtripClient::ConfigRemoteAddr(std::string_view addr) {
  ostrel::MutexLock lock(mu_);
  return Store(addr_, addr);
}

bool NtripClient::ConfigRequestService(std::string_view mountpoint) {
  ostrel::MutexLock lock(mu_);
  return Store(requestService_, mountpoint);
}

bool NtripClient::ConfigUserAgent(std::string_view agent) {
  ostrel::MutexLock lock(mu_);
  return Store(userAgent_, agent);
}

bool NtripClient::ConfigUserPass(std::string_view user, std::string_view pass) {
  ostrel::MutexLock lock(mu_);
  bool changed = Store(user_, user);
  changed |= Store(pass_, pass);
  return changed;
}

void NtripClient::SetUser(std::string_view user) {
  ostrel::MutexLock lock(mu_);
  user_ = std::string(user);
}

void NtripClient::SetPass(std::string_view pass) {
  ostrel::MutexLock lock(mu_);
  pass_ = std::string(pass);
}

void NtripClient::ConfigReconnectMinInterval(ostrel::Duration d) {
  ostrel::MutexLock lock(mu_);
  reconnectMinInterval_ = d < 100 * ostrel::kMillisecond ? ostrel::kSecond : d;
}

void NtripClient::SetBlockTime(ostrel::Time t) {
  ostrel::MutexLock lock(mu_);
  blockTime_ = t;
}

void NtripClient::SetSleepRecvDuration(ostrel::Duration d) {
  ostrel::MutexLock lock(mu_);
  sleepRecvDuration_ = d;
}

void NtripClient::SetTimeouts(const NtripTimeouts& t) {
  ostrel::MutexLock lock(mu_);
  timeouts_ = t;
}

std::string NtripClient::GetUser() const {
  ostrel::MutexLock lock(mu_);
  return user_;
}

std::string NtripClient::GetUserAgent() const {
  ostrel::MutexLock lock(mu_);
  return userAgent_;
}

std::string NtripClient::GetRequestService() const {
  ostrel::MutexLock lock(mu_);
  return requestService_;
}

std::string NtripClient::GetRemoteAddr() const {
  ostrel::MutexLock lock(mu_);
  return addr_;
}

std::string NtripClient::GetLatestRequestRawHead() const {
  ostrel::MutexLock lock(mu_);
  return requestRawHead_;
}

std::string NtripClient::GetDisReason() const {
  ostrel::MutexLock lock(mu_);
  return disreason_;
}

std::string NtripClient::GetResponseAuth() const {
  ostrel::MutexLock lock(mu_);
  return responseAuth_;
}

ostrel::Time NtripClient::LastConnectTime() const {
  ostrel::MutexLock lock(mu_);
  return lastConnectTime_;
}

ostrel::Duration NtripClient::ReconnectMinInterval() const {
  ostrel::MutexLock lock(mu_);
  return reconnectMinInterval_;
}

std::string NtripClient::ConnString(bool mask) const {
  ostrel::MutexLock lock(mu_);
  if (mask) return ostrel::Sprintf("%s:***@%s/%s", user_, lastDialAddr_, requestService_);
  return ostrel::Sprintf("%s:%s@%s/%s", user_, pass_, lastDialAddr_, requestService_);
}

void NtripClient::Turn() {
  if (stopflag_.load() == 1) return Finish();
  Gate();
}

void NtripClient::Gate() {
  const auto now = std::chrono::steady_clock::now();
  ostrel::Duration wait{0};
  // Hooks that cannot keep up hold the next dial, as a hook running in the loop would.
  if (impl_->hooks.Pending() > static_cast<std::size_t>(kMaxPendingBlocks)) wait = kGatePoll;
  {
    ostrel::MutexLock lock(mu_);
    if (!blockTime_.IsZero()) wait = std::max(wait, blockTime_.Sub(ostrel::Time::Now()));
    if (impl_->dialed) {
      const auto next = impl_->last_dial + reconnectMinInterval_;
      if (next > now)
        wait = std::max(wait, std::chrono::duration_cast<ostrel::Duration>(next - now));
    }
  }
  auto again = [self = shared_from_this()](boost::system::error_code) { self->Turn(); };
  if (wait > ostrel::Duration{0}) {
    impl_->timer.expires_after(ToSteady(wait));
    return impl_->timer.async_wait(again);
  }
  if (!OnBeforeConnect) return Dial();
  Hook([](NtripClient& self) {
    const bool ok = self.OnBeforeConnect(self, self.LastConnectTime());
    asio::post(self.impl_->strand, [s = self.shared_from_this(), ok] {
      if (s->stopflag_.load() == 1) return s->Finish();
      if (ok) return s->Dial();
      s->impl_->timer.expires_after(ToSteady(kGatePoll));
      s->impl_->timer.async_wait([s](boost::system::error_code) { s->Turn(); });
    });
  });
}

void NtripClient::Dial() {
  std::string proxy, addr;
  ostrel::Duration timeout;
  {
    ostrel::MutexLock lock(mu_);
    lastConnectTime_ = ostrel::Time::Now();
    proxy = dialProxyAddr_;
    addr = addr_;
    lastDialAddr_ = proxy.empty() ? addr : ostrel::Sprintf("%s,%s", proxy, addr);
    timeout = timeouts_.dial;
  }
  impl_->dialed = true;
  impl_->last_dial = std::chrono::steady_clock::now();
  impl_->dialer = std::make_shared<Dialer>(impl_->strand);
  impl_->dialer->Start(
      proxy, addr, timeout, [self = shared_from_this()](SocketRef s, ostrel::Error err) {
        Impl& im = *self->impl_;
        im.dialer.reset();
        if (err && self->stopflag_.load() == 1) return self->Turn();
        if (err) {
          self->Hook([err](NtripClient& c) {
            if (c.OnConnectFail) c.OnConnectFail(c, err);
          });
          return self->Turn();
        }
        NtripTimeouts t;
        {
          ostrel::MutexLock lock(self->mu_);
          t = self->timeouts_;
        }
        im.socket = s;
        im.writer = std::make_shared<SocketWriter>(im.strand, s, t.write, t.max_pending_write);
        im.gen++;
        self->authstate_ = 0;
        self->disflag_ = 0;
        self->conn_up_ = true;
        self->Request(im.gen);
      });
}

std::string NtripClient::BuildRequest() {
  std::string service, agent, user, pass;
  {
    ostrel::MutexLock lock(mu_);
    service = requestService_;
    agent = userAgent_.empty() ? std::string(kDefaultUserAgent) : userAgent_;
    user = user_;
    pass = pass_;
  }
  ostrel::BytesBuilder head;
  head.Appendf("GET /%s HTTP/1.0\r\n", service);
  head.Appendf("User-Agent: NTRIP %s\r\n", agent);
  if (!user.empty()) {
    head.Appendf("Authorization: Basic %s\r\n", ostrel::Base64Encode(user + ":" + pass));
  }
  if (OnBuildRequestHead) OnBuildRequestHead(*this, head);
  head.AppendStr("\r\n");
  return std::string(head.String());
}

// After the dial: OnConnected, the stop test and the request run as one hook call, so they
// keep their order with the other hooks; the reply is read back on the strand.
void NtripClient::Request(std::uint64_t gen) {
  Hook([gen](NtripClient& self) {
    if (self.OnConnected) self.OnConnected(self);
    auto back = [&self](auto step) { asio::post(self.impl_->strand, step); };
    if (self.stopflag_.load() == 1) {
      return back([s = self.shared_from_this()] {
        s->CloseConn("stop!!!");
        s->Turn();
      });
    }
    std::string head = self.BuildRequest();
    {
      ostrel::MutexLock lock(self.mu_);
      self.requestRawHead_ = head;
    }
    // Written as WriteBuf writes, without holding this thread: the strand judges the reply
    // once the request is out.
    auto judge = [s = self.shared_from_this(), gen](const ostrel::Error& err) {
      if (gen != s->impl_->gen) return;
      if (err) {
        s->CloseConn("write request head err:" + err->Error());
        return s->Turn();
      }
      s->Judge(gen);
    };
    if (!self.conn_up_.load()) return back([judge] { judge(ostrel::ErrClosedPipe()); });
    ostrel::Bytes bytes = ostrel::Bytes::Own(std::move(head));
    if (self.OnBeforeWriteBuf) bytes = self.OnBeforeWriteBuf(self, std::move(bytes));
    if (bytes.empty()) return back([judge] { judge(nullptr); });
    bytes = bytes.Detach();
    self.EnqueueWrite(bytes, [s = self.shared_from_this(), bytes, judge](ostrel::Error err) {
      if (!err) {
        s->Hook([bytes](NtripClient& c) {
          if (c.OnWriteBuf) c.OnWriteBuf(c, bytes);
        });
      }
      judge(err);
    });
  });
}

void NtripClient::Judge(std::uint64_t gen) {
  Impl& im = *impl_;
  if (!im.socket) return Turn();
  ostrel::Duration deadline;
  {
    ostrel::MutexLock lock(mu_);
    deadline = timeouts_.reply;
  }
  im.reply.Reset();
  im.judge = std::make_unique<ReplyJudge>(im.reply);
  im.judging = true;
  im.reply_timer.expires_after(ToSteady(deadline));
  im.reply_timer.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    Impl& im = *self->impl_;
    if (ec || !im.judging || gen != im.gen) return;
    im.judge->Finish(ReplyJudge::End::kDeadline);
    self->Concluded();
  });
  ReadReply(gen);
}

void NtripClient::ReadReply(std::uint64_t gen) {
  Impl& im = *impl_;
  im.socket->async_read_some(
      asio::buffer(im.piece),
      [self = shared_from_this(), gen](boost::system::error_code ec, std::size_t n) {
        Impl& im = *self->impl_;
        if (!im.judging || gen != im.gen) return;
        if (!ec) {
          if (im.judge->Feed(std::span<const std::uint8_t>(im.piece.data(), n))) {
            return self->Concluded();
          }
          return self->ReadReply(gen);
        }
        if (ec == asio::error::eof) {
          im.judge->Finish(ReplyJudge::End::kClosed);
        } else {
          im.judge->Finish(ReplyJudge::End::kError, ostrel::NewError(ReadErrorText(ec)));
        }
        self->Concluded();
      });
}

void NtripClient::Concluded() {
  Impl& im = *impl_;
  im.judging = false;
  im.reply_timer.cancel();
  const ReplyVerdict v = im.judge->Verdict();
  authstate_ = v.state;
  {
    ostrel::MutexLock lock(mu_);
    responseAuth_ = v.text;
  }
  Hook([v](NtripClient& c) {
    if (c.OnResponseAuth) c.OnResponseAuth(c, v.text, v.state == 1 ? nullptr : v.err);
  });
  if (v.state != 1) {
    CloseConn(v.text);
    return Turn();
  }
  if (im.reply.Len() > 0) Deliver(ostrel::Bytes::Copy(im.reply.String()));
  ReadNext();
}

int NtripClient::Deliver(ostrel::Bytes bytes) {
  const int queued = pending_blocks_.fetch_add(1) + 1;
  Hook([bytes](NtripClient& c) {
    if (c.OnRecvBuf) c.OnRecvBuf(c, bytes);
    if (c.pending_blocks_.fetch_sub(1) == kMaxPendingBlocks) {
      asio::post(c.impl_->strand, [s = c.shared_from_this()] { s->Resume(); });
    }
  });
  return queued;
}

void NtripClient::ReadNext() {
  Impl& im = *impl_;
  if (!im.socket) return Turn();
  std::vector<std::uint8_t> block;
  if (OnMakeRecvBlock) block = OnMakeRecvBlock();
  if (block.empty()) block.resize(kDefaultBlock);
  auto buf = std::make_shared<std::vector<std::uint8_t>>(std::move(block));
  im.socket->async_read_some(asio::buffer(*buf), [self = shared_from_this(), buf, gen = im.gen](
                                                     boost::system::error_code ec, std::size_t n) {
    Impl& im = *self->impl_;
    if (gen != im.gen) return;
    if (ec) {
      self->CloseConn("接收数据出现异常:" + ReadErrorText(ec));
      return self->Turn();
    }
    const int queued =
        self->Deliver(ostrel::Bytes::Shared(buf, std::span<const std::uint8_t>(buf->data(), n)));
    if (queued >= kMaxPendingBlocks) {
      // The hook that takes the count below the bound resumes the reads.
      im.paused = true;
      return;
    }
    ostrel::Duration pause;
    {
      ostrel::MutexLock lock(self->mu_);
      pause = self->sleepRecvDuration_;
    }
    if (pause <= ostrel::Duration{0}) return self->ReadNext();
    im.timer.expires_after(ToSteady(pause));
    im.timer.async_wait([self](boost::system::error_code) { self->ReadNext(); });
  });
}

void NtripClient::Resume() {
  if (!impl_->paused) return;
  impl_->paused = false;
  ReadNext();
}

void NtripClient::CloseConn(std::string reason) {
  std::int32_t expected = 0;
  std::string why;
  {
    ostrel::MutexLock lock(mu_);
    if (disflag_.compare_exchange_strong(expected, 1)) disreason_ = std::move(reason);
    why = disreason_;
  }
  Impl& im = *impl_;
  CloseSocket(im.socket);
  if (im.writer) im.writer->Abandon();
  im.socket.reset();
  im.writer.reset();
  im.judging = false;
  im.paused = false;
  conn_up_ = false;
  Hook([why](NtripClient& c) {
    if (c.OnDisconnected) c.OnDisconnected(c, why);
  });
}

void NtripClient::Finish() {
  execflag_ = 0;
  // Behind every hook already queued, so a waiter sees the loop's calls all done.
  Hook([](NtripClient& c) {
    ostrel::MutexLock lock(c.impl_->run_mu);
    c.impl_->running = false;
    c.impl_->run_cv.notify_all();
  });
}

void NtripClient::EnqueueWrite(ostrel::Bytes bytes, std::function<void(ostrel::Error)> done) {
  asio::post(impl_->strand, [self = shared_from_this(), bytes = std::move(bytes),
                             done = std::move(done)]() mutable {
    Impl& im = *self->impl_;
    if (!im.writer) return done(ostrel::ErrClosedPipe());
    im.writer->Enqueue(std::move(bytes), [self, done = std::move(done)](ostrel::Error err) {
      if (err) {
        std::int32_t expected = 0;
        if (self->disflag_.compare_exchange_strong(expected, 1)) {
          ostrel::MutexLock lock(self->mu_);
          self->disreason_ = "write err:" + err->Error();
        }
        CloseSocket(self->impl_->socket);
      }
      done(err);
    });
  });
}

ostrel::Error NtripClient::WriteBuf(ostrel::Bytes bytes) {
  if (!conn_up_.load()) return ostrel::ErrClosedPipe();
  if (OnBeforeWriteBuf) bytes = OnBeforeWriteBuf(*this, std::move(bytes));
  if (bytes.empty()) return nullptr;
  bytes = bytes.Detach();
  auto done = std::make_shared<std::promise<ostrel::Error>>();
  std::future<ostrel::Error> result = done->get_future();
  EnqueueWrite(bytes, [done](ostrel::Error err) { done->set_value(err); });
  ostrel::Error err = result.get();
  if (err) return err;
  if (OnWriteBuf) OnWriteBuf(*this, bytes);
  return nullptr;
}

void NtripClient::PostBuf(ostrel::Bytes bytes, WriteDone done) {
  auto report = [done](const ostrel::Error& err) {
    return [done, err](NtripClient&) {
      if (done) done(err);
    };
  };
  if (!conn_up_.load()) return Hook(report(ostrel::ErrClosedPipe()));
  if (OnBeforeWriteBuf) bytes = OnBeforeWriteBuf(*this, std::move(bytes));
  if (bytes.empty()) return Hook(report(nullptr));
  bytes = bytes.Detach();
  EnqueueWrite(bytes, [self = shared_from_this(), bytes, done](ostrel::Error err) {
    self->Hook([bytes, done, err](NtripClient& c) {
      if (!err && c.OnWriteBuf) c.OnWriteBuf(c, bytes);
      if (done) done(err);
    });
  });
}

std::pair<ostrel::Error, std::string> NtripClient::WriteNmeaTempl(std::string_view sentence) {
  std::string text = NmeaWithCurrentTime(sentence);
  ostrel::Error err = WriteBuf(ostrel::Bytes::Copy(text + "\r\n"));
  return {err, text};
}

std::string NtripClient::PostNmeaTempl(std::string_view sentence) {
  std::string text;
  (void)goutils::utils::PanicHandler([&] {  // a caught panic is recorded; nothing is sent
    text = NmeaWithCurrentTime(sentence);
    PostBuf(ostrel::Bytes::Copy(text + "\r\n"));
  });
  return text;
}

}  // namespace sp::ntrip
