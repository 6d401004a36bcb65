// The topic services subscribe a client to the channels of its upgrade request before they
// answer it: what is published on them from the 101 on reaches the client, the first frame too.
#include <gtest/gtest.h>

#include <future>

#include "goutils/gohttp/websocket.h"
#include "plg/plgbase/contract.h"
#include "plg/plgnet/ws_service_plg.h"
#include "ws_serv_fixture.h"

namespace plg::plgnet {
namespace {

namespace gh = goutils::gohttp;
using ostrel::Value;

class WsServUpgradeTest : public testing::WsServTest {
 protected:
  static std::string Base() { return "127.0.0.1:" + std::to_string(ctrl_->ListenPort()); }

  // Dials the path; the first message the client reads, none after 30 s.
  struct Client {
    gh::WsConnRef conn;
    std::shared_ptr<std::promise<std::string>> first =
        std::make_shared<std::promise<std::string>>();
    std::future<std::string> got = first->get_future();

    explicit Client(const std::string& path) {
      auto [dialled, err] = gh::WsDial("ws://" + Base() + path, "http://" + Base());
      EXPECT_FALSE(err) << path;
      conn = dialled;
      if (!conn) return;
      auto once = std::make_shared<std::once_flag>();
      conn->StartReading(
          [first = first, once](std::uint8_t, const ostrel::Bytes& data) {
            std::call_once(*once, [&] { first->set_value(std::string(data.view())); });
          },
          [](const ostrel::Error&) {});
    }
    ~Client() {
      if (conn) conn->Close();
    }
    std::string First() {
      if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "(nothing)";
      return got.get();
    }
  };
};

// "/onconnected" tells the plug-ins of a connection before its upgrade is answered; a frame a
// plug-in publishes then on the client's channel is the client's first.
TEST_F(WsServUpgradeTest, APublicationWhenTheServiceIsToldOfTheClientIsItsFirstFrame) {
  auto plug = std::dynamic_pointer_cast<PlgHttpWsService>(
      Make("net.ws.service", "up-told", R"({"serviceurl":"/ws27/told"})"));
  ASSERT_TRUE(plug);
  plug->SubscribeChannel(
      "/onconnected", Value("t"),
      [&](const Value&, std::string_view, const Value&, const Value&, const Value&, bool&) {
        const Value kv[] = {Value("hello"), Value("at once")};
        EXPECT_FALSE(plug->SendKVs("news", kv));
        return true;
      });
  for (int i = 0; i < 3; ++i) {
    Client client("/ws27/told?channels=news");
    ASSERT_NE(client.First().find(R"("hello":"at once")"), std::string::npos) << i;
  }
  (void)plug->Close();
}

// Each client of each type is sent one frame the moment its dial returns (its 101 read): it
// gets that frame.
TEST_F(WsServUpgradeTest, AFramePublishedAsTheDialReturnsReachesTheClient) {
  for (std::string_view type : {"net.ws.serv.v2023", "net.ws.service"}) {
    SCOPED_TRACE(type);
    const std::string path = "/ws27/dial-" + std::string(type);
    auto obj = Make(type, "up-" + std::string(type), R"({"serviceurl":")" + path + "\"}");
    auto sender = std::dynamic_pointer_cast<plgbase::ISendKVs>(obj);
    ASSERT_TRUE(sender);
    for (int i = 0; i < 20; ++i) {
      Client client(path + "?channels=ticks");
      const Value kv[] = {Value("seq"), Value(i)};
      EXPECT_FALSE(sender->SendKVs("ticks", kv));
      ASSERT_NE(client.First().find("\"seq\":" + std::to_string(i)), std::string::npos) << i;
    }
    Remove(obj);
  }
}

}  // namespace
}  // namespace plg::plgnet
