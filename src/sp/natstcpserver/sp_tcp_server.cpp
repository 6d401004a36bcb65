// The TCP server connection objects: their hooks and events, the fan-out to peers, the 0xF2
// sessions with the receive time-out, the status texts and the factory entries.
#include "sp/natstcpserver/sp_tcp_server.h"

#include <utility>
#include <vector>

#include "ostrel/binpack/binpack.h"
#include "ostrel/bytes_builder.h"
#include "ostrel/factory/factory.h"
#include "ostrel/format.h"
#include "ostrel/gotask/patrol_task.h"
#include "ostrel/numconv.h"
#include "ostrel/strmap.h"
#include "sp/natstcpclient/write_batch.h"
#include "sp/sputils/conn_contract.h"
#include "sp/sputils/tcp_conn_factory.h"

namespace sp::natstcpserver {
namespace {

constexpr auto kTimeoutPatrol = std::chrono::seconds(10);

std::string SessionText(const Client& c) {
  return std::to_string(c.Cid());
}

ostrel::StrMap KeyMap(std::string_view key) {
  ostrel::StrMap map;
  map.URLFormDecode(key);
  return map;
}

}  // namespace

SpTcpServerBase::SpTcpServerBase(std::string_view key) {
  const ostrel::StrMap map = KeyMap(key);
  addr_ = map.StringByName("addr", "");
  network_ = map.StringByName("network", "tcp");
  copybuf_ = static_cast<int>(map.IntByName("copybuf", 1));
  core_opts_.MaxConnsPerAddr = map.IntByName("maxconnperaddr", 0);
}

void SpTcpServerBase::Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn) {
  ex_.Sub(id, topic, std::move(fn));
}

bool SpTcpServerBase::Unsub(std::string_view id, std::string_view topic) {
  return ex_.Unsub(id, topic).second;
}

std::shared_ptr<TcpServer> SpTcpServerBase::Server() const {
  ostrel::ReaderLock lock(lk_);
  return serv_;
}

void SpTcpServerBase::StartServerLocked(const std::function<void(TcpServer&)>& install) {
  ServerOptions opts = core_opts_;
  opts.Addr = addr_;
  opts.Network = "tcp4";
  auto serv = std::make_shared<TcpServer>(std::move(opts));
  install(*serv);
  serv_ = serv;
  (void)serv->Start();  // a new core always starts
}

void SpTcpServerBase::CloseServer() {
  if (std::shared_ptr<TcpServer> serv = Server()) (void)serv->Close();  // closed twice: ignored
}

ostrel::Error SpFanoutTcpServer::CheckStart() {
  ostrel::WriterLock lock(lk_);
  if (startedflag_) return nullptr;
  startedflag_ = true;
  default_channel_ = ex_.CheckGetPubChannelAddRef(sputils::kTopicData);
  pub_channel_ = ex_.CheckGetPubChannelAddRef(kTopicDispAll);
  std::weak_ptr<SpFanoutTcpServer> weak =
      std::static_pointer_cast<SpFanoutTcpServer>(shared_from_this());
  StartServerLocked([&](TcpServer& s) {
    s.OnClientConnected = [weak](Client& c) {
      if (auto self = weak.lock()) self->OnConnected(c);
    };
    s.OnClientDisconnected = [weak](Client& c) {
      if (auto self = weak.lock()) self->OnDisconnected(c);
    };
    s.OnClientDataRecv = [weak](Client& c, const ostrel::Bytes& view) {
      if (auto self = weak.lock()) self->OnRecv(c, view);
    };
  });
  return nullptr;
}

void SpFanoutTcpServer::OnConnected(Client& c) {
  const int n = online_n_.fetch_add(1) + 1;
  if (maxonline_ != 0 && n > maxonline_) return c.ReqDis(CloseReason::kRequestClose);
  const std::string sid = SessionText(c);
  // The router keeps the peer until its disconnection takes the callback off.
  ex_.Sub(sid, kTopicDispAll,
          [peer = c.shared_from_this()](std::string_view, std::string_view, const ostrel::Args& a) {
            // Publications hold owned bytes: the peer queues a reference, not a copy.
            if (!a.empty() && a.front().kind() == ostrel::Kind::Bytes)
              (void)peer->PostShared(a.front().AsBytes());  // a refused peer is closed already
            return true;
          });
  ex_.Pub(sputils::kTopicNotify, 0,
          {static_cast<int>(sputils::kEvtConnected), sid, c.RemoteAddr()});
}

