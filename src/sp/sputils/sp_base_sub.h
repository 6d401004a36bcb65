// SpBaseSub: the subscriber half through which a plug-in receives a shared stream
// connection's data topic and events, chosen by its configuration's `conntype`.
#pragma once

#include <string>
#include <string_view>

#include "sp/sputils/sp_base_half.h"

namespace myproj::wrapper {
class SuperValue;
}

namespace sp::sputils {

class SpBaseSub final : public SpBaseHalf {
 public:
  // Closed until configured; `prefix` (the owner's id) starts the session id.
  explicit SpBaseSub(std::string prefix);

  // The configuration value read as SV2ConfMap does (none: absent), then ReloadConfMap.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue* conf, const SubFunc& fn);
  // URL-form text decoded into a map, then ReloadConfMap.
  ostrel::Error ReloadConfString(std::string_view text, const SubFunc& fn);
  // An absent map closes the half; the same configuration text as before (an empty map on
  // a half never opened included) changes nothing; any other closes, then opens: the
  // connection is started, then fn subscribed to the event topics (unless `evt` is not 1)
  // and to the data topic (`topic`, else "DATA"). A failed open is logged and not tried
  // again until the text changes.
  ostrel::Error ReloadConfMap(const ostrel::StrMap* map, const SubFunc& fn);

  // Publishes the values unchanged through the connection; -1 when closed or when the
  // connection cannot publish.
  int Pub(std::string_view topic, int max, const ostrel::Args& values);
  // The connection's action; "invalid object" when closed, "unsupported" without one.
  ostrel::Result<ostrel::Value> ExecuteAction(int action, const ostrel::Args& values = {});
  // The data topic.
  std::string GetDefaultTopic() const;

 private:
  ostrel::Error OpenLocked(const ostrel::StrMap& map, const SubFunc& fn) PEX_REQUIRES(lk_);
};

}  // namespace sp::sputils
