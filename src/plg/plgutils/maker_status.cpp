// The status page of the plug-in maker: records, detail and force-reload of one record,
// save2local, a load on request, messages and the status object.
#include <algorithm>
#include <vector>

#include "MyProj/PrjHttpUtils/html_table.h"
#include "MyProj/PrjHttpUtils/replies.h"
#include "goutils/utils/timefmt.h"
#include "ostrel/bytes_builder.h"
#include "ostrel/files.h"
#include "ostrel/mask.h"
#include "ostrel/timeutil.h"
#include "ostrel/urlescape.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/registry.h"
#include "plg/plgutils/plug_maker_plg.h"

namespace plg::plgutils {
namespace {

namespace phu = myproj::prjhttputils;
using myproj::wrapper::SuperValue;

}  // namespace

plgnet::HookResult DbPlglMakerMix::OnHttpStatus(plgnet::PlgHttpRec& rec) {
  switch (rec.QryAsInt("type", 0)) {
    case 1:
      ListInfos(rec);
      break;
    case 2:
      Detail(rec, false);
      break;
    case 3:
      Detail(rec, true);
      break;
    case 95:
      SaveToLocal(rec);
      break;
    case 96:
      PeriodicLoad();
      LogInfoMessage("%s", "重置配置, from OnHttpStatus");
      rec.ResponseText(R"({"code":0})");
      break;
    case 98:
      if (auto list = MsgList()) rec.ResponseSyncListNEx(*list);
      break;
    case 99:
      StatusObject(rec);
      break;
    default: {
      ostrel::BytesBuilder b;
      phu::AppendIndexBody(b, "status?type=99", "status");
      phu::AppendIndexBody(b, "status?type=98&n=100&searchval=", "msglist");
      phu::AppendIndexBody(b, "status?type=96", "reload");
      phu::AppendIndexBody(b, "status?type=95", "save2local");
      phu::AppendIndexBody(b, "status?type=1&searchval=", "lst");
      phu::AppendIndexBody(b, "status?type=2&id=", "detail");
      phu::AppendIndexBody(b, "status?type=3&id=", "forcereload-item");
      rec.RespW->Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)phu::ResponseBodyHtml(rec.RespW, b.String());  // a lost reply is the peer's loss
    }
  }
  return {};
}

void DbPlglMakerMix::ListInfos(plgnet::PlgHttpRec& rec) {
  const std::string search = rec.QryAsString("searchval", "");
  std::vector<plg_info> infos;
  {
    ostrel::MutexLock lock(pass_mu_);
    for (const auto& [id, info] : lst_plg_) {
      if (search.empty() || id.find(search) != std::string::npos) infos.push_back(info);
    }
  }
  std::stable_sort(infos.begin(), infos.end(), [](const plg_info& a, const plg_info& b) {
    const std::int64_t sa = a.uptime.Unix(), sb = b.uptime.Unix();
    return sa != sb ? sa > sb : a.id < b.id;
  });
  const bool json = rec.QryAsInt("json", 0) == 1;
  SuperValue rows = myproj::wrapper::NewSVArray();
  int sn = 0;
  for (const plg_info& info : infos) {
    SuperValue row = rows.AppendObject();
    row.SetKeyValue("sn", sn++);
    row.SetKeyValue("id", info.id);
    row.SetKeyValue("uptime", ostrel::DateTimeString2(info.uptime));
    const std::string detail = "status?type=2&id=" + ostrel::QueryEscape(info.id);
    const std::string reload = "status?type=3&id=" + ostrel::QueryEscape(info.id);
    if (json) {
      row.SetKeyValue(
          "opera",
          ostrel::Sprintf(
              "【%s】【%s】",
              ostrel::Sprintf("<a href='status?type=2&id=%s' target='_blank'>detail</a>", info.id),
              ostrel::Sprintf("<a href='status?type=3&id=%s' target='_blank'>reload</a>",
                              info.id)));
    } else {
      // The table shows values as text: the two links go in as link cells.
      phu::SetLinkListCell(
          row, "opera",
          {{"", "【"}, {detail, "detail"}, {"", "】【"}, {reload, "reload"}, {"", "】"}});
    }
  }
  if (json) {
    phu::ResponseAsJSONBuf(rec.RespW, rows.AsJSONStringEx(false, false));
  } else {
    phu::JSON2Table(rec.RespW, "", rows.AsJSONStringEx(false, false));
  }
}