void SpFanoutTcpServer::OnDisconnected(Client& c) {
  online_n_.fetch_sub(1);
  const std::string sid = SessionText(c);
  (void)ex_.Unsub(sid, kTopicDispAll);  // a peer over the limit never subscribed
  ex_.Pub(sputils::kTopicNotify, 0,
          {static_cast<int>(sputils::kEvtDisconnected), sid, c.RemoteAddr()});
}

void SpFanoutTcpServer::OnRecv(Client& c, const ostrel::Bytes& view) {
  sputils::ChannelSubPublisherRef ch;
  {
    ostrel::ReaderLock lock(lk_);
    ch = default_channel_;
  }
  if (!ch) return;
  // The number of receivers is not needed.
  (void)ch->Pub(0, {0, copybuf_ == 1 ? ostrel::Bytes::Copy(view.span()) : view, SessionText(c)});
}

int SpFanoutTcpServer::Dispatch(ostrel::ByteView bytes) {
  sputils::ChannelSubPublisherRef ch;
  {
    ostrel::ReaderLock lock(lk_);
    ch = pub_channel_;
  }
  if (!ch) return -1;
  // One owned copy shared by every peer's queue; each peer's write starts once all are
  // queued (with the read that brought the bytes, when that read opened the batch).
  natstcpclient::WriteBatch batch;
  ostrel::Value copy(ostrel::Bytes::Copy(bytes.span()));
  // The thread's delivery list is reused, as a relayed block comes here for each 512 bytes; a
  // dispatch made from inside a delivery has a list of its own.
  thread_local ostrel::Args tl_args;
  thread_local bool tl_args_busy = false;
  if (tl_args_busy) return ch->Pub(0, {std::move(copy)});
  tl_args_busy = true;
  tl_args.push_back(std::move(copy));
  struct Release {
    ~Release() {
      tl_args.clear();
      tl_args_busy = false;
    }
  } release;
  return ch->Pub(0, tl_args);
}

ostrel::Error SpFanoutTcpServer::Close() {
  sputils::ChannelSubPublisherRef ch;
  {
    ostrel::WriterLock lock(lk_);
    ch = std::move(default_channel_);
  }
  CloseServer();
  if (ch) (void)ex_.CheckClosePubChannelDecRef(ch);  // true when the channel left the table
  return nullptr;
}

SpTcpServer::SpTcpServer(std::string_view key) : SpFanoutTcpServer(key) {
  maxonline_ = static_cast<int>(KeyMap(key).IntByName("maxonline", 0));
}

int SpTcpServer::Pub(std::string_view, int, const ostrel::Args& values) {
  ostrel::ByteView bytes;
  if (!sputils::FirstBytes(values, bytes)) return -1;
  return Dispatch(bytes);
}

std::string SpTcpServer::GetStatus(const ostrel::Args&) {
  std::string serv = "NIL";
  if (std::shared_ptr<TcpServer> s = Server()) serv = s->StatusString();
  return ostrel::Sprintf("addr=%s&maxonline=%d&copybuf=%d,serv:%s,ex:%s", addr_, maxonline_,
                         copybuf_, serv, ex_.Status());
}

