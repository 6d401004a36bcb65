// The server core: accept handling with connection ids, the online map, each connection's
// link and hooks, closing with the connections it accepted, and the status texts.
#include "sp/natstcpserver/tcp_server.h"

#include <boost/asio/post.hpp>
#include <vector>

#include "goutils/utils/logger.h"
#include "goutils/utils/panic_handler.h"
#include "ostrel/format.h"
#include "ostrel/io.h"
#include "sp/natstcpclient/link_asio.h"
#include "sp/natstcpserver/tcp_listener_asio.h"

namespace sp::natstcpserver {

using natstcpclient::Link;
using natstcpclient::LinkState;

class TcpServer::Impl {
 public:
  std::shared_ptr<TcpListener> ls;
};

// The server side of one connection's link.
class ClientLinkHandler final : public natstcpclient::LinkHandler {
 public:
  ClientLinkHandler(std::shared_ptr<TcpServer> s, std::shared_ptr<Client> c)
      : s_(std::move(s)), c_(std::move(c)) {}

  void LinkOpened() override {
    if (s_->OnClientConnected) s_->OnClientConnected(*c_);
  }

  void LinkRecv(const ostrel::Bytes& view) override {
    {
      ostrel::MutexLock lock(c_->st_->mu);
      if (c_->st_->flags.IsSet(natstcpclient::kStateClosing) || !c_->st_->link) return;
    }
    if (s_->OnClientDataRecv) s_->OnClientDataRecv(*c_, view);
  }

  void LinkSent(std::span<const std::uint8_t> block) override { s_->OnClientDataSend(*c_, block); }

  void LinkEnded() override {
    s_->RemoveClient(*c_);
    natstcpclient::BlockList blocks;
    {
      ostrel::MutexLock lock(c_->st_->mu);
      blocks = c_->st_->TakeAllLocked();
    }
    while (!blocks.empty())
      c_->st_->pool.Put(blocks.take_front());
    s_->TaskEnded();
  }

