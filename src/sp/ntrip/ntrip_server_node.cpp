// The NTRIP source connection: login (dial, SOURCE request, answer within 1 s), the receive
// chain, uploads through the socket's ordered write queue, and the receive check.
#include "sp/ntrip/ntrip_server_node.h"

#include <array>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <string>

#include "goutils/dnet/unacked_blocks.h"
#include "goutils/utils/default_executors.h"
#include "ostrel/connstring.h"
#include "ostrel/executor.h"
#include "ostrel/format.h"
#include "ostrel/gotask/patrol_task.h"
#include "ostrel/io.h"
#include "ostrel/strings.h"
#include "ostrel/timeutil.h"
#include "sp/ntrip/conn_log.h"
#include "sp/ntrip/ntrip_asio.h"
#include "sp/sputils/conn_contract.h"

namespace sp::ntrip {

using namespace detail;  // NOLINT: the package's own socket pieces
using ostrel::Value;
namespace sputils = sp::sputils;

namespace {

constexpr std::size_t kAckReadSize = 512;
constexpr std::size_t kRecvBlock = 4096;
constexpr ostrel::Duration kAckDeadline = ostrel::kSecond;
constexpr ostrel::Duration kRetryWait = ostrel::kSecond;
constexpr ostrel::Duration kRecvCheckPeriod = 5 * ostrel::kSecond;
constexpr std::size_t kMaxQueuedEvents = 1024;

std::int64_t SourceNowNano() {
  return ostrel::Time::Now().UnixNano();
}

}  // namespace

struct NtripServerNode::Impl {
  Impl() : strand(NewStrand()), timer(strand), ack_timer(strand), events(HookParent()) {}

  Strand strand;
  asio::steady_timer timer;      // the wait between logins
  asio::steady_timer ack_timer;  // the answer's deadline
  // On the strand.
  std::shared_ptr<Dialer> dialer;
  SocketRef login;   // the socket of the login under way
  SocketRef socket;  // the logged-in socket
  std::shared_ptr<SocketWriter> writer;
  // Where the blocks written to the caster end in the stream of bytes ever handed to a
  // socket, until the caster acknowledged them.
  goutils::dnet::BlockEnds written_ends;
  std::uint64_t handed = 0;
  bool ack_timed_out = false;
  bool logged_before = false;
  std::chrono::steady_clock::time_point last_login;
  std::array<std::uint8_t, kAckReadSize> ack{};

  ostrel::SerialExecutor events;
  ostrel::Mutex run_mu;
  std::condition_variable run_cv;
  bool running PEX_GUARDED_BY(run_mu) = false;
};

NtripServerNode::NtripServerNode(std::string_view key)
    : impl_(std::make_unique<Impl>()), ex_(ostrel::subpub::NewSubchannel()) {
  ostrel::StrMap m;
  m.URLFormDecode(key);
  const ostrel::ConnString cs = ostrel::ParseConnString(m.StringByName("connstr", ""));
  ostrel::MutexLock lock(mu_);
  network_ = cs.Scheme;
  authstr_ = cs.User;
  addr_ = cs.Host;
  MountPoint_ = cs.Path;
  auto take = [&m](std::string_view k, std::string& field) {
    if (const std::string* v = m.Find(k)) field = *v;
  };
  take("network", network_);
  take("addr", addr_);
  take("auth", authstr_);
  take("mountpoint", MountPoint_);
  take("proxydial", proxyDialAddr_);
  recvtimeout_ = m.IntByName("recvtimeout", 0) * ostrel::kSecond;
  timeouts_ = DefaultNtripTimeouts();
  sendStrConnected_ = ostrel::Sprintf("SOURCE %s /%s\r\nUser-Agent:%s\r\n\r\n", authstr_,
                                      MountPoint_, kSourceUserAgent);
  // The source password is no part of what the log shows.
  conn_log_ =
      std::make_unique<ConnEventLog>("ntripserver", ostrel::Sprintf("%s/%s", addr_, MountPoint_));
  peer_ = ostrel::Sprintf("%s/%s", addr_, MountPoint_);
}

NtripServerNode::~NtripServerNode() = default;

void NtripServerNode::Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn) {
  ex_->Sub(id, topic, std::move(fn));
}