int SpBinPackTcpServer::Pub(std::string_view topic, int, const ostrel::Args& values) {
  ostrel::ByteView bytes;
  if (!sputils::FirstBytes(values, bytes)) return -1;
  ostrel::Error err;
  ostrel::BytesBuilder frame;
  const std::optional<std::int64_t> id = ostrel::ParseInt64(topic);
  if (!id) {
    err = ostrel::NewError(ostrel::Sprintf("不合法的msgid:%s", topic));
  } else if (*id > ostrel::binpack::kMaxMsgId) {
    err = ostrel::NewError(ostrel::Sprintf("不合法的msgid:%d", *id));
  } else if (*id < 0) {
    err = ostrel::NewError(ostrel::Sprintf("msgid must less than %d", ostrel::binpack::kMaxMsgId));
  } else {
    err = ostrel::binpack::WriteBinPack(frame, static_cast<std::uint16_t>(*id), bytes);
  }
  if (err) {
    ex_.Pub(sputils::kTopicNotify, 0, {static_cast<int>(sputils::kEvtSendError), err});
    return -1;
  }
  return Dispatch(std::as_const(frame).Bytes());
}

// The decoder of one peer's 0xF2 stream. Only the peer's read jobs, one at a time, feed it.
class SpBinPackStrTcpServer::Session final : public ostrel::Object {
 public:
  explicit Session(ostrel::MonoTime now) : last_active_(now.time_since_epoch().count()) {}

  ostrel::binpack::BinPackStrDecode dec;
  void Touch(ostrel::MonoTime now) { last_active_.store(now.time_since_epoch().count()); }
  ostrel::MonoTime LastActive() const {
    return ostrel::MonoTime(ostrel::MonoTime::duration(last_active_.load()));
  }

 private:
  std::atomic<ostrel::MonoTime::rep> last_active_;
};

SpBinPackStrTcpServer::SpBinPackStrTcpServer(std::string_view key, ostrel::Clock& clock)
    : SpTcpServerBase(key),
      clock_(clock),
      checkrecvtimeout_(KeyMap(key).IntByName("checkrecvtimeout", 0)),
      debug_(KeyMap(key).IntByName("debug", 0) == 1) {}

int SpBinPackStrTcpServer::Pub(std::string_view, int, const ostrel::Args&) {
  return -1;
}

ostrel::Error SpBinPackStrTcpServer::CheckStart() {
  ostrel::WriterLock lock(lk_);
  if (startedflag_) return nullptr;
  startedflag_ = true;
  std::weak_ptr<SpBinPackStrTcpServer> weak =
      std::static_pointer_cast<SpBinPackStrTcpServer>(shared_from_this());
  StartServerLocked([&](TcpServer& s) {
    s.OnClientConnected = [weak](Client& c) {
      if (auto self = weak.lock()) self->OnConnected(c);
    };
    s.OnClientDisconnected = [weak](Client& c) {
      if (auto self = weak.lock()) self->OnDisconnected(c);
    };
    s.OnClientDataRecv = [weak](Client& c, const ostrel::Bytes& view) {
      if (auto self = weak.lock()) self->OnRecv(c, view);
    };
  });
  if (checkrecvtimeout_.count() > 0) {
    patrolled_ = true;
    // Panics "DefaultPatrolTask创建失败!!!" out of here when the patrol task cannot be had.
    (void)ostrel::gotask::DefaultPatrolTask().AddTask(
        ostrel::Value(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(this))),
        kTimeoutPatrol, [weak](const ostrel::Value&, const ostrel::Args&) {
          if (auto self = weak.lock()) self->CheckTimeOut(self->checkrecvtimeout_);
        });
  }
  return nullptr;
}

void SpBinPackStrTcpServer::OnConnected(Client& c) {
  c.SetTag(std::make_shared<Session>(clock_.Mono()));
  ex_.Pub(sputils::kTopicNotify, 0,
          {static_cast<int>(sputils::kEvtConnected), SessionText(c), c.RemoteAddr()});
}

void SpBinPackStrTcpServer::OnDisconnected(Client& c) {
  ex_.Pub(sputils::kTopicNotify, 0,
          {static_cast<int>(sputils::kEvtDisconnected), SessionText(c), c.RemoteAddr()});
}

