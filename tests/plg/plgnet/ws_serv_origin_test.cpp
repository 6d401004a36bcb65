// What the three WebSocket server plug-in types share: any Origin connects until
// "allowed-origins" restricts a service to the listed ones and its own ("*": any again), each
// refusal logged with the origin it refused; "net.ws.serv" needs an Origin that is an
// absolute URL or path; removal withdraws the path so that a new plug-in can serve it.
#include <gtest/gtest.h>

#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "ws_serv_fixture.h"

namespace plg::plgnet {
namespace {

class WsServOriginTest : public testing::WsServTest {
 protected:
  static std::string Own() { return "http://127.0.0.1:" + std::to_string(ctrl_->ListenPort()); }
};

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

// The status curl gets for an upgrade request with the Origin header given (none when empty).
std::string CurlUpgrade(int port, const std::string& path, const std::string& origin) {
  std::string cmd =
      "curl -s -o /dev/null -w '%{http_code}' --max-time 20 --http1.1"
      " -H 'Connection: Upgrade' -H 'Upgrade: websocket'"
      " -H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='";
  if (!origin.empty()) cmd += " -H 'Origin: " + origin + "'";
  return goutils::gohttp::testing::RunCommand(cmd + " http://127.0.0.1:" + std::to_string(port) +
                                              path);
}

TEST_F(WsServOriginTest, EveryTypeAdmitsOriginsAsItsRulesSayAndWithdrawsOnRemoval) {
  // Absent, the service's own, foreign, not a URL, an absolute path, a listed one.
  const std::string origins = R"(None, own, "http://evil.example", "null", "/page", )"
                              R"("http://good.example")";
  auto rows = [&](const std::string& none, const std::string& evil, const std::string& null,
                  const std::string& page) {
    return "None " + none + "\n" + Own() + " ok __ECHO\nhttp://evil.example " + evil + "\nnull " +
           null + "\n/page " + page + "\nhttp://good.example ok __ECHO\n";
  };
  const std::string ok = "ok __ECHO";
  int n = 0;
  for (const testing::WsServType& c : testing::kWsServTypes) {
    SCOPED_TRACE(std::string(c.type));
    myproj::prjhttpws::testing::ScopedCapture capture;
    const std::string path = "/ws27/origin" + std::to_string(++n);
    const std::string id = "orig" + std::to_string(n);
    const std::string conf = ostrel::Sprintf(R"({"%s":"%s")", c.path_key, path);
    // The topic service behind "net.ws.serv" needs an absolute URL or path; the plug-ins
    // take rovers and pages of any origin.
    const bool topic_service = c.type == "net.ws.serv";
    const std::string needed = topic_service ? "403" : ok;

    auto plug = Make(c.type, id, conf + R"(,"allowed-origins":["http://Good.example/"]})");
    EXPECT_EQ(RunClients(OriginScript(path, R"("http://evil.example")")),
              "http://evil.example 403\n");
    EXPECT_TRUE(
        capture.log->Has("拒绝WebSocket连接, Origin:\"http://evil.example\", from:127.0.0.1:"));
    EXPECT_EQ(RunClients(OriginScript(path, origins)), rows(needed, "403", "403", "403"));
    EXPECT_EQ(CurlUpgrade(ctrl_->ListenPort(), path, "http://evil.example"), "403");
    if (topic_service) {
      EXPECT_EQ(CurlUpgrade(ctrl_->ListenPort(), path, ""), "403");
    }

    Configure(plug, conf + "}");
    EXPECT_EQ(RunClients(OriginScript(path, origins)), rows(needed, ok, needed, ok));
    Configure(plug, conf + R"(,"allowed-origins":"*"})");
    EXPECT_EQ(RunClients(OriginScript(path, origins)), rows(needed, ok, needed, ok));

    Remove(plug);
    EXPECT_EQ(RunClients(OriginScript(path, R"("http://good.example")")),
              "http://good.example 404\n");
    auto next = Make(c.type, id + "b",
                     conf + R"(,"allowed-origins":"http://a.example, http://good.example"})");
    EXPECT_EQ(RunClients(OriginScript(path, R"("http://good.example", "http://b.example")")),
              "http://good.example ok __ECHO\nhttp://b.example 403\n");
    Remove(next);
  }
}

}  // namespace
}  // namespace plg::plgnet
