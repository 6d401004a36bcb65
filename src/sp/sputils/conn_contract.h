// What every stream connection object offers its publisher and subscriber halves: the
// topics it delivers events on, the event codes, and the optional argument converter.
#pragma once

#include <string_view>

#include "ostrel/strmap.h"
#include "ostrel/value.h"

namespace sp::sputils {

// Data received, unless the connection type names another topic.
inline constexpr std::string_view kTopicData = "DATA";
// Connection events, codes 2 to 8.
inline constexpr std::string_view kTopicNotify = "evt/notify";
// Data sent, code 9.
inline constexpr std::string_view kTopicNotifyExt = "evt/notifyext";
// Requests for data to send, code 10.
inline constexpr std::string_view kTopicExchange = "evt/exchange";
// Local event topics begin so; they are never subscribed at a broker or server.
inline constexpr std::string_view kLocalEventPrefix = "evt/";

// The first value of every delivery on the connection topics.
enum EventCode : int {
  kEvtData = 0,
  kEvtVrsReply = 1,
  kEvtConnected = 2,
  kEvtDisconnected = 3,
  kEvtConnectError = 4,
  kEvtStarted = 5,
  kEvtInfo = 6,
  kEvtSendError = 7,
  kEvtWorkerEnded = 8,
  kEvtSent = 9,
  kEvtExchange = 10,
};

// Turns a publisher's configuration into one value that the publisher half appends to
// every publication; a null value means none.
class ArgsConverter {
 public:
  virtual ~ArgsConverter() = default;
  virtual ostrel::Value ConvertArgs(int kind, const ostrel::StrMap& conf) = 0;
};

}  // namespace sp::sputils