bool NtripServerNode::Unsub(std::string_view id, std::string_view topic) {
  return ex_->Unsub(id, topic);
}

void NtripServerNode::Reload() {
  ostrel::MutexLock lock(mu_);
  sendStrConnected_ = ostrel::Sprintf("SOURCE %s /%s\r\nUser-Agent:%s\r\n\r\n", authstr_,
                                      MountPoint_, kSourceUserAgent);
}

std::string NtripServerNode::LoginRequest() const {
  ostrel::MutexLock lock(mu_);
  return sendStrConnected_;
}

std::string NtripServerNode::StatusText() const {
  ostrel::MutexLock lock(mu_);
  return statusText_;
}

std::string NtripServerNode::Reason() const {
  ostrel::MutexLock lock(mu_);
  return reason_;
}

std::string NtripServerNode::AckStr() const {
  ostrel::MutexLock lock(mu_);
  return ackstr_;
}

std::string NtripServerNode::GetConnString() const {
  ostrel::MutexLock lock(mu_);
  return lastconnstring_;
}

void NtripServerNode::SetTimeouts(const NtripTimeouts& t) {
  ostrel::MutexLock lock(mu_);
  timeouts_ = t;
}

void NtripServerNode::SetLoginInterval(ostrel::Duration d) {
  ostrel::MutexLock lock(mu_);
  login_interval_ = d;
}

void NtripServerNode::SetStatus(std::string text) {
  ostrel::MutexLock lock(mu_);
  statusText_ = std::move(text);
}

std::string NtripServerNode::PatrolKey() const {
  return ostrel::ObjectHexAddr(this);
}

void NtripServerNode::PublishLater(std::string topic, ostrel::Args values) {
  (void)impl_->events.Post(
      [self = shared_from_this(), topic = std::move(topic), values = std::move(values)] {
        self->ex_->Pub(topic, 0, values);
      });  // stopped only by the object's destruction, and its parent never refuses
}

void NtripServerNode::LogLater(std::function<void(ConnEventLog&)> fn) {
  (void)impl_->events.Post([self = shared_from_this(), fn = std::move(fn)] {
    fn(*self->conn_log_);
  });  // as PublishLater
}

ostrel::Error NtripServerNode::CheckStart() {
  std::int32_t expected = 0;
  if (!startedflag_.compare_exchange_strong(expected, 1)) return nullptr;
  {
    ostrel::MutexLock lock(impl_->run_mu);
    impl_->running = true;
  }
  ex_->Pub(sputils::kTopicNotify, 0,
           {Value(static_cast<int>(sputils::kEvtStarted)), Value("checkStart")});
  asio::post(impl_->strand, [self = shared_from_this()] { self->Turn(); });
  ostrel::Duration recvtimeout;
  {
    ostrel::MutexLock lock(mu_);
    recvtimeout = recvtimeout_;
  }
  if (recvtimeout > ostrel::Duration{0}) {
    std::weak_ptr<NtripServerNode> weak = weak_from_this();
    const std::string key = PatrolKey();
    (void)ostrel::gotask::DefaultPatrolTask().AddTask(
        Value(key), kRecvCheckPeriod, [weak, key](const Value&, const ostrel::Args&) {
          // A refused post skips one check; the next comes a period later.
          (void)goutils::utils::DefaultGroupTaskExecutor().Post(Value(key), [weak] {
            if (auto self = weak.lock()) self->CheckRecvTimeout();
          });
        });  // a refused add leaves the object without the check
  }
  return nullptr;
}

void NtripServerNode::Turn() {
  Impl& im = *impl_;
  if (startedflag_.load() != 1) return Ended();
  ostrel::Duration wait{0};
  if (im.logged_before) {
    ostrel::MutexLock lock(mu_);
    const auto next = im.last_login + login_interval_;
    const auto now = std::chrono::steady_clock::now();
    if (next > now) wait = std::chrono::duration_cast<ostrel::Duration>(next - now);
  }
  if (wait <= ostrel::Duration{0}) return Login();
  im.timer.expires_after(ToSteady(wait));
  im.timer.async_wait([self = shared_from_this()](boost::system::error_code) { self->Turn(); });
}