 private:
  const std::shared_ptr<TcpServer> s_;
  const std::shared_ptr<Client> c_;
};

natstcpclient::BlockPool& ServerBlockPool() {
  static auto* pool = new natstcpclient::BlockPool();
  return *pool;
}

Client::Client(std::uint64_t cid, std::string remote, const std::shared_ptr<TcpServer>& server,
               std::shared_ptr<LinkState> state)
    : cid_(cid), remote_(std::move(remote)), s_(server), st_(std::move(state)) {}

ostrel::Error Client::Queue(ostrel::ByteView bytes, const ostrel::Bytes* shared) {
  std::shared_ptr<Link> wake;
  {
    ostrel::MutexLock lock(st_->mu);
    if (st_->flags.IsSet(natstcpclient::kStateClosing) || !st_->link) return ostrel::ErrEOF();
    // A block larger than the limit is taken whole while nothing else is pending: a peer that
    // keeps up gets it, one that is behind is cut as before.
    if (st_->pbl > 0 && st_->pbl + static_cast<std::int64_t>(bytes.size()) > st_->maxpl) {
      const std::int64_t pending = st_->pbl;
      (void)st_->ReqDisLocked(  // the first request wins
          CloseReason::kSlowConsumer,
          ostrel::Sprintf("%d bytes pending and a block of %d over the limit of %d", pending,
                          bytes.size(), st_->maxpl));
      return ostrel::NewError(ostrel::Sprintf("slow consumer, pending bytes: %d", pending));
    }
    wake = shared != nullptr ? st_->QueueSharedLocked(*shared) : st_->QueueLocked(bytes);
  }
  if (wake) wake->Wake();
  return nullptr;
}

ostrel::Error Client::PostBuf(ostrel::ByteView bytes) {
  return Queue(bytes, nullptr);
}

ostrel::Error Client::PostShared(const ostrel::Bytes& bytes) {
  if (!bytes.owned()) return Queue(bytes, nullptr);
  return Queue(bytes, &bytes);
}

ostrel::Error Client::WriteAndReqDis(ostrel::ByteView bytes, CloseReason reason) {
  if (ostrel::Error err = Queue(bytes, nullptr)) return err;
  ostrel::MutexLock lock(st_->mu);
  if (st_->pbl == 0) {
    (void)st_->ReqDisLocked(reason);  // the first request wins
  } else {
    st_->dis_after_flush = reason;
  }
  return nullptr;
}

void Client::ReqDis(CloseReason reason) {
  ostrel::MutexLock lock(st_->mu);
  (void)st_->ReqDisLocked(reason);  // the first request wins
}

std::string Client::GetCloseReason() const {
  ostrel::MutexLock lock(st_->mu);
  return std::string(natstcpclient::CloseReasonText(st_->reason));
}

std::int64_t Client::Pending() const {
  ostrel::MutexLock lock(st_->mu);
  return st_->pbl;
}

std::shared_ptr<ostrel::Object> Client::GetTag() const {
  ostrel::MutexLock lock(tag_mu_);
  return tag_;
}

void Client::SetTag(std::shared_ptr<ostrel::Object> tag) {
  ostrel::MutexLock lock(tag_mu_);
  tag_ = std::move(tag);
}

TcpServer::TcpServer(ServerOptions opts)
    : opts_(std::move(opts)),
      impl_(new Impl),
      admission_("tcp server [" + opts_.Addr + "]", goutils::dnet::ConnAdmission::Reserve::kPeers,
                 "maxconnperaddr") {
  admission_.SetMaxPerAddress(opts_.MaxConnsPerAddr);
  for (auto& lane : hook_lanes_)
    lane = std::make_unique<ostrel::SerialExecutor>(ostrel::BlockingExecutor());
  if (opts_.WriteDeadline <= std::chrono::nanoseconds::zero())
    opts_.WriteDeadline = std::chrono::milliseconds(100);
  if (opts_.MaxPending <= 0) opts_.MaxPending = 524288;
  if (opts_.StaleLimit <= std::chrono::nanoseconds::zero())
    opts_.StaleLimit = std::chrono::seconds(5);
  if (!opts_.Log) opts_.Log = std::make_shared<natstcpclient::NoopLogger>();
}

TcpServer::~TcpServer() = default;

ostrel::Error TcpServer::Start() {
  {
    ostrel::WriterLock lock(gr_lk_);
    if (gr_running_) return ostrel::NewError("Server already started");
    gr_running_ = true;
  }
  std::weak_ptr<TcpServer> weak = weak_from_this();
  auto ls = std::make_shared<TcpListener>();
  ls->RetryDelay = opts_.ListenRetry;
  ls->OnListenSucc = [weak](const std::string& network, const std::string& addr) {
    auto self = weak.lock();
    if (!self) return;
    {
      ostrel::WriterLock lock(self->lk_);
      self->addr_ = addr;
    }
    self->opts_.Log->LogS(0, "listen succ", {"addr", network + ":" + addr});
  };
  ls->HandleConnFunc = [weak](tcp::socket s) {
    auto self = weak.lock();
    if (!self) return;
    std::string remote = natstcpclient::RemoteText(s);
    goutils::dnet::ShareLease share;
    if (!self->admission_.Admit(s.native_handle(), remote, share)) {
      boost::system::error_code ignored;
      s.close(ignored);
      return;
    }
    std::shared_ptr<Client> c;
    {
      ostrel::WriterLock lock(self->lk_);
      c = std::make_shared<Client>(
          ++self->gcid_, std::move(remote), self,
          std::make_shared<LinkState>(ServerBlockPool(), self->opts_.MaxPending,
                                      self->opts_.WriteDeadline, self->opts_.StaleLimit));
      c->share_ = std::move(share);
      // Under pressure a rover of an address above its floor is closed for a lighter one. A
      // subscriber streams from its accept, whether or not the source has started: a caster's
      // outage does not make its rovers idle.
      c->share_.OnYield(
          [weak_c = std::weak_ptr<Client>(c)] {
            if (auto client = weak_c.lock()) client->ReqDis(CloseReason::kRequestClose);
          },
          goutils::dnet::ShareHolder::kStreaming);
      self->clients_.emplace(c->Cid(), c);
    }
    bool running = false;
    {
      ostrel::ReaderLock lock(self->gr_lk_);
      running = self->gr_running_;
    }
    if (!running) {
      boost::system::error_code ignored;
      s.close(ignored);
      ostrel::WriterLock lock(self->lk_);
      self->clients_.erase(c->Cid());
      return;
    }
    self->opts_.Log->LogS(11, "client connection created",
                          {"cid", c->Cid(), "from", c->RemoteAddr()});
    {
      ostrel::MutexLock lock(self->tasks_mu_);
      ++self->tasks_;
    }
    std::make_shared<Link>(std::move(s), c->st_, std::make_shared<ClientLinkHandler>(self, c),
                           static_cast<bool>(self->OnClientDataSend),
                           self->hook_lanes_[c->Cid() % self->hook_lanes_.size()].get())
        ->Start();
  };
  ls->OnLoopEnded = [weak] {
    if (auto self = weak.lock()) self->TaskEnded();
  };
  {
    ostrel::MutexLock lock(tasks_mu_);
    ++tasks_;
  }
  {
    ostrel::WriterLock lock(lk_);
    impl_->ls = ls;
  }
  (void)ls->Config(opts_.Network, opts_.Addr);  // a new listener: always a change
  ls->CheckStart();
  return nullptr;
}

ostrel::Error TcpServer::Close() {
  {
    ostrel::WriterLock lock(lk_);
    if (impl_->ls) {
      (void)impl_->ls->Close();  // started by Start, so it closes
      impl_->ls.reset();
    }
  }
  {
    ostrel::WriterLock lock(gr_lk_);
    if (!gr_running_) return ostrel::NewError("Server is closed");
    gr_running_ = false;
  }
  // No peer stays connected to a closed server: each would wait for data that never comes.
  std::vector<std::shared_ptr<Client>> all;
  {
    ostrel::ReaderLock lock(lk_);
    for (const auto& [cid, c] : clients_)
      all.push_back(c);
  }
  for (const auto& c : all)
    c->ReqDis(CloseReason::kRequestClose);
  return nullptr;
}

void TcpServer::WaitShutdown() {
  {
    ostrel::ReaderLock lock(gr_lk_);
    if (!gr_running_) return;
  }
  ostrel::MutexLock lock(tasks_mu_);
  tasks_cv_.wait(lock.Native(), [&] {
    tasks_mu_.AssertHeld();
    return tasks_ == 0;
  });
}

void TcpServer::TaskEnded() {
  ostrel::MutexLock lock(tasks_mu_);
  if (--tasks_ == 0) tasks_cv_.notify_all();
}

void TcpServer::RemoveClient(Client& c) {
  {
    ostrel::WriterLock lock(lk_);
    clients_.erase(c.Cid());
    c.share_.Release();
  }
  LogCut(c);
  if (OnClientDisconnected) OnClientDisconnected(c);
  opts_.Log->LogS(11, "client connection closed", {"cid", c.Cid(), "from", c.RemoteAddr()});
}

void TcpServer::LogCut(Client& c) const {
  CloseReason reason;
  std::string detail;
  {
    ostrel::MutexLock lock(c.st_->mu);
    reason = c.st_->reason;
    detail = c.st_->cut_detail;
  }
  // A peer's own close is no cut, nor is the end of every peer when the server closes.
  if (reason == CloseReason::kReadError || reason == CloseReason::kNone) return;
  if (reason == CloseReason::kRequestClose) {
    ostrel::ReaderLock lock(gr_lk_);
    if (!gr_running_) return;
  }
  goutils::utils::GlobalLogger().Warnf("[%s]cut peer %d (%s): %s%s", ListenAddr(), c.Cid(),
                                       c.RemoteAddr(), natstcpclient::CloseReasonText(reason),
                                       detail.empty() ? "" : ", " + detail);
}

int TcpServer::GetOnline() const {
  ostrel::ReaderLock lock(lk_);
  return static_cast<int>(clients_.size());
}

std::string TcpServer::StatusString() const {
  ostrel::ReaderLock lock(lk_);
  if (!impl_->ls) return "尚未启动";
  std::string text = ostrel::Sprintf("%s, n:%d", impl_->ls->StatusString(), clients_.size());
  // Once the shares refused or cut a peer, how many.
  if (const std::uint64_t refused = RefusedConns(), yielded = YieldedConns(); refused + yielded)
    text += ostrel::Sprintf(", refused:%d, yielded:%d", refused, yielded);
  // What its share table holds (connections, by so many addresses) when that is not the online
  // count: a peer on its way in or out, or a share not given back.
  if (const std::int64_t held = HeldConns(); held != static_cast<std::int64_t>(clients_.size()))
    text += ostrel::Sprintf(", held:%d/%d", held, static_cast<std::int64_t>(ConnAddresses()));
  return text;
}

std::string TcpServer::ListenAddr() const {
  ostrel::ReaderLock lock(lk_);
  return addr_;
}

void TcpServer::RangeClients(const std::function<void(Client&)>& fn) const {
  ostrel::ReaderLock lock(lk_);
  for (const auto& [cid, c] : clients_)
    fn(*c);
}

}  // namespace sp::natstcpserver
