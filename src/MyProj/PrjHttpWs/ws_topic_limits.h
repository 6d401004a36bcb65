// The bounds of the WebSocket topic services (the topic service and the two server plug-ins
// that speak its protocol): message size, topics per client, topic length, and how long a
// text written for a client's message may be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "MyProj/wrapper/supervalue_handle.h"
#include "goutils/gohttp/websocket.h"
#include "ostrel/bytes.h"

namespace myproj::prjhttpws {

// Topic messages are JSON documents of a few KiB at most; a MiB leaves room for batches.
inline constexpr std::uint64_t kWsTopicMessageMax = 1 << 20;
// What one client may hold: rovers and pages take a handful of topics, dashboards hundreds;
// topics are mountpoints, cells, session ids and slash-separated paths of a few levels.
inline constexpr std::size_t kWsMaxClientTopics = 1024;
inline constexpr std::size_t kWsMaxTopicBytes = 256;
// A text written for a client's message (its echo, its publication) is at most this many
// times the message, plus the floor: the indented JSON of the protocol adds two blanks per
// level to every line, so deep nesting would multiply a message hundreds of times.
inline constexpr std::size_t kWsTextFactor = 4;
inline constexpr std::size_t kWsTextFloor = 4096;

// The server's connection options with kWsTopicMessageMax.
goutils::gohttp::WsOptions WsTopicOptions();

// Why a client holding `held` topics may not take one more named `topic`; empty when it may.
std::string_view WsTopicRefusal(std::string_view topic, std::size_t held);

// The topics of one subscribe command of a client, against its bounds.
class WsTopicAdmission {
 public:
  // held: the topics the client holds before the command.
  explicit WsTopicAdmission(std::size_t held) : held_(held) {}
  // Whether the client may take the topic (then it counts as held); a refusal is counted and
  // the first one's reason kept.
  bool Take(std::string_view topic) {
    std::string_view why = WsTopicRefusal(topic, held_);
    if (why.empty()) {
      ++held_;
      return true;
    }
    if (refused_++ == 0) reason_ = why;
    return false;
  }
  std::int64_t Refused() const { return refused_; }
  std::string_view Reason() const { return reason_; }

 private:
  std::size_t held_;
  std::int64_t refused_ = 0;
  std::string_view reason_;
};

// The longest text written for a message of `message_bytes`.
constexpr std::size_t WsTextBound(std::size_t message_bytes) {
  return kWsTextFactor * message_bytes + kWsTextFloor;
}

// The document as the topic services write it (indented JSON, UTF-8 kept) when that is at
// most `bound` bytes, else its compact JSON when that is; empty when even that is longer
// (numbers are written out in full, so a short exponent can become hundreds of digits).
ostrel::Bytes WsDocText(const myproj::wrapper::SuperValue& doc, std::size_t bound);
// The warning for a message from `from` whose text would pass `bound`: it goes nowhere.
std::string WsTextTooLongWarning(std::string_view from, std::size_t bound);

}  // namespace myproj::prjhttpws