void DbPlglMakerMix::Detail(plgnet::PlgHttpRec& rec, bool force_reload) {
  const std::string id = rec.QryAsString("id", "");
  if (id.empty()) return rec.ResponseText("param id is empty!!!");
  auto info = Info(id);
  if (!info) return rec.ResponseText("plg " + id + " info is not found!");
  if (force_reload) {
    auto [decl, err] = myproj::wrapper::NewSVFromBuf(info->confstr);
    if (err || !decl) {
      return rec.ResponseText(ostrel::Sprintf("plg %s conf json parse err:%s, conf:%s", id,
                                              ostrel::ErrText(err),
                                              ostrel::MaskSecrets(info->confstr)));
    }
    auto result = plgbase::ReloadPlgFromJSON(*decl);
    if (result.err) {
      return rec.ResponseText(ostrel::Sprintf("plg %s conf load err:%s, conf:%s", id,
                                              ostrel::MaskSecrets(ostrel::ErrText(result.err)),
                                              ostrel::MaskSecrets(info->confstr)));
    }
  }
  // The live plug-in is shown by its own description only: no address, no field dump.
  auto plug = plgbase::FindPluginByID(id);
  std::string live = "<nil>";
  if (auto named = ostrel::As<ostrel::Stringer>(plug)) live = named->String();
  // The declaration holds process variables' values: shown masked like every status text.
  rec.ResponseText(ostrel::Sprintf(
      "id:%s\nconf:%s\nuptime:%s\nplgstatus:%s\n", info->id, ostrel::MaskSecrets(info->confstr),
      goutils::utils::DateTimeString3(info->uptime), ostrel::MaskSecrets(live)));
}

void DbPlglMakerMix::SaveToLocal(plgnet::PlgHttpRec& rec) {
  std::string file, sql, refused, url;
  {
    ostrel::MutexLock lock(mu_);
    file = filename_json_;
    sql = sql_.sql;
    refused = sql_.refused;
    url = url_;
  }
  if (file.empty()) return rec.ResponseCodeAndMsg(-1, "未设置本地配置文件, 不能进行本地存储");
  if (!refused.empty()) {
    RefusedSql(refused);
    return rec.ResponseCodeAndMsg(-1, refused);
  }
  if (auto err = ostrel::ForceCreateFilePath(file)) {
    return rec.ResponseCodeAndMsg(-1, ostrel::ErrText(err));
  }
  if (!sql.empty()) {
    LoadSQL(true);
  } else if (!url.empty()) {
    LoadURL(true);
  } else {
    return rec.ResponseCodeAndMsg(-1, "远程加载配置未设定");
  }
  LogInfoMessage("%s", "下载配置到本地, from OnHttpStatus");
  rec.ResponseText(R"({"code":0})");
}

void DbPlglMakerMix::StatusObject(plgnet::PlgHttpRec& rec) {
  SuperValue s = myproj::wrapper::NewSVObject();
  {
    ostrel::MutexLock lock(mu_);
    s.SetKeyValue("templ-parse-ver", templ_parse_ver_);
    if (src_plg_ && src_plg_->ReleaseFlag() == 0 && src_plg_->CheckGetPlug()) {
      s.SetKeyValue("srcPlg", src_plg_->StatusString());
      s.SetKeyValue("srcPlgArgs", ostrel::MaskSecrets(src_plg_args_));
    }
    sql_.Show(s);
    s.SetKeyValue("url", ostrel::MaskSecrets(url_));
    s.SetKeyValue("file-json", filename_json_);
    s.SetKeyValue("file-text", filename_text_);
    s.SetKeyValue("reloadmsg", reloadmsg_);
  }
  s.SetKeyValue("now", ostrel::NowString());
  if (rec.QryAsInt("json", 0) == 1) {
    phu::ResponseAsJSONBuf(rec.RespW, s.AsJSONStringEx(false, true));
  } else {
    phu::JSON2TableRec(rec.RespW, "", s.AsJSONStringEx(false, false));
  }
}

}  // namespace plg::plgutils
