// The NTRIP connections' log lines: one per outage however often the connection redials,
// the return with the failed attempts counted, the first refusal of an outage, and replies
// cut to their first line with secrets masked.
#include "sp/ntrip/conn_log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sp/mqttv5/log_capture.h"

namespace sp::ntrip {
namespace {

using testservers::LogCapture;

// The lines of one log type, in order.
std::vector<std::string> LinesOf(const LogCapture& log, std::string_view type) {
  std::vector<std::string> lines;
  std::istringstream in(log.Dump());
  const std::string tag = "|" + std::string(type) + "|";
  for (std::string line; std::getline(in, line);) {
    if (line.find(tag) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

TEST(ConnEventLogTest, OneLinePerOutage) {
  enum Op { kDial, kUp, kDown, kFail, kRefuse };
  struct Step {
    Op op;
    std::string text;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  const std::vector<Step> dead(10, Step{kFail, "dial tcp 10.0.0.1:2101: connection refused"});
  std::vector<Step> dead_then_up = dead;
  dead_then_up.push_back({kUp, ""});
  const Case cases[] = {
      {"a dead caster dialled 10 times",
       dead,
       {"[u@h:1/MP]断开连接:dial tcp 10.0.0.1:2101: connection refused"}},
      {"then it answers",
       dead_then_up,
       {"[u@h:1/MP]断开连接:dial tcp 10.0.0.1:2101: connection refused",
        "[u@h:1/MP]连接成功, 连接次数:1, 失败次数:10"}},
      {"a loss, failed redials, a refusal, the return",
       {{kDial, ""},
        {kUp, ""},
        {kDown, "接收数据出现异常:EOF"},
        {kFail, "dial tcp: connection refused"},
        {kFail, "dial tcp: connection refused"},
        {kDial, ""},
        {kRefuse, "HTTP/1.0 401 Unauthorized\r\n"},
        {kDown, "HTTP/1.0 401 Unauthorized\r\n"},
        {kDial, ""},
        {kRefuse, "HTTP/1.0 401 Unauthorized\r\n"},
        {kDown, "HTTP/1.0 401 Unauthorized\r\n"},
        {kDial, ""},
        {kUp, ""}},
       {"[u@h:1/MP]连接成功, 连接次数:1", "[u@h:1/MP]断开连接:接收数据出现异常:EOF",
        "[u@h:1/MP]认证失败:HTTP/1.0 401 Unauthorized",
        "[u@h:1/MP]连接成功, 连接次数:2, 失败次数:4"}},
      {"a refusing caster dialled 10 times",
       std::vector<Step>(10, Step{kRefuse, "ERROR - Bad Password\r\n"}),
       {"[u@h:1/MP]认证失败:ERROR - Bad Password"}},
      {"a request that cannot be written is a failed attempt",
       {{kDial, ""}, {kDown, "write err:broken pipe"}, {kDial, ""}, {kDown, "write err:x"}},
       {"[u@h:1/MP]断开连接:write err:broken pipe"}},
      {"a loss, then one per outage again",
       {{kUp, ""}, {kDown, "EOF"}, {kUp, ""}, {kDown, "EOF"}, {kFail, "refused"}},
       {"[u@h:1/MP]连接成功, 连接次数:1", "[u@h:1/MP]断开连接:EOF",
        "[u@h:1/MP]连接成功, 连接次数:2", "[u@h:1/MP]断开连接:EOF"}},
      {"a reason holding a secret",
       {{kFail, "GET /x?token=abc failed"}},
       {"[u@h:1/MP]断开连接:GET /x?token=**** failed"}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    ConnEventLog events("ntripclient", "u@h:1/MP");
    for (const Step& s : c.steps) {
      switch (s.op) {
        case kDial:
          events.Dialled();
          break;
        case kUp:
          events.Up();
          break;
        case kDown:
          events.Down(s.text);
          break;
        case kFail:
          events.Failed(s.text);
          break;
        case kRefuse:
          events.Refused("认证失败", s.text);
          break;
      }
    }
    std::vector<std::string> want;
    for (const std::string& w : c.want)
      want.push_back("4|ntripclient|" + w);
    EXPECT_EQ(LinesOf(log, "ntripclient"), want) << c.name;
  }
}

TEST(ConnEventLogTest, ReplyForLog) {
  const std::string long_line = std::string(255, 'a') + "是" + "tail";
  const std::pair<std::string, std::string> cases[] = {
      {"ERROR - Bad Password\r\nServer: x\r\n\r\n", "ERROR - Bad Password"},
      {"\r\n\r\nSOURCETABLE 200 OK\r\nSTR;MP;", "SOURCETABLE 200 OK"},
      {"", ""},
      {"\r\n", ""},
      {"HTTP/1.1 302 Found Location: http://u:pw@h/x",
       "HTTP/1.1 302 Found Location: http://u:****@h/x"},
      {std::string(600, 'x'), std::string(256, 'x')},
      // A cut inside a character goes back to its start.
      {long_line, std::string(255, 'a')},
  };
  for (const auto& [reply, want] : cases)
    EXPECT_EQ(ReplyForLog(reply), want) << reply;
}

}  // namespace
}  // namespace sp::ntrip
