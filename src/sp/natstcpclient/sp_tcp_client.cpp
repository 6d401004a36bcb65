// The TCP client connection objects: their hooks and events, publishing, status, and the
// factory entries with their shared-object storages.
#include "sp/natstcpclient/sp_tcp_client.h"

#include <mutex>
#include <utility>

#include "ostrel/bytes_builder.h"
#include "ostrel/factory/factory.h"
#include "ostrel/format.h"
#include "ostrel/timeutil.h"
#include "sp/sputils/conn_contract.h"
#include "sp/sputils/tcp_conn_factory.h"

namespace sp::natstcpclient {
namespace {

// Shared by both types; the first session number is 1.
std::atomic<std::uint32_t> client_session_n{0};

// Both objects' engines hold up to 10 MiB for a slow peer.
constexpr std::int64_t kSpTcpClientMaxPending = 10485760;

// The identity text of an engine for its life: its address.
std::string EngineText(const TcpClient& clt) {
  return ostrel::Sprintf("%p", &clt);
}

ostrel::Args SentEvent(std::span<const std::uint8_t> block) {
  return {static_cast<int>(sputils::kEvtSent), static_cast<int>(block.size()),
          ostrel::Bytes::Borrow(block), ""};
}

}  // namespace

SpTcpClientBase::SpTcpClientBase(std::string_view key) {
  ostrel::StrMap map;
  map.URLFormDecode(key);
  addr_ = map.StringByName("addr", "");
  network_ = map.StringByName("network", "tcp");
  copybuf_ = static_cast<int>(map.IntByName("copybuf", 1));
}

void SpTcpClientBase::Sub(std::string_view id, std::string_view topic, ostrel::subpub::SubFunc fn) {
  ex_.Sub(id, topic, std::move(fn));
}

bool SpTcpClientBase::Unsub(std::string_view id, std::string_view topic) {
  return ex_.Unsub(id, topic).second;
}

std::shared_ptr<TcpClient> SpTcpClientBase::Engine() const {
  ostrel::ReaderLock lock(lk_);
  return clt_;
}

std::string SpTcpClientBase::SessionID() const {
  ostrel::ReaderLock lock(lk_);
  return sessiond_id_;
}

std::string SpTcpClientBase::DropsText() const {
  std::shared_ptr<TcpClient> clt = Engine();
  if (!clt || clt->DroppedDown() + clt->DroppedFull() == 0) return {};
  return ostrel::Sprintf(",pub-down:%d,pub-full:%d", clt->DroppedDown(), clt->DroppedFull());
}

std::string SpTcpClientBase::NewSession() {
  std::string id = ostrel::Sprintf("%s-%d", ostrel::NowString(), client_session_n.fetch_add(1) + 1);
  ostrel::WriterLock lock(lk_);
  sessiond_id_ = id;
  return id;
}

void SpTcpClientBase::StartEngine(const std::function<void(TcpClient&)>& install) {
  ClientOptions opts;
  opts.Addr = addr_;
  opts.Network = network_;
  opts.MaxPending = kSpTcpClientMaxPending;
  auto clt = std::make_shared<TcpClient>(std::move(opts));
  install(*clt);
  clt_ = clt;
  (void)clt->CheckStart();  // a new engine always starts
}

void SpTcpClientBase::CloseEngine() {
  std::shared_ptr<TcpClient> clt = Engine();
  if (clt) (void)clt->Close();  // "closed" when it already was
}

int SpTcpClient::Pub(std::string_view, int, const ostrel::Args& values) {
  pub_n_.fetch_add(1);
  ostrel::ByteView bytes;
  std::shared_ptr<TcpClient> clt = Engine();
  if (!sputils::FirstBytes(values, bytes) || !clt || clt->Write(bytes).err) {
    pub_fail_n_.fetch_add(1);
    return -1;
  }
  return 1;
}

std::string SpTcpClient::GetStatus(const ostrel::Args&) {
  return ostrel::Sprintf("pub:%d/%d", pub_n_.load(), pub_fail_n_.load()) + DropsText();
}

ostrel::Error SpTcpClient::CheckStart() {
  ostrel::WriterLock lock(lk_);
  if (startedflag_) return nullptr;
  startedflag_ = true;
  default_channel_ = ex_.CheckGetPubChannelAddRef(sputils::kTopicData);
  data_args_ = {0, ostrel::Bytes(), ""};
  std::weak_ptr<SpTcpClient> weak = std::static_pointer_cast<SpTcpClient>(shared_from_this());
  StartEngine([&](TcpClient& clt) {
    clt.OnConnected = [weak](TcpClient& c) {
      auto self = weak.lock();
      if (!self) return;
      self->data_args_[2] = ostrel::Value(self->NewSession());
      self->ex_.Pub(sputils::kTopicNotify, 0,
                    {static_cast<int>(sputils::kEvtConnected), EngineText(c), self->addr_});
    };
    clt.OnDisconnected = [weak](TcpClient& c, std::string_view reason) {
      if (auto self = weak.lock()) {
        self->ex_.Pub(sputils::kTopicNotify, 0,
                      {static_cast<int>(sputils::kEvtDisconnected), EngineText(c), reason});
      }
    };
    clt.OnDataRecv = [weak](TcpClient&, const ostrel::Bytes& view) {
      if (auto self = weak.lock()) self->OnRecv(view);
    };
    clt.OnDataSend = [weak](TcpClient&, std::span<const std::uint8_t> block) {
      if (auto self = weak.lock()) self->ex_.Pub(sputils::kTopicNotifyExt, 0, SentEvent(block));
    };
  });
  return nullptr;
}

void SpTcpClient::OnRecv(const ostrel::Bytes& view) {
  sputils::ChannelSubPublisherRef ch;
  {
    ostrel::ReaderLock lock(lk_);
    ch = default_channel_;
  }
  if (!ch) return;
  // The read jobs of one engine run one at a time: the delivery list is reused.
  data_args_[1] = ostrel::Value(copybuf_ == 1 ? ostrel::Bytes::Copy(view.span()) : view);
  (void)ch->Pub(0, data_args_);  // the number of receivers is not needed
  data_args_[1] = ostrel::Value(ostrel::Bytes());
}

ostrel::Error SpTcpClient::Close() {
  sputils::ChannelSubPublisherRef ch;
  {
    ostrel::WriterLock lock(lk_);
    ch = std::move(default_channel_);
  }
  CloseEngine();
  if (ch) (void)ex_.CheckClosePubChannelDecRef(ch);  // true when the channel left the table
  return nullptr;
}

int SpBinPackStrPubTcpClient::Pub(std::string_view topic, int, const ostrel::Args& values) {
  if (values.empty()) return -1;
  pub_n_.fetch_add(1);
  ostrel::ByteView bytes;
  if (!sputils::FirstBytes(values, bytes)) {
    pub_fail_n_.fetch_add(1);
    return -1;
  }
  ostrel::BytesBuilder frame;
  if (ostrel::Error err = ostrel::binpack::WriteBinPackStr(frame, topic, bytes)) {
    pub_fail_n_.fetch_add(1);
    ex_.Pub(sputils::kTopicNotify, 0, {static_cast<int>(sputils::kEvtSendError), err->Error()});
    return -1;
  }
  std::shared_ptr<TcpClient> clt = Engine();
  if (!clt || clt->Write(std::as_const(frame).Bytes()).err) {
    pub_fail_n_.fetch_add(1);
    return -1;
  }
  return 1;
}

ostrel::Error SpBinPackStrPubTcpClient::CheckStart() {
  ostrel::WriterLock lock(lk_);
  if (startedflag_) return nullptr;
  startedflag_ = true;
  ext_pub_ = ex_.CheckGetPubChannelAddRef(sputils::kTopicNotifyExt);
  std::weak_ptr<SpBinPackStrPubTcpClient> weak =
      std::static_pointer_cast<SpBinPackStrPubTcpClient>(shared_from_this());
  StartEngine([&](TcpClient& clt) {
    clt.OnConnected = [weak](TcpClient&) {
      auto self = weak.lock();
      if (!self) return;
      const std::string id = self->NewSession();
      self->ex_.Pub(sputils::kTopicNotify, 0,
                    {static_cast<int>(sputils::kEvtConnected), id, self->addr_});
    };
    clt.OnDisconnected = [weak](TcpClient&, std::string_view reason) {
      if (auto self = weak.lock()) {
        self->ex_.Pub(sputils::kTopicNotify, 0,
                      {static_cast<int>(sputils::kEvtDisconnected), self->SessionID(), reason});
      }
    };
    clt.OnDataRecv = [](TcpClient&, const ostrel::Bytes&) {};
    clt.OnDataSend = [weak](TcpClient&, std::span<const std::uint8_t> block) {
      auto self = weak.lock();
      if (!self) return;
      sputils::ChannelSubPublisherRef ch;
      {
        ostrel::ReaderLock lock(self->lk_);
        ch = self->ext_pub_;
      }
      if (ch) (void)ch->Pub(0, SentEvent(block));  // no count is needed
    };
    clt.OnDiscardBuf = [weak](TcpClient&, std::span<const std::uint8_t> block) {
      auto self = weak.lock();
      if (!self) return;
      for (std::uint8_t b : block) {
        if (self->dec_.InputByte(b) == ostrel::binpack::BinPackStrDecode::kFrame)
          self->pub_fail_n_.fetch_add(1);
      }
    };
  });
  return nullptr;
}

ostrel::Error SpBinPackStrPubTcpClient::Close() {
  CloseEngine();
  sputils::ChannelSubPublisherRef ch;
  {
    ostrel::WriterLock lock(lk_);
    ch = std::move(ext_pub_);
  }
  if (ch) (void)ex_.CheckClosePubChannelDecRef(ch);  // true when the channel left the table
  return nullptr;
}

std::string SpBinPackStrPubTcpClient::GetStatus(const ostrel::Args&) {
  return ostrel::Sprintf("pub:%d/%d", pub_n_.load(), pub_fail_n_.load()) + DropsText();
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Each name is new here; a clash would be reported by the factory on standard error.
    (void)ostrel::factory::RegisterCreateFunc(
        "sp.natstcpclient", sputils::TcpConnCreate<SpTcpClient>({"addr", "network", "copybuf"}));
    // As above.
    (void)ostrel::factory::RegisterCreateFunc("sp.binpackstr.pubtcpclient",
                                              sputils::TcpConnCreate<SpBinPackStrPubTcpClient>(
                                                  {"addr", "network", "copybuf", "connrand"}));
  });
}

}  // namespace sp::natstcpclient
