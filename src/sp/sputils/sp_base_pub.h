// SpBasePub: the publisher half through which a plug-in publishes on a shared stream
// connection chosen by its configuration's `conntype`, with its topic composed from the
// configured prefix, topic and suffix.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "sp/sputils/sp_base_half.h"

namespace myproj::wrapper {
class SuperValue;
}

namespace sp::sputils {

class SpBasePub final : public SpBaseHalf {
 public:
  // Closed until configured; `prefix` (the owner's id) starts the session id.
  explicit SpBasePub(std::string prefix);

  // The configuration value read as SV2ConfMap does (none: absent), then ReloadConfMap.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue* conf, const SubFunc& fn);
  // URL-form text decoded into a map, then ReloadConfMap.
  ostrel::Error ReloadConfString(std::string_view text, const SubFunc& fn);
  // An absent or empty map closes the half; the same configuration text as before changes
  // nothing; any other closes, then opens on the new one. fn, when given, receives the
  // connection's events (unless `evt` is not 1). A failed open is not tried again until
  // the text changes.
  ostrel::Error ReloadConfMap(const ostrel::StrMap* map, const SubFunc& fn);

  // Publishes through the connection on prefix + (topic, or the configured topic when
  // empty) + suffix, with the connection's publish argument appended; -1 when closed or
  // when the connection cannot publish. Takes no lock: a reload meanwhile is seen whole or
  // not at all.
  int Pub(std::string_view topic, int max, ostrel::Args values);
  // Calls fn when Valid.
  void CheckPubFunc(const std::function<void()>& fn);
  // When Valid: fills the template document with fn and publishes it as compact JSON text.
  void CheckPubJSONFunc(std::string_view topic, int max,
                        const std::function<void(myproj::wrapper::SuperValue&)>& fn);
  // The `templ` text as a document when it parses, else an empty object.
  myproj::wrapper::SuperValue CreateTemplateJSON(bool pooled) const;
  // Whether the half holds a connection that can publish.
  bool Valid() const;
  // Prefix, topic and suffix joined.
  std::string GetDefaultTopic() const;

 private:
  ostrel::Error OpenLocked(const ostrel::StrMap& map, const SubFunc& fn) PEX_REQUIRES(lk_);
};

}  // namespace sp::sputils
