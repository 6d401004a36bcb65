// The upgrade, reading and sending of the WebSocket server plug-ins' frames.
#include "plg/plgnet/ws_frame_ops.h"

#include "goutils/gohttp/http.h"
#include "plg/plgnet/ws_origins.h"

namespace plg::plgnet {

namespace gh = goutils::gohttp;

gh::WsConnRef AcceptWsUpgrade(WsOriginPolicy& policy,
                              const std::function<void(const std::string&)>& warn,
                              const gh::WsOptions& options, gh::ResponseWriter& w, gh::Request& r,
                              gh::WsBeforeAnswer before_answer) {
  if (!policy.Admit(r, warn)) {
    gh::Error(w, "403 Forbidden", 403);
    return nullptr;
  }
  if (!r.upgrade) {
    gh::Error(w, "Bad Request", 400);
    return nullptr;
  }
  auto [conn, err] = r.upgrade->Accept(options, std::move(before_answer));
  return err ? nullptr : conn;
}

void ReceiveMessage(const gh::WsConnRef& conn, WsMessageFunc on_message, WsEndFunc on_end) {
  conn->StartReading(std::move(on_message), std::move(on_end));
}

ostrel::Error SendWsMessage(const gh::WsConnRef& conn, std::uint8_t type,
                            const ostrel::Bytes& data) {
  if (!conn) return ostrel::NewError("尚未建立连接");
  return conn->Enqueue(type, data);
}

}  // namespace plg::plgnet
