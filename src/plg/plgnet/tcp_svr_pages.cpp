// The status pages of the raw TCP server plug-in: status, message list, receive monitoring,
// display level, client list and the menu.
#include <algorithm>
#include <vector>

#include "MyProj/PrjHttpUtils/html_table.h"
#include "MyProj/PrjHttpUtils/replies.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/dnet/tcp_server.h"
#include "goutils/gohttp/http.h"
#include "goutils/utils/sync_cycle_list.h"
#include "goutils/utils/timefmt.h"
#include "ostrel/bytes_builder.h"
#include "ostrel/timeutil.h"
#include "plg/plgnet/tcp_svr_plg.h"

namespace plg::plgnet {

namespace phu = myproj::prjhttputils;
using goutils::dnet::TcpServerClientConnection;
using myproj::wrapper::SuperValue;

namespace {

void ReplyCompact(PlgHttpRec& rec, const SuperValue& doc) {
  phu::ResponseJSON2(rec.RespW, doc);
}

}  // namespace

void PlgNetTCPSvr::StatusPage(PlgHttpRec& rec) {
  auto server = tcpsvr_.Load();
  SuperValue s = myproj::wrapper::NewSVObject();
  s.SetKeyValue("plugid", GetPlugID());
  s.SetKeyValue("uuid", std::string());
  s.SetKeyValue("input-size", monitor_input_->Info());
  s.SetKeyValue("addr", server ? server->GetAddr() : std::string());
  s.SetKeyValue("online", static_cast<std::int64_t>(server ? server->GetOnlineCnt() : 0));
  s.SetKeyValue("sending-max-cache", server ? server->GetMaxSendingQueueSize() : 0);
  s.SetKeyValue("checktimeout-active",
                goutils::utils::HumanDuration(server ? server->GetActiveTimeOutInterval()
                                                     : ostrel::Duration(0)));
  s.SetKeyValue("maxonline", static_cast<std::int64_t>(server ? server->GetMaxOnline() : 0));
  s.SetKeyValue("conn-refused-n", static_cast<std::int64_t>(server ? server->RefusedConns() : 0));
  s.SetKeyValue("conn-yielded-n", static_cast<std::int64_t>(server ? server->YieldedConns() : 0));
  s.SetKeyValue("conn-held-n", server ? server->HeldConns() : 0);
  s.SetKeyValue("conn-addr-n", static_cast<std::int64_t>(server ? server->ConnAddresses() : 0));
  s.SetKeyValue("send-dropped-bytes", server ? server->SendDropped() : 0);
  s.SetKeyValue("send-let-go-n", static_cast<std::int64_t>(server ? server->LetGo() : 0));
  s.SetKeyValue("active", server && server->GetActive());
  s.SetKeyValue("output", output_ex_->StatusString());
  s.SetKeyValue("lastwarn", lastwarn_);
  if (auto input = InputEx()) s.SetKeyValue("input-ex", input->StatusString());
  s.SetKeyValue("now", ostrel::NowString());
  if (rec.QryAsInt("json", 0) == 1) {
    phu::ResponseAsJSON(rec.RespW, s, true);
    return;
  }
  // "【link】-【link】-【link】" as texts and link cells, which the page shows as links.
  SuperValue opera = s.ForceArrayByPath("opera");
  opera.ArrayAppendValue("【");
  opera.ArrayAppendValue(phu::NewLinkCell("status?type=97&flag=0", "关闭显示"));
  opera.ArrayAppendValue("】-【");
  opera.ArrayAppendValue(phu::NewLinkCell("status?type=97&flag=1", "文本显示"));
  opera.ArrayAppendValue("】-【");
  opera.ArrayAppendValue(phu::NewLinkCell("status?type=97&flag=2", "HEX显示"));
  opera.ArrayAppendValue("】");
  phu::JSON2TableRec(rec.RespW, "", s.AsJSONString(false));
}

void PlgNetTCPSvr::ClientList(PlgHttpRec& rec) {
  auto server = tcpsvr_.Load();
  if (server && server->MonitorFlag == 0) server->MonitorFlag = 1;
  std::vector<std::shared_ptr<TcpServerClientConnection>> conns;
  if (server) {
    server->RangeOnlineList([&](TcpServerClientConnection& c) {
      conns.push_back(c.shared_from_this());
      return true;
    });
  }
  if (conns.empty()) {
    goutils::gohttp::Error(*rec.RespW, "503 none connection!", 503);
    return;
  }
  std::sort(conns.begin(), conns.end(),
            [](const auto& a, const auto& b) { return a->GetHandle() < b->GetHandle(); });
  SuperValue rows = myproj::wrapper::NewSVArray();
  for (const auto& c : conns) {
    SuperValue row = rows.AppendObject();
    row.SetKeyValue("from", c->GetRemoteAddr());
    row.SetKeyValue("recv-info", c->RecvMonitor ? c->RecvMonitor->Info() : std::string());
    row.SetKeyValue("send-info", c->SendMonitor ? c->SendMonitor->Info() : std::string());
    row.SetKeyValue("start-t", goutils::utils::DateTimeString3(c->GetConnectedTime()));
    row.SetKeyValue(
        "timeout-t",
        ostrel::Sprintf("%.2f(s)", std::chrono::duration<double>(c->GetTimeOut()).count()));
    row.SetKeyValue("cache-size", c->GetCacheInfo());
    row.SetKeyValue("lastwarning", c->GetLastWarning());
  }
  if (rec.QryAsInt("json", 0) == 1) {
    ReplyCompact(rec, rows);
    return;
  }
  phu::JSON2Table(rec.RespW,
                  R"j({"from":"连接地址","recv-info":"接收统计","send-info":"发送统计",)j"
                  R"j("start-t":"连接时间","timeout-t":"交互延迟(s)","cache-size":"发送队列",)j"
                  R"j("lastwarning":"信息"})j",
                  rows.AsJSONString(false));
}

HookResult PlgNetTCPSvr::OnHttpStatus(PlgHttpRec& rec) {
  switch (rec.QryAsInt("type", 0)) {
    case 99:
      StatusPage(rec);
      break;
    case 98:
      rec.ResponseSyncListNEx(*MsgList());
      break;
    case 97: {
      monitor_recv_flag_ = static_cast<std::int8_t>(rec.QryAsInt("flag", 0));
      SuperValue r = myproj::wrapper::NewSVObject();
      r.SetKeyValue("code", 0);
      r.SetKeyValue("flag", static_cast<std::int64_t>(monitor_recv_flag_.load()));
      ReplyCompact(rec, r);
      break;
    }
    case 96: {
      const auto lvl = static_cast<std::int8_t>(rec.QryAsInt("lvl", -1));
      if (lvl != -1) Messages().SetShowLvl(lvl);
      SuperValue r = myproj::wrapper::NewSVObject();
      r.SetKeyValue("code", 0);
      r.SetKeyValue("lvl", static_cast<std::int64_t>(MsgShowLvl()));
      ReplyCompact(rec, r);
      break;
    }
    case 1:
      ClientList(rec);
      break;
    default: {
      ostrel::BytesBuilder b;
      phu::AppendIndexBody(b, "status?type=99", "status");
      phu::AppendIndexBody(b, "status?type=98&n=100&searchval=", "msglist");
      phu::AppendIndexBody(b, "status?type=97&flag=0", "monitor-recv-flag");
      phu::AppendIndexBody(b, "status?type=96&lvl=", "msgshowlvl");
      phu::AppendIndexBody(b, "status?type=1&n=100&searchval=", "client-lst");
      rec.RespW->Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)phu::ResponseBodyHtml(rec.RespW, b.String());  // a failed reply is the client's loss
    }
  }
  return {};
}

}  // namespace plg::plgnet
