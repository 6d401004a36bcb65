// The region plug-in's status page: region list, reloads, display level, messages, status
// record and menu.
#include <algorithm>

#include "MyProj/PrjHttpUtils/html_table.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/http.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/mask.h"
#include "ostrel/timeutil.h"
#include "plg/plgutils/gis_region_plg.h"

namespace plg::plgutils {

using myproj::wrapper::SuperValue;
namespace phu = myproj::prjhttputils;

namespace {

std::string AttrPairs(const ostrel::StrMap* attr) {
  std::string out;
  if (!attr) return out;
  for (const auto& [k, v] : attr->items()) {  // keys ascending
    if (!out.empty()) out += ';';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

void HtmlReply(plgnet::PlgHttpRec& rec, std::string_view html) {
  if (rec.RespW) rec.RespW->Header().Set("Content-Type", "text/html; charset=utf-8");
  rec.ResponseBuf(html);
}

}  // namespace

void GisRegionPlg::ListStatus(plgnet::PlgHttpRec& rec) {
  const std::string search = rec.QryAsString("searchval", "");
  const std::int64_t n = rec.QryAsInt("n", 100);
  auto entries = GetRegionlst("");
  std::erase_if(entries, [&](const auto& e) {
    return !search.empty() && e->Id.find(search) == std::string::npos &&
           e->attrstr.find(search) == std::string::npos;
  });
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a->sn != b->sn ? a->sn < b->sn : a->Id < b->Id;
  });
  SuperValue list = myproj::wrapper::NewSVArray();
  std::int64_t pos = 0;
  for (const auto& e : entries) {
    if (pos > 0 && pos >= n) break;  // the first region is always taken
    ++pos;
    list.AppendObject()
        .SetKeyValue("sn", pos)
        .SetKeyValue("id", e->Id)
        .SetKeyValue("attr", AttrPairs(e->attr.get()))
        .SetKeyValue("region", e->regionstr)
        .SetKeyValue("state", static_cast<std::int64_t>(e->state))
        .SetKeyValue("typelst", e->typelst)
        .SetKeyValue("warn", e->warn);
  }
  const std::string json = list.AsJSONStringEx(false, false);
  if (rec.QryAsInt("json", 0) == 1) {
    rec.ResponseJSONValues({ostrel::Value(json)});
  } else {
    phu::JSON2Table(rec.RespW, "", json);
  }
}

void GisRegionPlg::Status99(plgnet::PlgHttpRec& rec) {
  SuperValue s = myproj::wrapper::NewSVObject();
  {
    ostrel::MutexLock lock(mu_);
    s.SetKeyValue("localfile", localfile_)
        .SetKeyValue("url", ostrel::MaskSecrets(url_))
        .SetKeyValue("region-cnt", static_cast<std::int64_t>(GetRegionlst("").size()))
        .SetKeyValue("last-warn", last_warn_)
        .SetKeyValue("last-reload-msg", last_reload_msg_)
        .SetKeyValue("md5file", md5sumstr_)
        .SetKeyValue("now", ostrel::NowString());
  }
  if (rec.QryAsInt("json", 0) == 1) {
    rec.ResponseJSONValues({ostrel::Value(s.AsJSONStringEx(false, true))});
  } else {
    phu::JSON2TableRec(rec.RespW, "", s.AsJSONStringEx(false, false));
  }
}

plgnet::HookResult GisRegionPlg::OnHttpStatus(plgnet::PlgHttpRec& rec) {
  switch (rec.QryAsInt("type", 0)) {
    case 1:
      ListStatus(rec);
      break;
    case 96:
      if (ostrel::Error err = DownLoad()) {
        rec.ResponseCodeAndMsg(-1, ostrel::MaskSecrets(ostrel::ErrText(err)));
      }
      ReloadData();
      rec.ResponseJSONValues("code", 0);  // a request is answered once
      break;
    case 95:
    case 90:
      ReloadData();
      rec.ResponseJSONValues("code", 0);
      break;
    case 97: {
      const std::int64_t lvl = rec.QryAsInt("lvl", -1);
      if ((lvl & 0xFF) != 0xFF) Messages().SetShowLvl(static_cast<std::int8_t>(lvl & 0xFF));
      rec.ResponseJSONValues("code", 0, "lvl", static_cast<std::int64_t>(MsgShowLvl()));
      break;
    }
    case 98:
      if (auto list = MsgList()) rec.ResponseSyncListNEx(*list);
      break;
    case 99:
      Status99(rec);
      break;
    default: {
      std::string page;
      for (auto [href, caption] :
           {std::pair{"status?type=99", "status"},
            std::pair{"status?type=98&n=100&searchval=", "msglist"},
            std::pair{"status?type=97&lvl=", "msgshowlvl"},
            std::pair{"status?type=96", "downloadAndReload"}, std::pair{"status?type=95", "reload"},
            std::pair{"status?type=1&n=100&searchval=", "lst"}}) {
        page += ostrel::Sprintf("<div><a href=\"%s\">%s</a></div>\n", href, caption);
      }
      HtmlReply(rec, page);
    }
  }
  return {};
}

}  // namespace plg::plgutils
