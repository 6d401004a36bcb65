// pexhost as a process relaying an MQTT topic to TCP rovers: a message far larger than one
// socket write reaches every rover whole and in order.
#include <gtest/gtest.h>

#include "ostrel/format.h"

#include "program_fixture.h"
#include "relay_fixture.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;

class MqttRelayTest : public PexhostTest {};

TEST_F(MqttRelayTest, ALargeMessageReachesEveryRoverWhole) {
  std::string broker;
  PEX_SHARED_SERVER_OR_SKIP(broker, "PEX_MQTT_ADDR");
  constexpr int kRovers = 5;
  const std::string topic = "relay/big/" + std::to_string(::getpid()) + "/" + std::to_string(port_);
  const int relay_port = FreePort();
  WriteFile("appconf.json", ostrel::Sprintf(R"([
      {"id":"relay","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":{"conntype":"mqtt","connstr":"%s","topic":"%s"},
        "pubconf":{"conntype":"natstcpserver","addr":"127.0.0.1:%d"}}}])",
                                            broker, topic, relay_port));
  Start({"-configfile", "appconf.json"});
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::PortOpen(relay_port); }, 60s))
      << proc_->Output();
  Rovers rovers(relay_port, kRovers);
  ASSERT_TRUE(rovers.AllDialled());

  const std::string colon = broker.substr(broker.rfind(':') + 1);
  const std::string host = broker.substr(0, broker.rfind(':'));
  const auto publish = [&](const std::string& file) {
    return pexhost::testing::Run(ostrel::Sprintf(
        "mosquitto_pub -h %s -p %s -t '%s' -f '%s' 2>&1; echo $?", host, colon, topic, file));
  };
  // Small messages until every rover has one: the subscription and the rovers are in place.
  WriteFile("small.bin", "ready");
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        (void)publish(Path("small.bin"));
        std::this_thread::sleep_for(100ms);
        for (std::size_t i = 0; i < rovers.Size(); ++i)
          if (rovers.GotSize(i) == 0) return false;
        return true;
      },
      60s))
      << proc_->Output();

  std::vector<std::string> messages;
  for (char fill : {'x', 'y'}) {
    std::string big(600 << 10, fill);
    big.replace(0, 8, "message" + std::string(1, fill));
    WriteFile("big.bin", big);
    ASSERT_EQ(publish(Path("big.bin")), "0\n");
    messages.push_back(std::move(big));
  }
  // A readiness message may still come after the large ones; none may come between the
  // bytes of one.
  const auto whole = [&](std::size_t rover) {
    const std::string got = rovers.Got(rover);
    const std::size_t first = got.find(messages[0]);
    return first != std::string::npos &&
           got.find(messages[1], first + messages[0].size()) != std::string::npos;
  };
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        for (std::size_t i = 0; i < rovers.Size(); ++i)
          if (!whole(i)) return false;
        return true;
      },
      60s));
  for (std::size_t i = 0; i < rovers.Size(); ++i)
    EXPECT_TRUE(whole(i)) << "rover " << i << " got " << rovers.GotSize(i) << " bytes";
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

}  // namespace
}  // namespace pexhost::testing