void NtripServerNode::Login() {
  Impl& im = *impl_;
  im.logged_before = true;
  im.last_login = std::chrono::steady_clock::now();
  std::string proxy, addr;
  ostrel::Duration timeout;
  {
    ostrel::MutexLock lock(mu_);
    proxy = proxyDialAddr_;
    addr = addr_;
    lastconnstring_ = proxy.empty() ? addr : ostrel::Sprintf("%s,%s", proxy, addr);
    timeout = timeouts_.dial;
  }
  im.dialer = std::make_shared<Dialer>(im.strand);
  im.dialer->Start(
      proxy, addr, timeout, [self = shared_from_this()](SocketRef s, ostrel::Error err) {
        Impl& im = *self->impl_;
        im.dialer.reset();
        if (err) return self->LoginFailed("[%s]连接异常:%s", err, false);
        if (self->startedflag_.load() != 1) {
          CloseSocket(s);
          return self->Turn();
        }
        std::string request;
        NtripTimeouts t;
        {
          ostrel::MutexLock lock(self->mu_);
          request = self->sendStrConnected_;
          t = self->timeouts_;
        }
        im.login = s;
        im.writer = std::make_shared<SocketWriter>(im.strand, s, t.write, t.max_pending_write);
        im.writer->Enqueue(ostrel::Bytes::Own(std::move(request)), [self](ostrel::Error err) {
          Impl& im = *self->impl_;
          if (err) return self->LoginFailed("[%s]发送请求异常:%s, req:%s", err, true);
          im.ack_timed_out = false;
          im.ack_timer.expires_after(ToSteady(kAckDeadline));
          im.ack_timer.async_wait([self](boost::system::error_code ec) {
            if (ec) return;
            self->impl_->ack_timed_out = true;
            if (self->impl_->login) self->impl_->login->cancel();
          });
          im.login->async_read_some(
              asio::buffer(im.ack), [self](boost::system::error_code ec, std::size_t n) {
                Impl& im = *self->impl_;
                im.ack_timer.cancel();
                // A read that completed took its answer before the deadline's cancel, even
                // when a busy process runs this handler after the deadline's.
                if (ec) {
                  const std::string why = im.ack_timed_out ? "i/o timeout" : ReadErrorText(ec);
                  return self->LoginFailed(
                      "[%s]等待认证异常:%s, req:%s",
                      ostrel::NewError("read tcp " + RemoteText(im.login) + ": " + why), true);
                }
                const std::string ack(reinterpret_cast<const char*>(im.ack.data()), n);
                std::string masked_req;
                {
                  ostrel::MutexLock lock(self->mu_);
                  self->ackstr_ = ack;
                  masked_req =
                      ostrel::Sprintf("SOURCE %s /%s\r\nUser-Agent:%s\r\n\r\n",
                                      ostrel::kMaskedSecret, self->MountPoint_, kSourceUserAgent);
                }
                if (ack.find("ICY 200") == std::string::npos) {
                  const std::string reason = "认证失败:" + ack;
                  {
                    ostrel::MutexLock lock(self->mu_);
                    self->reason_ = reason;
                  }
                  self->PublishLater(std::string(sputils::kTopicNotify),
                                     {Value(static_cast<int>(sputils::kEvtConnectError)),
                                      Value(ostrel::NewError(reason))});
                  self->SetStatus(ostrel::Sprintf("[%s]认证失败:%s, req:%s", ostrel::NowString(),
                                                  ack, masked_req));
                  self->LogLater([ack](ConnEventLog& log) { log.Refused("认证失败", ack); });
                  CloseSocket(im.login);
                  im.login.reset();
                  im.writer.reset();
                  im.timer.expires_after(ToSteady(kRetryWait));
                  return im.timer.async_wait([self](boost::system::error_code) { self->Turn(); });
                }
                im.socket = std::move(im.login);
                self->activeFlag_ = 1;
                self->lastActivityT_ = SourceNowNano();
                self->disflag_ = 0;
                self->conn_up_ = true;
                self->SetStatus(ostrel::Sprintf("[%s]认证成功:%s, req:%s", ostrel::NowString(), ack,
                                                masked_req));
                self->PublishLater(std::string(sputils::kTopicNotify),
                                   {Value(static_cast<int>(sputils::kEvtConnected)),
                                    Value(RemoteText(im.socket)), Value(ack)});
                self->LogLater([](ConnEventLog& log) { log.Up(); });
                self->ReadNext();
              });
        });
      });
}

