// WsClient's loop as a chain of steps: dial on the network runtime, callbacks off the I/O
// threads one at a time, redial at once or after RetryDelay on a steady timer; sends and
// pings queued by tasks of the default worker groups under the client's key, which never
// wait for the socket.
#include "MyProj/PrjHttpWs/ws_client.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>

#include "goutils/dnet/asio_runtime.h"
#include "goutils/utils/default_executors.h"
#include "goutils/utils/default_time_wheel.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/object_dna.h"
#include "goutils/utils/panic_handler.h"
#include "ostrel/format.h"
#include "ostrel/mask.h"
#include "ostrel/timeutil.h"

namespace myproj::prjhttpws {

namespace asio = boost::asio;
using goutils::utils::GlobalLogger;
using goutils::utils::PanicHandler;

std::string WsOriginOfUrl(std::string_view url) {
  std::string scheme = "http://";
  std::string_view rest = url;
  if (url.starts_with("ws://")) {
    rest.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    scheme = "https://";
    rest.remove_prefix(6);
  }
  return scheme + std::string(rest.substr(0, rest.find('/')));
}

ostrel::Error WsConnEx::SendWsMessage(std::uint8_t type, ostrel::Bytes data,
                                      goutils::gohttp::WsConn::SentFunc sent) {
  std::uint32_t idle = 0;
  if (!sending_.compare_exchange_strong(idle, 1)) {
    return ostrel::NewError("发送失败,多线程重入!");
  }
  ostrel::Error err = conn_ ? conn_->Enqueue(type, std::move(data), std::move(sent))
                            : ostrel::NewError("尚未建立连接");
  sending_ = 0;
  return err;
}

ostrel::Error WsConnEx::SendPingMessage() {
  std::uint32_t idle = 0;
  if (!sending_.compare_exchange_strong(idle, 1)) {
    return ostrel::NewError("发送失败,多线程重入!");
  }
  ostrel::Error err = conn_ ? conn_->Ping() : ostrel::NewError("尚未建立连接");
  sending_ = 0;
  return err;
}

bool WsConnEx::CheckTimeOut(ostrel::Duration span, ostrel::Time now) const {
  return conn_ && now.Sub(conn_->LastRecv()) > span;
}

void WsConnEx::Close() {
  if (conn_) conn_->Close();
}

void WsConnEx::Cut() {
  if (conn_) conn_->Cut();
}

struct WsClient::Impl {
  Impl() : strand(asio::make_strand(goutils::dnet::IoContext())), timer(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  std::condition_variable ended;
};

WsClient::WsClient(std::string url, std::string origin, ostrel::Clock& clock)
    : clock_(clock),
      obj_dna_(goutils::utils::NewObjectDNA64()),
      impl_(std::make_unique<Impl>()),
      url_(std::move(url)),
      origin_(std::move(origin)) {}

WsClient::~WsClient() = default;

std::shared_ptr<WsClient> NewWsClient(std::string url, std::string origin, ostrel::Clock& clock) {
  return std::make_shared<WsClient>(std::move(url), std::move(origin), clock);
}

std::shared_ptr<WsConnEx> WsClient::Live() const {
  ostrel::MutexLock lock(mu_);
  return conn_;
}

bool WsClient::HasConn() const {
  return Live() != nullptr;
}

std::string WsClient::RemoteAddr() const {
  ostrel::MutexLock lock(mu_);
  return remote_addr_;
}

std::string WsClient::GetWsReqUrl() const {
  ostrel::MutexLock lock(mu_);
  return url_;
}

std::string WsClient::GetOriginUrl() const {
  ostrel::MutexLock lock(mu_);
  return origin_;
}

std::string WsClient::DisMsg() const {
  ostrel::MutexLock lock(mu_);
  return dismsg_;
}

ostrel::Value WsClient::Key() {
  return ostrel::Value(shared_from_this());
}

void WsClient::Start() {
  std::int32_t idle = 0;
  if (!start_flag_.compare_exchange_strong(idle, 1)) {
    GlobalLogger().WarnTypef(LogType, "%s已经启动,不要重复开启", GetWsReqUrl());
    return;
  }
  terminated_ = false;
  {
    ostrel::MutexLock lock(mu_);
    running_ = true;
  }
  goutils::dnet::PostBlockingWork([self = shared_from_this()] { self->Turn(); });
}

void WsClient::Stop() {
  terminated_ = true;
  ping_flag_ = 0;
  RequestDisconnect("停止服务");
  // A loop waiting to redial ends now rather than after its wait.
  asio::post(impl_->strand, [self = shared_from_this()] { self->impl_->timer.cancel(); });
}

bool WsClient::WaitFor(ostrel::Duration timeout) {
  ostrel::MutexLock lock(mu_);
  return clock_.WaitFor(impl_->ended, lock.Native(), timeout, [this] {
    mu_.AssertHeld();
    return !running_;
  });
}

void WsClient::Ended() {
  ostrel::MutexLock lock(mu_);
  running_ = false;
  start_flag_ = 0;
  impl_->ended.notify_all();
}

bool WsClient::ConfigWsReqUrl(std::string_view url, std::string_view origin) {
  bool changed = false;
  {
    ostrel::MutexLock lock(mu_);
    if (url != url_) {
      url_ = std::string(url);
      changed = true;
    }
    std::string want = origin.empty() ? WsOriginOfUrl(url_) : std::string(origin);
    if (want != origin_) {
      origin_ = std::move(want);
      changed = true;
    }
  }
  if (changed) RequestDisconnect("连接参数改变");
  return changed;
}

void WsClient::RequestDisconnect(std::string_view reason) {
  DisconnectConn(Live(), reason);
}

void WsClient::DisconnectConn(const std::shared_ptr<WsConnEx>& conn, std::string_view reason,
                              bool failed) {
  if (!conn) return;
  {
    ostrel::MutexLock lock(mu_);
    // A late failure of an earlier connection leaves the live one alone.
    if (conn_ != conn) return;
    std::int32_t open = 0;
    if (close_flag_.compare_exchange_strong(open, 1)) {
      dismsg_ = ostrel::Sprintf("[%s]%s", ostrel::NowString(), reason);
    }
  }
  if (failed) return conn->Cut();
  conn->Close();
}

// Every turn of the loop decides between ending, dialling and waiting.
void WsClient::Turn() {
  if (terminated_.load()) return Ended();
  std::string url, origin;
  {
    ostrel::MutexLock lock(mu_);
    url = url_;
    origin = origin_;
  }
  if (url.empty()) {
    ConnectFailed(ostrel::NewError("缺少连接参数requrl"), "");
    return Wait(RetryDelay);
  }
  goutils::gohttp::WsOptions options;
  options.max_message = MaxMessageBytes;
  options.clock = &clock_;
  options.dial_timeout = DialTimeout;
  // A server back from a stop gets current frames first.
  options.drop_oldest = true;
  goutils::gohttp::WsDialAsync(
      url, origin, options,
      [self = shared_from_this(), url, origin](ostrel::Result<goutils::gohttp::WsConnRef> result) {
        goutils::dnet::PostBlockingWork([self, url, origin, result = std::move(result)]() mutable {
          self->Dialled(url, origin, std::move(result));
        });
      });
}

void WsClient::ConnectFailed(const ostrel::Error& err, std::string_view log_format) {
  std::string url;
  {
    ostrel::MutexLock lock(mu_);
    remote_addr_.clear();
    url = url_;
  }
  if (OnConnectErr) {
    (void)PanicHandler([&] { OnConnectErr(*this, err); });  // dumped; the loop goes on
  } else if (log_format.empty()) {
    GlobalLogger().DebugTypef(LogType, "%s", ostrel::ErrText(err));
  } else {
    GlobalLogger().DebugTypef(LogType, log_format, url, ostrel::ErrText(err));
  }
}

void WsClient::Dialled(const std::string& url, const std::string& origin,
                       ostrel::Result<goutils::gohttp::WsConnRef> result) {
  if (result.err) {
    ConnectFailed(result.err, "连接服务器(%s)异常:%s");
    return Wait(RetryDelay);
  }
  auto conn = std::make_shared<WsConnEx>(result.value);
  {
    ostrel::MutexLock lock(mu_);
    bool stale = url != url_ || origin != origin_;
    if (terminated_.load() || stale) {
      // A change of URL or origin during the dial is not lost: dial the new values.
      lock.Unlock();
      conn->Close();
      return Turn();
    }
    // With the connection, under the same lock: a disconnect that lands from here on (even
    // from OnConnect) keeps its reason.
    conn_ = conn;
    close_flag_ = 0;
    remote_addr_ = url;
  }
  (void)PanicHandler([&] {
    if (OnConnect) OnConnect(*this);
  });  // dumped; the link goes on
  conn_n_++;
  connected_ = 1;
  connect_mono_ns_ = clock_.Mono().time_since_epoch().count();
  std::weak_ptr<WsClient> weak = weak_from_this();
  conn->Conn()->StartReading(
      [weak](std::uint8_t type, const ostrel::Bytes& data) {
        auto self = weak.lock();
        if (!self) return;
        if (self->Monitor_RecvSize) self->Monitor_RecvSize->DeltaBuf(data.view());
        (void)PanicHandler([&] {
          if (self->OnRecv) self->OnRecv(*self, type, data);
        });  // dumped; the next frame is read
      },
      [self = shared_from_this(), conn](const ostrel::Error& err) { self->Lost(conn, err); });
}

void WsClient::Lost(const std::shared_ptr<WsConnEx>& conn, const ostrel::Error& err) {
  DisconnectConn(conn, ostrel::Sprintf("接收出现异常:%s", ostrel::ErrText(err)));
  const std::string peer = ostrel::MaskSecrets(GetWsReqUrl());  // the log's view of it lives here
  const goutils::dnet::DropsLog log = DropsLogOf(peer);
  if (const std::size_t lost = conn->Conn()->UnackedAtEnd(); lost > 0)
    drops_.Dropped(log, "unacknowledged when the link ended", lost);
  drops_.LinkEnded(log);
  bool was_live = false;
  {
    ostrel::MutexLock lock(mu_);
    was_live = conn_ == conn && connected_.load() != 0;
  }
  if (was_live) {
    (void)PanicHandler([&] {
      if (OnDis) OnDis(*this);
    });  // dumped; the loop goes on
  }
  {
    ostrel::MutexLock lock(mu_);
    if (conn_ == conn) {
      connected_ = 0;
      conn_.reset();
    }
  }
  std::int64_t lived = clock_.Mono().time_since_epoch().count() - connect_mono_ns_.load();
  if (terminated_.load() || lived >= StableLinkTime.count()) return Turn();
  Wait(RetryDelay);
}

void WsClient::Wait(ostrel::Duration d) {
  asio::post(impl_->strand, [self = shared_from_this(), d] {
    auto next = [self](boost::system::error_code) {
      goutils::dnet::PostBlockingWork([self] { self->Turn(); });
    };
    // A Stop that came before this wait was set finds no timer to cancel.
    if (self->terminated_.load()) return next({});
    self->impl_->timer.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
    self->impl_->timer.async_wait(next);
  });
}

ostrel::Error WsClient::SendMsg(std::uint8_t type, ostrel::Bytes data) {
  std::shared_ptr<WsConnEx> conn = Live();
  if (!conn) {
    ostrel::Error err = ostrel::NewError("尚未建立连接...");
    Dropped(err);
    return err;
  }
  ostrel::Error refused = goutils::utils::DefaultWorkersExecutor().Post(
      Key(), [self = shared_from_this(), conn, type, data = std::move(data)] {
        std::weak_ptr<WsClient> weak = self;
        // A write that fails later ends the link with its reason; that is seen on an I/O
        // thread, which only stores the reason and closes, and leaves OnSendErr to a worker.
        // One that ends leaving at most half the queue's bound queued ends a burst of drops;
        // one dropped for a newer frame is told so here too.
        auto sent = [weak, conn, type, data](const ostrel::Error& err) {
          auto client = weak.lock();
          if (!client) return;
          if (!err) {
            if (client->drops_.Dropping() &&
                conn->Conn()->QueuedBytes() <= conn->Conn()->QueueLimit() / 2)
              client->drops_.Resumed(
                  client->DropsLogOf(ostrel::MaskSecrets(client->GetWsReqUrl())));
            return;
          }
          client->Dropped(err);
          // An older frame dropped for a newer one keeps the link, as a refused one does.
          if (err != goutils::gohttp::ErrWsSendQueueFull())
            client->DisconnectConn(conn, ostrel::Sprintf("发送数据出现异常:%s", err->Error()));
          client->PostSendErr(type, data, err);
        };
        ostrel::Error err = conn->SendWsMessage(type, data, sent);
        if (err) {
          self->Dropped(err);
          self->RunSendErr(type, data, err);
          // A full queue drops the frame: the server keeps its link and what it has not read.
          if (err != goutils::gohttp::ErrWsSendQueueFull())
            self->DisconnectConn(conn, ostrel::Sprintf("发送数据出现异常:%s", err->Error()));
        }
        if (self->Monitor_SendSize) self->Monitor_SendSize->DeltaBuf(data.view());
        (void)PanicHandler([&] {
          if (self->OnSent) self->OnSent(*self, type, data);
        });  // dumped
      });
  if (refused) Dropped(refused);
  return refused;
}

void WsClient::Dropped(const ostrel::Error& why) {
  drops_.Dropped(DropsLogOf(ostrel::MaskSecrets(GetWsReqUrl())), ostrel::ErrText(why));
}

void WsClient::RunSendErr(std::uint8_t type, const ostrel::Bytes& data, const ostrel::Error& err) {
  (void)PanicHandler([&] {
    if (OnSendErr) OnSendErr(*this, type, data, err);
  });  // dumped; the link is dropped all the same
}

void WsClient::PostSendErr(std::uint8_t type, ostrel::Bytes data, ostrel::Error err) {
  if (!OnSendErr) return;
  auto run = [self = shared_from_this(), type, data, err] { self->RunSendErr(type, data, err); };
  // Under the client's key, in order with its sends; a full queue does not lose it.
  if (goutils::utils::DefaultWorkersExecutor().Post(Key(), run)) {
    goutils::dnet::PostBlockingWork(std::move(run));
  }
}

void WsClient::PingOnce() {
  if (connected_.load() != 1 || !HasConn()) return;
  // Behind the frames queued before it; on whatever connection is live by then.
  // A refused or failed ping shows as silence.
  (void)goutils::utils::DefaultWorkersExecutor().Post(Key(), [self = shared_from_this()] {
    if (auto conn = self->Live()) (void)conn->SendPingMessage();  // as above
  });
}

bool WsClient::CheckSilence() {
  std::shared_ptr<WsConnEx> conn = Live();
  if (!conn || connected_.load() != 1 || !conn->CheckTimeOut(SilenceTimeout, clock_.Now())) {
    return false;
  }
  DisconnectConn(conn, "PONG超时断线", true);
  return true;
}

void WsClient::CheckStartPingTask() {
  std::int32_t idle = 0;
  if (!ping_flag_.compare_exchange_strong(idle, 1)) return;
  std::weak_ptr<WsClient> weak = weak_from_this();
  auto repeat = [weak](void (*run)(WsClient&)) {
    return [weak, run] {
      auto self = weak.lock();
      if (!self || self->ping_flag_.load() != 1) return false;
      run(*self);
      return true;
    };
  };
  auto ping = repeat([](WsClient& c) { c.PingOnce(); });
  auto silence = repeat([](WsClient& c) { (void)c.CheckSilence(); });  // acts by itself
  ostrel::Value ping_id(ostrel::Sprintf("%d_WS_PING", obj_dna_));
  ostrel::Value silence_id(ostrel::Sprintf("%d_WS_PONG", obj_dna_));
  // Registered once per client (the flag above): a refusal would be a task of the same id.
  if (Wheel != nullptr) {
    (void)Wheel->AddTaskFixedInterval(ping_id, PingInterval, ping);
    (void)Wheel->AddTaskFixedInterval(silence_id, SilenceTimeout, silence);
    return;
  }
  (void)goutils::utils::AddTaskFxiedInterval(ping_id, PingInterval, ping);          // as above
  (void)goutils::utils::AddTaskFxiedInterval(silence_id, SilenceTimeout, silence);  // as above
}

}  // namespace myproj::prjhttpws
