// The Origin policy of the WebSocket server plug-ins and the Origin URL of a connection.
#include "plg/plgnet/ws_origins.h"

#include "MyProj/PrjHttpWs/topic_list.h"
#include "MyProj/PrjHttpWs/ws_origin.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/http.h"

namespace plg::plgnet {

using myproj::prjhttpws::NormalWsOrigin;

void WsOriginPolicy::Configure(const myproj::wrapper::SuperValue& conf) {
  auto list = std::make_shared<std::vector<std::string>>();
  if (auto v = conf.ValueByName("allowed-origins")) {
    if (v->IsArray()) {
      (void)v->Range([&](std::string_view, myproj::wrapper::SuperValue& item) {  // never stopped
        if (std::string o = NormalWsOrigin(item.String()); !o.empty()) list->push_back(o);
        return true;
      });
    } else {
      for (const std::string& o : myproj::prjhttpws::SplitTopicList(v->String())) {
        if (std::string n = NormalWsOrigin(o); !n.empty()) list->push_back(n);
      }
    }
  }
  allowed_.Store(std::move(list));
}

bool WsOriginPolicy::Allows(const goutils::gohttp::Request& r) const {
  return myproj::prjhttpws::WsOriginAllowed(r, *allowed_.Load(), origin_required_);
}

bool WsOriginPolicy::Admit(const goutils::gohttp::Request& r,
                           const std::function<void(const std::string&)>& warn) {
  if (Allows(r)) return true;
  if (std::string line = refusals_.Admit(myproj::prjhttpws::WsOriginRefusalText(r));
      !line.empty() && warn) {
    warn(line);
  }
  return false;
}

std::vector<std::string> WsOriginPolicy::Origins() const {
  return *allowed_.Load();
}

std::string WsOriginUrl(const goutils::gohttp::Request& r) {
  std::string origin = r.header.Get("Origin");
  return myproj::prjhttpws::WsOriginIsUrl(origin) ? origin : std::string();
}

}  // namespace plg::plgnet