void NtripServerNode::LoginFailed(std::string status_format, const ostrel::Error& err, bool close) {
  Impl& im = *impl_;
  std::string masked_req;
  {
    ostrel::MutexLock lock(mu_);
    reason_ = err->Error();
    masked_req = ostrel::Sprintf("SOURCE %s /%s\r\nUser-Agent:%s\r\n\r\n", ostrel::kMaskedSecret,
                                 MountPoint_, kSourceUserAgent);
  }
  PublishLater(std::string(sputils::kTopicNotify),
               {Value(static_cast<int>(sputils::kEvtConnectError)), Value(err)});
  SetStatus(ostrel::Sprintf(status_format, ostrel::NowString(), err->Error(), masked_req));
  LogLater([why = err->Error()](ConnEventLog& log) { log.Failed(why); });
  if (close) CloseSocket(im.login);
  im.login.reset();
  if (im.writer) im.writer->Abandon();
  im.writer.reset();
  if (startedflag_.load() != 1) return Turn();
  im.timer.expires_after(ToSteady(kRetryWait));
  im.timer.async_wait([self = shared_from_this()](boost::system::error_code) { self->Turn(); });
}

void NtripServerNode::ReadNext() {
  Impl& im = *impl_;
  if (!im.socket) return Turn();
  auto buf = std::make_shared<std::vector<std::uint8_t>>(kRecvBlock);
  im.socket->async_read_some(asio::buffer(*buf), [self = shared_from_this(), buf](
                                                     boost::system::error_code ec, std::size_t n) {
    Impl& im = *self->impl_;
    if (ec) {
      const std::string why = ReadErrorText(ec);
      self->activeFlag_ = 0;
      // What the link ended with is told before any block is dropped for want of it, and
      // publishers learn before the event that nothing more is taken (a block posted
      // meanwhile finds no socket on the strand and is dropped there).
      self->CloseLocked(why, ec != asio::error::eof);
      self->conn_up_ = false;
      std::string reason;
      {
        ostrel::MutexLock lock(self->mu_);
        reason = self->reason_;
      }
      self->PublishLater(
          std::string(sputils::kTopicNotify),
          {Value(static_cast<int>(sputils::kEvtDisconnected)), Value(""), Value(reason)});
      self->SetStatus(ostrel::Sprintf("[%s]read err:%s, dis:%s", ostrel::NowString(), why, reason));
      if (self->startedflag_.load() == 1) {
        self->LogLater([reason](ConnEventLog& log) { log.Down(reason); });
      }
      im.socket.reset();
      if (im.writer) im.writer->Abandon();
      im.writer.reset();
      self->drops_.LinkEnded({"ntripserver", self->peer_});
      return self->Turn();
    }
    self->lastActivityT_ = SourceNowNano();
    const ostrel::Bytes bytes =
        ostrel::Bytes::Shared(buf, std::span<const std::uint8_t>(buf->data(), n));
    // The next read waits for the publication: what the caster sends back is little.
    (void)im.events.Post([self, bytes] {
      self->ex_->Pub(sputils::kTopicData, 0, {Value(0), Value(bytes), Value("")});
      asio::post(self->impl_->strand, [self] { self->ReadNext(); });
    });  // never refused while the object lives (see PublishLater)
  });
}

