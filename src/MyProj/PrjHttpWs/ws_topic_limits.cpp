// The bounds of the WebSocket topic services: topic admission and bounded document texts.
#include "MyProj/PrjHttpWs/ws_topic_limits.h"

#include "lumic/json.h"
#include "ostrel/format.h"

namespace myproj::prjhttpws {

static_assert(kWsMaxTopicBytes == 256 && kWsMaxClientTopics == 1024,
              "the refusals name the bounds");

goutils::gohttp::WsOptions WsTopicOptions() {
  goutils::gohttp::WsOptions o = goutils::gohttp::WsServerOptions();
  o.max_message = kWsTopicMessageMax;
  return o;
}

std::string_view WsTopicRefusal(std::string_view topic, std::size_t held) {
  if (topic.size() > kWsMaxTopicBytes) return "topic longer than 256 bytes";
  if (held >= kWsMaxClientTopics) return "at most 1024 topics per connection";
  return {};
}

ostrel::Bytes WsDocText(const myproj::wrapper::SuperValue& doc, std::size_t bound) {
  if (doc.Val() == nullptr) return {};
  std::string text;
  for (bool indent : {true, false}) {
    if (lumic::Value2JsonWithin(doc.Val(), lumic::kJsonEscapeUtf8, true, indent, bound, text))
      return ostrel::Bytes::Own(std::move(text));
  }
  return {};
}

std::string WsTextTooLongWarning(std::string_view from, std::size_t bound) {
  return ostrel::Sprintf("来自%s的消息写成JSON超过%d字节, 已丢弃", from, bound);
}

}  // namespace myproj::prjhttpws
