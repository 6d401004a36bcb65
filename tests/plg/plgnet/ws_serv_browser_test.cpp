// The topic service in a real browser: headless Chromium loads a page from the console's
// listener whose script opens a WebSocket to the service, subscribes, and writes the document
// a plug-in publishes into the page. The page's last script is held by the test until the page
// says it has shown the document, so the DOM is dumped after that.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "goutils/gohttp/serve_mux.h"
#include "plg/plgnet/ws_serv_v2023.h"
#include "testutil/files.h"
#include "ws_serv_fixture.h"

namespace plg::plgnet {
namespace {

namespace gh = goutils::gohttp;
using myproj::wrapper::SuperValue;
using ostrel::Value;

constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><div id="out">waiting</div><script>
const ws = new WebSocket("ws://" + location.host + "/ws27/browser");
ws.onopen = () => ws.send(JSON.stringify({"__topic": "/cmd", "cmd": "subscribe", "channels": "news"}));
ws.onmessage = (e) => {
  const d = JSON.parse(e.data);
  if (d.cmd === "subscribe") return ws.send(JSON.stringify({"__topic": "ready"}));
  if (d.__topic === "news") {
    document.getElementById("out").textContent = "got:" + d.headline;
    ws.send(JSON.stringify({"__topic": "shown"}));
  }
};
</script>
<script src="/ws27/hold.js"></script></body></html>
)HTML";

std::string Chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}

class WsServBrowserTest : public testing::WsServTest {};

TEST_F(WsServBrowserTest, APageSubscribesAndShowsAPublishedDocument) {
  const std::string chromium = Chromium();
  if (chromium.empty()) {
    if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") {
      FAIL() << "chromium is not installed";
    }
    GTEST_SKIP() << "chromium is not installed";
  }
  auto plug = std::dynamic_pointer_cast<PlgHttpWsServV2023>(
      Make("net.ws.serv.v2023", "wsb", R"({"serviceurl":"/ws27/browser"})"));
  ASSERT_TRUE(plug);
  plug->SubscribeChannel(
      "ready", Value("page"),
      [&](const Value&, std::string_view, const Value&, const Value&, const Value&, bool&) {
        auto doc = std::make_shared<SuperValue>(myproj::wrapper::NewSVObject());
        doc->SetKeyValue("headline", "基准站 ok");
        (void)plug->SendKVs("news", std::vector<Value>{Value(doc)});
        return true;
      });
  std::mutex mu;
  std::condition_variable cv;
  bool shown = false;
  plug->SubscribeChannel(
      "shown", Value("page"),
      [&](const Value&, std::string_view, const Value&, const Value&, const Value&, bool&) {
        std::lock_guard lock(mu);
        shown = true;
        cv.notify_all();
        return true;
      });
  auto mux = gh::DefaultHttpServeMux();
  ASSERT_TRUE(mux);
  ASSERT_TRUE(mux->RegisterHandler("/ws27/page.html",
                                   gh::MakeHandler([](gh::ResponseWriter& w, gh::Request&) {
                                     w.Header().Set("Content-Type", "text/html; charset=utf-8");
                                     (void)w.Write(kPage);
                                   })));
  ASSERT_TRUE(mux->RegisterHandler(
      "/ws27/hold.js", gh::MakeHandler([&](gh::ResponseWriter& w, gh::Request&) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return shown; });
        w.Header().Set("Content-Type", "text/javascript");
        (void)w.Write(std::string_view("// shown"));
      })));
  testutil::TempFolder profile;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ctrl_->ListenPort()) + "/ws27/page.html";
  const std::string dom = goutils::gohttp::testing::RunCommand(
      chromium +
      " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
      " --disable-background-networking --disable-component-update --disable-sync"
      " --user-data-dir=" +
      profile.Dir().string() + " --dump-dom '" + url + "' 2>/dev/null");
  EXPECT_NE(dom.find("<div id=\"out\">got:基准站 ok</div>"), std::string::npos) << dom;
  mux->UnRegisterHandleFunc("/ws27/page.html");
  mux->UnRegisterHandleFunc("/ws27/hold.js");
  (void)plug->Close();
}

}  // namespace
}  // namespace plg::plgnet
