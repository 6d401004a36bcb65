// TcpListener on the network runtime: the listening loop on the listener's strand with its
// retry timer, the accept chain with its back-off after failures, and the status texts.
#include <boost/asio/post.hpp>

#include "goutils/dnet/accept_backoff.h"
#include "goutils/dnet/asio_runtime.h"
#include "goutils/utils/logger.h"
#include "ostrel/format.h"
#include "ostrel/timeutil.h"
#include "sp/natstcpserver/tcp_listener_asio.h"

namespace sp::natstcpserver {

TcpListener::TcpListener()
    : strand_(asio::make_strand(goutils::dnet::IoContext())), acceptor_(strand_), retry_(strand_) {}

TcpListener::~TcpListener() = default;

bool TcpListener::Config(std::string network, std::string addr) {
  {
    ostrel::MutexLock lock(mu_);
    if (network == network_ && addr == addr_) return false;
    network_ = std::move(network);
    addr_ = std::move(addr);
  }
  // The loop listens again with the new values.
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
  });
  return true;
}

bool TcpListener::Begin() {
  ostrel::MutexLock lock(mu_);
  if (state_ != 0) return false;
  state_ = 1;
  is_terminated_ = false;
  return true;
}

void TcpListener::CheckStart() {
  if (Begin()) asio::post(strand_, [self = shared_from_this()] { self->Loop(); });
}

void TcpListener::Open() {
  if (!Begin()) return;
  asio::post(strand_, [self = shared_from_this()] { self->Loop(); });
  ostrel::MutexLock lock(mu_);
  ended_cv_.wait(lock.Native(), [&] {
    mu_.AssertHeld();
    return loop_ended_;
  });
}

void TcpListener::Loop() {
  std::string network, addr;
  {
    ostrel::MutexLock lock(mu_);
    if (is_terminated_) {
      lock.Unlock();
      return Ended();
    }
    network = network_;
    addr = addr_;
  }
  if (network.empty() || addr.empty()) {
    ostrel::Error err =
        ostrel::NewError(ostrel::Sprintf("无效的连接参数配置, network:%s, addr:%s", network, addr));
    {
      ostrel::MutexLock lock(mu_);
      errmsg_ = ostrel::Sprintf("[%s]%s", ostrel::NowString(), err->Error());
    }
    if (OnErr) OnErr(err);
    return Retry();
  }
  auto [ep, err] = goutils::dnet::ResolveListenAddr(network, addr);
  boost::system::error_code ec;
  if (!err) {
    const char* step = "socket";
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) {
      step = "bind";
      acceptor_.bind(ep, ec);
    }
    if (!ec) {
      step = "listen";
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      err = ostrel::NewError(ostrel::Sprintf("listen %s %s: %s: %s", network, addr, step,
                                             goutils::dnet::AsioErrorText(ec)));
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    }
  }
  if (err) {
    {
      ostrel::MutexLock lock(mu_);
      errmsg_ = ostrel::Sprintf("[%s]侦听失败, network:%s, addr:%s, %s", ostrel::NowString(),
                                network, addr, err->Error());
    }
    if (OnErr) OnErr(err);
    return Retry();
  }
  const std::string text = goutils::dnet::EndpointText(acceptor_.local_endpoint(ec));
  {
    ostrel::MutexLock lock(mu_);
    listening_ = true;
    listen_text_ = text;
  }
  if (OnListenSucc) OnListenSucc(network, text);
  Accept();
}

void TcpListener::Accept() {
  acceptor_.async_accept(
      asio::make_strand(goutils::dnet::IoContext()),
      [self = shared_from_this()](boost::system::error_code ec, tcp::socket s) {
        if (!ec) {
          self->backoff_.Succeeded();
          if (self->HandleConnFunc) self->HandleConnFunc(std::move(s));
          return self->Accept();
        }
        const std::string text = "accept tcp " + goutils::dnet::AsioErrorText(ec);
        // Closed by Close or Config: listens again at once (or ends, when closed).
        if (ec == asio::error::operation_aborted) {
          if (self->OnErr) self->OnErr(ostrel::NewError(text));
          return self->Relisten(std::chrono::milliseconds(0));
        }
        // Any other failure waits first, reporting at most one a second; out of descriptors or
        // memory the listener stays open, since nothing is wrong with it.
        const goutils::dnet::AcceptBackoff::Step step =
            self->backoff_.Failed(goutils::dnet::AcceptBackoff::Clock::now());
        if (step.report) {
          ostrel::Error err =
              ostrel::NewError(goutils::dnet::AcceptBackoff::ReportText(text, step.suppressed));
          std::string where;
          {
            ostrel::MutexLock lock(self->mu_);
            where = self->listen_text_;
          }
          goutils::utils::GlobalLogger().Warnf("[%s]侦听或接入异常:%s", where, err->Error());
          if (self->OnErr) self->OnErr(err);
        }
        if (!goutils::dnet::IsResourceShortage(ec)) return self->Relisten(step.wait);
        self->retry_.expires_after(step.wait);
        self->retry_.async_wait([self](boost::system::error_code) {
          // Closed meanwhile (Close or Config): the loop ends or listens again.
          if (!self->acceptor_.is_open()) return self->Relisten(std::chrono::milliseconds(0));
          self->Accept();
        });
      });
}

void TcpListener::Relisten(std::chrono::milliseconds wait) {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  {
    ostrel::MutexLock lock(mu_);
    listening_ = false;
    listen_text_.clear();
  }
  if (wait.count() == 0) return Loop();
  retry_.expires_after(wait);
  retry_.async_wait([self = shared_from_this()](boost::system::error_code) { self->Loop(); });
}

void TcpListener::Retry() {
  retry_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(RetryDelay));
  retry_.async_wait([self = shared_from_this()](boost::system::error_code) { self->Loop(); });
}

void TcpListener::Ended() {
  {
    ostrel::MutexLock lock(mu_);
    loop_ended_ = true;
    ended_cv_.notify_all();
  }
  if (OnLoopEnded) OnLoopEnded();
}

ostrel::Error TcpListener::Close() {
  {
    ostrel::MutexLock lock(mu_);
    if (state_ == 0) return ostrel::NewError("use of closed network connection");
    is_terminated_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->retry_.cancel();
    self->acceptor_.close(ignored);
    ostrel::MutexLock lock(self->mu_);
    self->listening_ = false;
    self->listen_text_.clear();
  });
  return nullptr;
}

bool TcpListener::Active() const {
  ostrel::MutexLock lock(mu_);
  return state_ == 1;
}

int TcpListener::Status() const {
  ostrel::MutexLock lock(mu_);
  if (state_ == 0) return 0;
  return listening_ ? 1 : -1;
}

std::string TcpListener::StatusString() const {
  ostrel::MutexLock lock(mu_);
  if (state_ == 0) return "未启动";
  if (listening_) return ostrel::Sprintf("[%s]侦听成功", listen_text_);
  return errmsg_;
}

}  // namespace sp::natstcpserver