void NtripServerNode::CloseLocked(std::string reason, bool path_failed) {
  Impl& im = *impl_;
  if (!im.socket || disflag_.load() != 0) return;
  if (const std::uint64_t lost =
          path_failed ? im.written_ends.TakeUnacked(im.socket->native_handle(), im.handed) : 0;
      lost > 0 && startedflag_.load() == 1) {
    pub_down_.fetch_add(lost);
    drops_.Dropped({"ntripserver", peer_}, "unacknowledged when the link ended", lost);
  }
  (void)im.written_ends.TakeAll();
  CloseSocket(im.socket);
  if (im.writer) im.writer->Abandon();
  {
    ostrel::MutexLock lock(mu_);
    reason_ = std::move(reason);
  }
  disflag_ = 1;
}

void NtripServerNode::RequestDis(std::string_view reason) {
  asio::post(impl_->strand, [self = shared_from_this(), why = std::string(reason)]() mutable {
    self->CloseLocked(std::move(why));
  });
}

void NtripServerNode::Ended() {
  (void)impl_->events.Post([self = shared_from_this()] {
    self->ex_->Pub(sputils::kTopicNotify, 0,
                   {Value(static_cast<int>(sputils::kEvtWorkerEnded)), Value("innerHandleRecv")});
    ostrel::MutexLock lock(self->impl_->run_mu);
    self->impl_->running = false;
    self->impl_->run_cv.notify_all();
  });  // as above
}

int NtripServerNode::Pub(std::string_view topic, int, const ostrel::Args& values) {
  if (values.empty()) return -1;
  ostrel::Bytes bytes;
  if (values[0].kind() == ostrel::Kind::Bytes) {
    bytes = values[0].AsBytes().Detach();
  } else if (values[0].kind() == ostrel::Kind::String) {
    bytes = ostrel::Bytes::Copy(values[0].AsString());
  } else {
    return -1;
  }
  if (!conn_up_.load()) {
    Dropped(pub_down_, "no logged-in socket");
    return -1;
  }
  std::size_t limit;
  {
    ostrel::MutexLock lock(mu_);
    limit = timeouts_.max_pending_write;
  }
  // Blocks on their way to the strand count too: past four times the bound (a strand far behind)
  // the newest is refused.
  const std::size_t n = bytes.size();
  if (const std::size_t queued = queued_bytes_.fetch_add(n); queued > 0 && queued + n > 4 * limit) {
    queued_bytes_ -= n;
    Dropped(pub_full_, ErrWriteQueueFull()->Error());
    return -1;
  }
  asio::post(impl_->strand, [self = shared_from_this(), bytes, limit, topic = std::string(topic)] {
    Impl& im = *self->impl_;
    // The socket went since Pub looked: the block is dropped and was never reported sent.
    if (!im.socket || !im.writer) {
      self->queued_bytes_ -= bytes.size();
      return self->Dropped(self->pub_down_, "no logged-in socket");
    }
    // The oldest blocks waiting make room for this one: a caster back from a stop gets
    // current data first, and keeps its socket.
    while (im.writer->PendingBytes() > 0 && im.writer->PendingBytes() + bytes.size() > limit &&
           im.writer->DropOldest()) {
    }
    im.writer->Enqueue(bytes, [self, bytes, limit, topic](ostrel::Error err) {
      const std::size_t left = self->queued_bytes_ -= bytes.size();
      if (err == ErrWriteQueueFull()) return self->Dropped(self->pub_full_, err->Error());
      if (err) {
        self->Dropped(self->pub_down_, err->Error());
        return self->CloseLocked(err->Error());
      }
      if (left <= limit / 2) self->drops_.Resumed({"ntripserver", self->peer_});
      Impl& im = *self->impl_;
      im.written_ends.Add(im.handed += bytes.size());
      if (im.written_ends.Crowded() && im.socket) {
        im.written_ends.Forget(
            im.handed - std::min<std::uint64_t>(
                            im.handed, goutils::dnet::KernelUnacked(im.socket->native_handle())));
      }
      // The reports keep their blocks: a subscriber that cannot keep up loses reports, and
      // the memory they would hold stays bounded.
      if (self->impl_->events.Pending() >= kMaxQueuedEvents) {
        self->sent_dropped_.fetch_add(1);
        return;
      }
      self->PublishLater(std::string(sputils::kTopicNotifyExt),
                         {Value(static_cast<int>(sputils::kEvtSent)),
                          Value(static_cast<int>(bytes.size())), Value(bytes), Value(topic)});
    });
  });
  return 1;
}

