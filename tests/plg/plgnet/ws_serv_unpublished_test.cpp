// Relay bytes handed to the WebSocket topic services: a raw TCP server's clients feed a
// service through its output, and the service counts on its status what it does not publish.
#include <gtest/gtest.h>

#include <string>

#include "goutils/dnet/tcp_server.h"
#include "plg/plgnet/tcp_svr_plg.h"
#include "plg/plgnet/ws_serv_v2023.h"
#include "plg/plgnet/ws_service_plg.h"
#include "tcp_plugs_fixture.h"
#include "testutil/threads.h"
#include "ws_serv_fixture.h"

namespace plg::plgnet {
namespace {

using myproj::wrapper::SuperValue;
using ostrel::Value;
using testutil::Eventually;

class WsServUnpublishedTest : public testing::WsServTest {};

// The status object of either service: the v2023 one's as its status request answers it, the
// other's read back from its page.
SuperValue StatusOf(const ostrel::ObjectRef& plug) {
  if (auto v2023 = ostrel::As<PlgHttpWsServV2023>(plug)) {
    auto [query, err] = myproj::wrapper::NewSVFromBuf(R"({"type":99})");
    auto doc = v2023->DoStatusRequestRequest({Value(std::make_shared<SuperValue>(*query))})
                   .As<SuperValue>();
    return doc ? *doc : SuperValue();
  }
  auto service = ostrel::As<PlgHttpWsService>(plug);
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(
      testing::SlotText(testing::Status(*service, "type=99").body, "conf_json"));
  return err || !doc ? SuperValue() : *doc;
}

TEST_F(WsServUnpublishedTest, RelayBytesAreCountedAndDocumentsAreNot) {
  struct Case {
    std::string type;
    bool publishes_text;  // a text handed to it goes to its clients
  };
  const Case cases[] = {{"net.ws.serv.v2023", true}, {"net.ws.service", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string ws_id = "unpub-ws-" + std::to_string(++n);
    const std::string tcp_id = "unpub-tcp-" + std::to_string(n);
    auto plug = testing::Load<ostrel::Object>(
        ws_id, c.type, R"({"serviceurl":"/unpub/)" + std::to_string(n) + R"("})");
    ASSERT_TRUE(plug);
    auto svr = testing::Load<PlgNetTCPSvr>(tcp_id, "net.tcpsvr",
                                           R"({"addr":"127.0.0.1:0","output":")" + ws_id + R"("})");
    ASSERT_TRUE(svr);
    ASSERT_TRUE(Eventually([&] { return svr->Server() && svr->Server()->ListenPort() > 0; }));
    testing::Sockets socks;
    const int peer = socks.Keep(testing::Dial(svr->Server()->ListenPort()));
    ASSERT_GE(peer, 0);
    const std::string block(700, '\x5a');
    testing::WriteAll(peer, block);
    SuperValue status;
    EXPECT_TRUE(Eventually([&] {
      status = StatusOf(plug);
      return status.AsInt64("raw-drop-bytes", -1) == 700;
    })) << status.AsJSONString(false);
    // However the reads split the block.
    const std::int64_t blocks = status.AsInt64("raw-drop-n", -1);
    EXPECT_GE(blocks, 1);

    // A document and pairs are published, not counted; a text by the one service only.
    auto sender = ostrel::As<plgbase::ISendKVs>(plug);
    ASSERT_TRUE(sender);
    const Value doc(std::make_shared<SuperValue>(myproj::wrapper::NewSVObject()));
    EXPECT_FALSE(sender->SendKVs("t", std::span<const Value>(&doc, 1)));
    EXPECT_FALSE(sender->SendKVs("t", std::vector<Value>{Value("k"), Value(1)}));
    const Value text("twelve bytes");
    EXPECT_FALSE(sender->SendKVs("t", std::span<const Value>(&text, 1)));
    status = StatusOf(plug);
    EXPECT_EQ(status.AsInt64("raw-drop-n", -1), c.publishes_text ? blocks : blocks + 1);
    EXPECT_EQ(status.AsInt64("raw-drop-bytes", -1), c.publishes_text ? 700 : 712);
    testing::Unload(tcp_id);
    testing::Unload(ws_id);
  }
}

}  // namespace
}  // namespace plg::plgnet
