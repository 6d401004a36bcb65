// What the MQTT connection tests share: unique names, connection keys and reading the
// broker's log (mosquitto with "log_type all" logs every filter it is asked to subscribe).
#pragma once

#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/urlescape.h"

namespace sp::mqttv5 {

// A name no other test or test run shares.
inline std::string Unique(std::string_view what) {
  static std::atomic<int> n{0};
  return ostrel::Sprintf("pex%d-%s-%d", static_cast<int>(::getpid()), what, n.fetch_add(1));
}

// The connection key of a broker address and client id.
inline std::string MqttKey(std::string_view addr, std::string_view cid) {
  return "connstr=" + ostrel::QueryEscape(addr) + "&clientid=" + ostrel::QueryEscape(cid);
}

// Log lines whose text after the time stamp ("1700000000: ") is `text`.
inline int LogCount(const std::string& log, std::string_view text) {
  std::istringstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos && std::string_view(line).substr(colon + 2) == text) ++n;
  }
  return n;
}

// The filters of the SUBSCRIBE requests a client sent, one text per request ("a/+ b").
inline std::vector<std::string> SubscribeRequests(const std::string& log, std::string_view cid) {
  std::istringstream in(log);
  std::vector<std::string> requests;
  bool in_request = false;
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string_view text = std::string_view(line).substr(colon + 2);
    if (text == "Received SUBSCRIBE from " + std::string(cid)) {
      requests.emplace_back();
      in_request = true;
    } else if (text == "Sending SUBACK to " + std::string(cid)) {
      in_request = false;
    } else if (in_request && text.starts_with("\t")) {
      std::string_view filter = text.substr(1, text.rfind(" (QoS") - 1);
      if (!requests.back().empty()) requests.back() += " ";
      requests.back() += filter;
    }
  }
  return requests;
}

}  // namespace sp::mqttv5
