// The serve-mux path and the frame writers shared by the WebSocket server plug-ins.
#include "plg/plgnet/ws_serv_common.h"

#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/speed_monitor.h"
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
  (void)goutils::utils::DefaultMonitorCenter().AddMonitor(ostrel::Value(recv));
  (void)goutils::utils::DefaultMonitorCenter().AddMonitor(ostrel::Value(send));
}

void WsSendParts::Stop() {
  goutils::utils::DefaultMonitorCenter().RemoveMonitorRec(ostrel::Value(recv));
  goutils::utils::DefaultMonitorCenter().RemoveMonitorRec(ostrel::Value(send));
  workers->Stop();
}

ostrel::Error PostWsFrame(const WsSendParts& parts, std::string_view session, gh::WsConnRef conn,
                          std::uint8_t type, ostrel::Bytes data, WsFrameFailFunc on_fail) {
  return parts.workers->PostTaskFunc(ostrel::Value(session),
                                     [conn = std::move(conn), send = parts.send, type,
                                      data = std::move(data), on_fail = std::move(on_fail)] {
                                       if (ostrel::Error err = SendWsMessage(conn, type, data)) {
                                         on_fail(conn, err);
                                         return;
                                       }
                                       send->Delta(static_cast<std::int64_t>(data.size()));
                                     });
}

}  // namespace plg::plgnet
