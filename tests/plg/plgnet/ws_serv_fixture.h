// The WebSocket server plug-ins' tests: a console on a loopback port owns the shared mux;
// plug-ins are made by type name and configured from JSON; python3-websockets clients run a
// script body after a common prelude and print what they saw.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "MyProj/wrapper/reload_conf.h"
#include "MyProj/wrapper/supervalue.h"
#include "console_fixture.h"
#include "goutils/gohttp/test_server.h"
#include "goutils/utils/obj_pojo.h"
#include "ostrel/closer.h"
#include "ostrel/factory/factory.h"

namespace plg::plgnet::testing {

// The three WebSocket server types and the key that sets each one's path.
struct WsServType {
  std::string_view type;
  std::string_view path_key;
};
inline constexpr WsServType kWsServTypes[] = {{"net.ws.serv.v2023", "serviceurl"},
                                              {"net.ws.service", "serviceurl"},
                                              {"net.ws.serv", "wsurl"}};

// Helpers every client script may use: `url(path)`, `port`, `own` (the service's own
// Origin), `conn(path, origin=own)` (origin None sends none), `cmd(ws, d)` (sends a
// document, returns the parsed reply), `closed(ws)` (whether the server closed the
// connection, reading what comes before, with two seconds of silence as the limit) and the
// raw clients of `ws_raw`.
inline constexpr std::string_view kWsPrelude = R"PY(
import asyncio, json, os, sys, websockets
sys.path.insert(0, os.environ.get("PEX_SOURCE_DIR", ".") + "/tests/MyProj/PrjHttpWs")
import ws_raw
base = sys.argv[1]
port = int(base.rsplit(":", 1)[1])
own = "http://127.0.0.1:%d" % port
def url(path):
    return base + path
def conn(path, origin=own):
    return websockets.connect(url(path), origin=origin, max_size=None)
async def cmd(ws, d):
    await ws.send(json.dumps(d))
    return json.loads(await ws.recv())
async def closed(ws):
    try:
        while True:
            await asyncio.wait_for(ws.recv(), 2)
    except websockets.ConnectionClosed:
        return True
    except asyncio.TimeoutError:
        return False
)PY";

class WsServTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ctrl_ = StartConsole("wsserv", R"("ratelimit":"0/0","ratelimit-per":"0/0")");
  }
  static void TearDownTestSuite() {
    (void)ctrl_->Close();
    ctrl_.reset();
  }

  // A plug-in of the type, made by the factory and configured.
  static ostrel::ObjectRef Make(std::string_view type, std::string_view id, std::string_view conf) {
    auto [made, err] = ostrel::factory::CreateInstance(type, {ostrel::Value(std::string(id))});
    EXPECT_FALSE(err) << type;
    ostrel::ObjectRef obj = made.AsObject();
    Configure(obj, conf);
    return obj;
  }
  static void Configure(const ostrel::ObjectRef& obj, std::string_view conf) {
    auto [doc, err] = myproj::wrapper::NewSVFromBuf(conf);
    ASSERT_FALSE(err) << conf;
    if (auto r = dynamic_cast<myproj::wrapper::IReloadConf*>(obj.get())) {
      EXPECT_FALSE(r->ReloadConf(*doc));
    } else if (auto n = dynamic_cast<goutils::utils::IObjectNotify*>(obj.get())) {
      EXPECT_FALSE(
          n->OnObjectNotify(ostrel::Value(), 2,
                            ostrel::Value(std::make_shared<myproj::wrapper::SuperValue>(*doc)))
              .err);
    }
  }
  // Removes the plug-in as the host does: OnObjectNotify kind 1 when offered, else Close.
  static void Remove(const ostrel::ObjectRef& obj) {
    if (auto n = dynamic_cast<goutils::utils::IObjectNotify*>(obj.get())) {
      (void)n->OnObjectNotify(ostrel::Value(), 1, ostrel::Value());
    } else if (auto c = dynamic_cast<ostrel::Closer*>(obj.get())) {
      (void)c->Close();
    }
  }

  // Runs the client script (after the prelude) and gives what it printed.
  static std::string RunClients(std::string_view body) {
    std::string script = std::string(kWsPrelude) + std::string(body) + "\nasyncio.run(main())\n";
    const std::string base = "ws://127.0.0.1:" + std::to_string(ctrl_->ListenPort());
    return goutils::gohttp::testing::RunCommand("/usr/bin/python3 -c " +
                                                goutils::gohttp::testing::ShellQuote(script) + " " +
                                                base + " 2>&1");
  }

  static inline std::shared_ptr<NetHttpPlgCtrl> ctrl_;
};

}  // namespace plg::plgnet::testing
