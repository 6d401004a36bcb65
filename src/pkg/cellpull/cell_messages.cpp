// Leveled messages and the status pages of the cell-pull plug-ins.
#include "pkg/cellpull/cell_messages.h"

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/format.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/sv_args.h"

namespace pkg::cellpull {

using myproj::wrapper::SuperValue;
using ostrel::Value;

void LeveledMessages::Configure(plg::plgbase::PlgBase& plug, const SuperValue& conf) {
  if (!configured_.exchange(true)) {
    plug.Messages().Ensure();
    plug.Messages().SetShowLvl(kDefaultShowLvl);
  }
  plug.Messages().SetShowLvl(conf.Int8ByName("msgshowlvl", plug.MsgShowLvl()));
}

Value LeveledMessages::StatusPage(plg::plgbase::PlgBase& plug, const ostrel::Args& args,
                                  const std::function<Value()>& status99,
                                  const std::function<Value(const SuperValue&)>& list,
                                  std::string_view list_link) {
  auto [request, err] = plg::plgbase::NewSVArgs(false, args);
  const std::int64_t type = (!err && request && *request) ? request->AsInt64("type", 0) : 0;
  Value reply;
  switch (type) {
    case 1:
      reply = list ? list(*request)
                   : Value(std::make_shared<SuperValue>(myproj::wrapper::NewSVArray()));
      break;
    case 97: {
      if (request->Exists("lvl")) {
        const std::int64_t lvl = request->AsInt64("lvl", 0);
        if ((lvl & 0xff) != 255) plug.Messages().SetShowLvl(static_cast<std::int8_t>(lvl));
      }
      reply = Value(ostrel::Sprintf("{\"code\":0,\"lvl\":%d}", plug.MsgShowLvl()));
      break;
    }
    case 98:
      reply = Value(plug.MsgList());
      break;
    case 99:
      reply = status99();
      break;
    default: {
      std::string page;
      using Link = std::pair<std::string_view, std::string_view>;
      for (auto [href, caption] :
           {Link{"status?type=99", "status"}, Link{"status?type=98&n=100&searchval=", "msglist"},
            Link{"status?type=97&lvl=", "msgshowlvl"}, Link{list_link, "lst"}}) {
        page += ostrel::Sprintf("<div><a href=\"%s\">%s</a></div>\n", href, caption);
      }
      reply = Value(ostrel::Bytes::Own(std::move(page)));
      break;
    }
  }
  if (request) request->Clear();  // the request document is released after use
  return reply;
}

}  // namespace pkg::cellpull