void SpBinPackStrTcpServer::OnRecv(Client& c, const ostrel::Bytes& view) {
  recv_bytes_n_.fetch_add(view.size());
  auto* s = static_cast<Session*>(c.GetTag().get());
  if (s == nullptr) return;
  s->Touch(clock_.Mono());
  // The decoder drops bytes that cannot start or continue a frame and bounds every frame by
  // its format (key < 16 KiB, data < 64 KiB), so a peer's garbage never grows a buffer.
  ostrel::ByteView rest = view;
  while (!rest.empty()) {
    std::size_t used = 0;
    const int r = s->dec.Input(rest, used);
    rest = ostrel::ByteView(rest.span().subspan(used));
    if (r == ostrel::binpack::BinPackStrDecode::kFrame) {
      auto [key, data] = s->dec.ExtractMsg();
      recv_pack_n_.fetch_add(1);
      if (debug_) {
        std::string msg = ostrel::Sprintf("[%s]l:%d", key, data.size());
        ostrel::MutexLock lock(debug_mu_);
        debug_msg_ = std::move(msg);
      }
      ex_.Pub(key, 0, {0, std::move(data), key});
    } else if (r == ostrel::binpack::BinPackStrDecode::kBadCrc) {
      err_pack_n_.fetch_add(1);
    }
  }
}

void SpBinPackStrTcpServer::CheckTimeOut(ostrel::Duration limit) {
  std::shared_ptr<TcpServer> serv = Server();
  if (!serv) return;
  const ostrel::MonoTime now = clock_.Mono();
  std::vector<std::shared_ptr<Client>> expired;
  serv->RangeClients([&](Client& c) {
    auto tag = c.GetTag();
    const auto* s = static_cast<const Session*>(tag.get());
    if (s != nullptr && now - s->LastActive() > limit) expired.push_back(c.shared_from_this());
  });
  // Closed after the server's lock is given back: a client's lock is never held with it.
  for (const auto& c : expired)
    c->ReqDis(CloseReason::kRecvTimeout);
}

std::string SpBinPackStrTcpServer::GetStatus(const ostrel::Args&) {
  std::shared_ptr<TcpServer> serv = Server();
  const std::string addr = serv ? serv->ListenAddr() : std::string();
  const int online = serv ? serv->GetOnline() : 0;
  if (!debug_) {
    return ostrel::Sprintf("addr:%s, online:%d, recv:%d/%d, errPack:%d", addr, online,
                           recv_pack_n_.load(), recv_bytes_n_.load(), err_pack_n_.load());
  }
  ostrel::MutexLock lock(debug_mu_);
  return ostrel::Sprintf("addr:%s, online:%d, recv:%d/%d, errPack:%d, msg:%s", addr, online,
                         recv_pack_n_.load(), recv_bytes_n_.load(), err_pack_n_.load(), debug_msg_);
}

ostrel::Error SpBinPackStrTcpServer::Close() {
  bool patrolled = false;
  {
    ostrel::WriterLock lock(lk_);
    patrolled = std::exchange(patrolled_, false);
  }
  if (patrolled) {
    // A full command queue leaves the item, which finds the server closed or the object gone.
    (void)ostrel::gotask::DefaultPatrolTask().DelTask(
        ostrel::Value(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(this))));
  }
  CloseServer();
  return nullptr;
}

void Register() {
  static const bool once = [] {
    // A name registered before keeps its first function; the factory reports it.
    (void)ostrel::factory::RegisterCreateFunc(
        "sp.natstcpserver", sputils::TcpConnCreate<SpTcpServer>(
                                {"addr", "network", "copybuf", "maxonline", "maxconnperaddr"}));
    (void)ostrel::factory::RegisterCreateFunc(
        "sp.binpack.tcps", sputils::TcpConnCreate<SpBinPackTcpServer>(
                               {"addr", "network", "copybuf", "maxconnperaddr"}));  // as above
    // As above.
    (void)ostrel::factory::RegisterCreateFunc(
        "sp.binpackstr.tcps",
        sputils::TcpConnCreate<SpBinPackStrTcpServer>(
            {"addr", "network", "copybuf", "checkrecvtimeout", "debug", "maxconnperaddr"}));
    return true;
  }();
  (void)once;  // registered in its initialiser
}

}  // namespace sp::natstcpserver