ostrel::Result<std::int64_t> NtripServerNode::Write(ostrel::Bytes bytes) {
  if (!conn_up_.load()) return {-1, ostrel::ErrClosedPipe()};
  bytes = bytes.Detach();
  auto done = std::make_shared<std::promise<ostrel::Error>>();
  std::future<ostrel::Error> result = done->get_future();
  asio::post(impl_->strand, [self = shared_from_this(), bytes, done] {
    Impl& im = *self->impl_;
    if (!im.socket || !im.writer) return done->set_value(ostrel::ErrClosedPipe());
    im.writer->Enqueue(bytes, [self, done](ostrel::Error err) {
      if (err) self->CloseLocked(err->Error());
      done->set_value(err);
    });
  });
  ostrel::Error err = result.get();
  if (err) return {-1, err};
  return {static_cast<std::int64_t>(bytes.size()), nullptr};
}

void NtripServerNode::CheckRecvTimeout() {
  ostrel::Duration limit;
  {
    ostrel::MutexLock lock(mu_);
    limit = recvtimeout_;
  }
  if (limit <= ostrel::Duration{0}) return;
  const std::int64_t idle = activeFlag_.load() == 1 ? SourceNowNano() - lastActivityT_.load() : 0;
  if (idle > limit.count()) RequestDis("超时未收到数据, 请求断线");
}

std::string NtripServerNode::GetStatus(const ostrel::Args&) {
  if (startedflag_.load() != 1) return "服务已经关闭";
  std::string text = ostrel::Sprintf("%s,%s,ex:%s", GetConnString(), StatusText(), ex_->Status());
  if (const std::uint64_t dropped = sent_dropped_.load(); dropped > 0)
    text += ostrel::Sprintf(",sent-dropped:%d", dropped);
  if (const std::uint64_t down = pub_down_.load(), full = pub_full_.load(); down + full > 0)
    text += ostrel::Sprintf(",pub-down:%d,pub-full:%d", down, full);
  return text;
}

void NtripServerNode::Dropped(std::atomic<std::uint64_t>& n, std::string_view why) {
  // A closed object is published to by nobody that reads its status.
  if (startedflag_.load() != 1) return;
  n.fetch_add(1);
  drops_.Dropped({"ntripserver", peer_}, why);
}

ostrel::Error NtripServerNode::Close() {
  std::int32_t expected = 1;
  if (!startedflag_.compare_exchange_strong(expected, 0)) return nullptr;
  RequestDis("请求关闭");
  (void)ostrel::gotask::DefaultPatrolTask().DelTask(Value(PatrolKey()));  // none without a check
  asio::post(impl_->strand, [self = shared_from_this()] {
    Impl& im = *self->impl_;
    im.timer.cancel();
    if (im.dialer) im.dialer->Cancel();
    if (im.login) CloseSocket(im.login);
  });
  ostrel::MutexLock lock(impl_->run_mu);
  impl_->run_cv.wait(lock.Native(), [&] {
    impl_->run_mu.AssertHeld();
    return !impl_->running;
  });
  return nullptr;
}

ostrel::ConnectObjectRefStorage& NtripServerStorage() {
  static auto* storage =
      new ostrel::ConnectObjectRefStorage([](const std::string& key) -> ostrel::ObjectRef {
        return std::make_shared<NtripServerNode>(key);
      });
  return *storage;
}

ostrel::Result<Value> CheckGetNtripServer(const ostrel::Args& args) {
  auto map = args.empty() ? nullptr : args[0].As<ostrel::StrMap>();
  if (!map) return {Value(), ostrel::NewError("无效的参数")};
  const std::string key = map->URLFormEncodeKeylst(
      {"connstr", "proxydial", "network", "recvtimeout", "mountpoint", "auth", "addr"});
  return {Value(NtripServerStorage().CheckGetRef(key)), nullptr};
}

}  // namespace sp::ntrip
