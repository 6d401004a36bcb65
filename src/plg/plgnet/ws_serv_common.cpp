// The serve-mux path and the frame writers shared by the WebSocket server plug-ins.
#include "plg/plgnet/ws_serv_common.h"

#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/speed_monitor.h"
#include "ostrel/format.h"
#include "ostrel/value.h"
#include "plg/plgnet/ws_frame_ops.h"

namespace plg::plgnet {

namespace gh = goutils::gohttp;

bool WsMuxPath::Move(std::string_view url, const std::shared_ptr<gh::Handler>& handler) {
  ostrel::MutexLock lock(mu_);
  if (url == url_) return false;
  auto mux = gh::DefaultHttpServeMux();
  if (mux && registered_) mux->UnRegisterHandleFunc(url_);
  registered_ = false;
  url_ = std::string(url);
  if (!url_.empty() && mux && !withdrawn_) registered_ = mux->RegisterHandler(url_, handler);
  return true;
}

void WsMuxPath::Withdraw() {
  ostrel::MutexLock lock(mu_);
  withdrawn_ = true;
  if (auto mux = gh::DefaultHttpServeMux(); mux && registered_) mux->UnRegisterHandleFunc(url_);
  registered_ = false;
}

std::string WsMuxPath::Url() const {
  ostrel::MutexLock lock(mu_);
  return url_;
}

WsSendParts::WsSendParts()
    : workers(goutils::utils::NewMultiGroupTask()),
      recv(goutils::utils::NewMonitorSpeedSizeRec()),
      send(goutils::utils::NewMonitorSpeedSizeRec()) {
  workers->ConfigWorkType(2);
  workers->ConfigMinWork(1).ConfigMaxWork(32);
  workers->Start();
  // New records: nothing of theirs is registered yet.
  (void)goutils::utils::DefaultMonitorCenter().AddMonitor(ostrel::Value(recv));
  (void)goutils::utils::DefaultMonitorCenter().AddMonitor(ostrel::Value(send));
}

void WsSendParts::Stop() {
  goutils::utils::DefaultMonitorCenter().RemoveMonitorRec(ostrel::Value(recv));
  goutils::utils::DefaultMonitorCenter().RemoveMonitorRec(ostrel::Value(send));
  workers->Stop();
}

namespace {

std::string Who(const WsPeer& peer) {
  return ostrel::Sprintf("会话%s(%s)", peer.session, peer.remote);
}

void CountDrop(WsSendParts& parts, WsPeer& peer, const ostrel::Error& why) {
  parts.dropped++;
  peer.dropped++;
  if (parts.warn && !peer.drops_told.load())
    peer.drops.Dropped({"", Who(peer), &parts.warn}, ostrel::ErrText(why));
}

}  // namespace

ostrel::Error PostWsFrame(const std::shared_ptr<WsSendParts>& parts,
                          const std::shared_ptr<WsPeer>& peer, std::uint8_t type,
                          ostrel::Bytes data, WsFrameFailFunc on_fail) {
  ostrel::Error err = parts->workers->PostTaskFunc(
      ostrel::Value(peer->session),
      [parts, peer, type, data = std::move(data), on_fail = std::move(on_fail)] {
        ostrel::Error err = SendWsMessage(peer->ended.load() ? nullptr : peer->conn, type, data);
        if (err == gh::ErrWsSendQueueFull()) return CountDrop(*parts, *peer, err);
        if (err) return on_fail(peer->conn, err);
        parts->send->Delta(static_cast<std::int64_t>(data.size()));
        // Room again for half the queue: the client reads again.
        if (peer->drops.Dropping() && parts->warn &&
            peer->conn->QueuedBytes() <= peer->conn->QueueLimit() / 2)
          peer->drops.Resumed({"", Who(*peer), &parts->warn});
      });
  if (err) CountDrop(*parts, *peer, err);
  return err;
}

void WsUnpublished::Count(const ostrel::Value& value) {
  blocks++;
  if (value.kind() == ostrel::Kind::Bytes) {
    bytes += static_cast<std::int64_t>(value.AsBytes().size());
  } else if (value.kind() == ostrel::Kind::String) {
    bytes += static_cast<std::int64_t>(value.AsString().size());
  }
}

void NoteWsEnd(WsSendParts& parts, WsPeer& peer, const ostrel::Error& err) {
  peer.drops_told = true;
  if (parts.warn) peer.drops.LinkEnded({"", Who(peer), &parts.warn});
  // What its queue still held is lost with the link.
  if (const auto unsent = static_cast<std::int64_t>(peer.conn->UnsentAtEnd()); unsent > 0) {
    parts.dropped += unsent;
    peer.dropped += unsent;
    if (parts.warn)
      parts.warn(ostrel::Sprintf("[%s]%d blocks queued for the peer dropped as its link ended",
                                 Who(peer), unsent));
  }
  if (!gh::WsCutByLimit(err)) return;
  parts.cut++;
  if (!parts.warn) return;
  if (std::string line =
          parts.cut_warns.Admit(ostrel::Sprintf("会话[%s](%s)不读取、无响应或消息过大, 已断开:%s",
                                                peer.session, peer.remote, err->Error()));
      !line.empty()) {
    parts.warn(line);
  }
}

void NoteTopicRefusals(WsSendParts& parts, WsPeer& peer, std::int64_t refused,
                       std::string_view reason) {
  if (refused == 0) return;
  parts.topic_refused += refused;
  // Once per session: it keeps asking past its bounds.
  if (peer.topic_refused.fetch_add(refused) == 0 && parts.warn)
    parts.warn(ostrel::Sprintf("会话[%s](%s)订阅被拒绝:%s", peer.session, peer.remote, reason));
}

}  // namespace plg::plgnet
