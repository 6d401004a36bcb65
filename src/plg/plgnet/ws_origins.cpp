// The Origin policy of the WebSocket server plug-ins and the Origin URL of a connection.
#include "plg/plgnet/ws_origins.h"

#include <cctype>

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
  return myproj::prjhttpws::WsOriginAllowed(r, *allowed_.Load());
}

std::vector<std::string> WsOriginPolicy::Origins() const {
  return *allowed_.Load();
}

std::string WsOriginUrl(const goutils::gohttp::Request& r) {
  std::string origin = r.header.Get("Origin");
  const std::size_t scheme = origin.find("://");
  if (scheme == std::string::npos || scheme == 0 || scheme + 3 >= origin.size()) return {};
  for (std::size_t i = 0; i < scheme; ++i) {
    const auto c = static_cast<unsigned char>(origin[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  if (origin.find_first_of(" \t\r\n") != std::string::npos) return {};
  return origin;
}

}  // namespace plg::plgnet
