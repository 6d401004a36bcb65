// What the three WebSocket server plug-in types share: open to any Origin by default with one
// warning, "allowed-origins" refusing the others with 403, and removal withdrawing the path so
// that a new plug-in can serve it.
#include <gtest/gtest.h>

#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "ws_serv_fixture.h"

namespace plg::plgnet {
namespace {

class WsServOriginTest : public testing::WsServTest {};

// Prints, for each origin given, the status of the refusal or "ok" and the echoed topic.
std::string OriginScript(const std::string& path, std::string_view origins) {
  return ostrel::Sprintf(R"PY(
async def main():
    for origin in [%s]:
        try:
            async with conn("%s", origin=origin) as ws:
                print(origin, "ok", (await cmd(ws, {"__topic": "__ECHO"}))["__topic"])
        except websockets.InvalidStatusCode as e:
            print(origin, e.status_code)
)PY",
                         origins, path);
}

TEST_F(WsServOriginTest, EveryTypeIsOpenByDefaultRefusesUnlistedOriginsAndWithdrawsOnRemoval) {
  struct Case {
    std::string_view type;
    std::string_view path_key;
  };
  int n = 0;
  for (const Case& c : {Case{"net.ws.serv.v2023", "serviceurl"},
                        Case{"net.ws.service", "serviceurl"}, Case{"net.ws.serv", "wsurl"}}) {
    SCOPED_TRACE(std::string(c.type));
    myproj::prjhttpws::testing::ScopedCapture capture;
    const std::string path = "/ws27/origin" + std::to_string(++n);
    const std::string id = "orig" + std::to_string(n);
    const std::string conf = ostrel::Sprintf(R"({"%s":"%s")", c.path_key, path);
    auto plug = Make(c.type, id, conf + "}");
    Configure(plug, conf + "}");
    int warnings = 0;
    for (const auto& line : capture.log->Lines()) {
      if (line.find("没有配置allowed-origins") != std::string::npos) ++warnings;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(RunClients(OriginScript(path, R"("http://evil.example", None)")),
              "http://evil.example ok __ECHO\nNone ok __ECHO\n");

    Configure(plug, conf + R"(,"allowed-origins":["http://Good.example/"]})");
    EXPECT_EQ(
        RunClients(OriginScript(path, R"("http://evil.example", None, "http://good.example")")),
        "http://evil.example 403\nNone 403\nhttp://good.example ok __ECHO\n");

    Remove(plug);
    EXPECT_EQ(RunClients(OriginScript(path, R"("http://good.example")")),
              "http://good.example 404\n");
    auto next = Make(c.type, id + "b",
                     conf + R"(,"allowed-origins":"http://a.example, http://good.example"})");
    EXPECT_EQ(RunClients(OriginScript(path, R"("http://good.example")")),
              "http://good.example ok __ECHO\n");
    Remove(next);
  }
}

}  // namespace
}  // namespace plg::plgnet
