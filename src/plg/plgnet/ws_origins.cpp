// The Origin policy of the WebSocket server plug-ins and the Origin URL of a connection.
#include "plg/plgnet/ws_origins.h"

#include <algorithm>
#include <cctype>

#include "MyProj/PrjHttpWs/topic_list.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/http.h"
#include "goutils/utils/logger.h"
#include "ostrel/strings.h"

namespace plg::plgnet {

namespace {

// Lower case, without a trailing "/", so that listed and sent origins compare as written.
std::string NormalOrigin(std::string_view origin) {
  std::string s(ostrel::Trim(origin));
  while (!s.empty() && s.back() == '/')
    s.pop_back();
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

void WsOriginPolicy::Configure(const myproj::wrapper::SuperValue& conf, std::string_view plug_id) {
  auto list = std::make_shared<std::vector<std::string>>();
  if (auto v = conf.ValueByName("allowed-origins")) {
    if (v->IsArray()) {
      (void)v->Range([&](std::string_view, myproj::wrapper::SuperValue& item) {
        if (std::string o = NormalOrigin(item.String()); !o.empty()) list->push_back(o);
        return true;
      });
    } else {
      for (const std::string& o : myproj::prjhttpws::SplitTopicList(v->String())) {
        if (std::string n = NormalOrigin(o); !n.empty()) list->push_back(n);
      }
    }
  }
  if (list->empty()) {
    allowed_.Store(nullptr);
    if (!open_warned_.exchange(true)) {
      goutils::utils::GlobalLogger().WarnTypef(
          plug_id, "没有配置allowed-origins, 任何来源(Origin)的WebSocket连接都会被接受");
    }
    return;
  }
  allowed_.Store(std::move(list));
  open_warned_ = false;
}

bool WsOriginPolicy::Allows(const goutils::gohttp::Request& r) const {
  auto list = allowed_.Load();
  if (!list) return true;
  const std::string origin = NormalOrigin(r.header.Get("Origin"));
  return !origin.empty() && std::find(list->begin(), list->end(), origin) != list->end();
}

std::vector<std::string> WsOriginPolicy::Origins() const {
  auto list = allowed_.Load();
  return list ? *list : std::vector<std::string>();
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
