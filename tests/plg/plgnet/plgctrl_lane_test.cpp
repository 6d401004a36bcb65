// The console's pages run on a lane of their own: they answer while the pool of the plug-ins'
// routes takes no more requests.
#include <gtest/gtest.h>

#include <vector>

#include "console_fixture.h"
#include "goutils/gohttp/serve_mux.h"
#include "ostrel/gotask/task_pool.h"
#include "tcp_peer.h"

namespace plg::plgnet {
namespace {

TEST(ConsoleLane, ConsolePagesAnswerWhileThePluginRoutesPoolIsFull) {
  ostrel::gotask::TaskPoolOptions options;
  options.post_timeout = ostrel::Duration::zero();
  ostrel::gotask::TaskPool pool(1, options);  // one running, four queued
  pool.SetWorkMin(0);
  pool.SetWorkMax(1);
  pool.RunMinWorkers();
  // No rate limits: the six requests to one path from one address would pass them.
  auto ctrl = testing::StartConsole("lane", R"("ratelimit":"0/0","ratelimit-per":"0/0")",
                                    ostrel::SystemClock(), 0, &pool);
  auto mux = goutils::gohttp::DefaultHttpServeMux();
  testutil::Gate gate;
  std::atomic<int> entered{0};
  mux->RegisterHandleFunc("/lane-test/slow",
                          [&](goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request&) {
                            entered++;
                            gate.Wait();
                            (void)w.Write("slow");
                          });
  const std::string get = "GET /lane-test/slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(testing::Dial(ctrl->ListenPort()));
    ASSERT_GE(clients.back(), 0);
    testing::WriteAll(clients.back(), get);
    // The worker takes the first before the others come: else the fifth finds the queue full.
    if (i == 0) {
      ASSERT_TRUE(testutil::Eventually([&] { return entered.load() == 1; }));
    }
  }
  ASSERT_TRUE(testutil::Eventually([&] { return pool.GetTaskNum() == 4; }));
  EXPECT_EQ(testing::Curl(testing::ConsoleUrl(*ctrl, "/lane-test/slow")).status, 503);
  auto page = testing::Curl(testing::Creds() + testing::ConsoleUrl(*ctrl, "/echo"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("hello"), std::string::npos) << page.body;
  gate.Open();
  for (int fd : clients)
    EXPECT_NE(testing::ReadN(fd, 4096).find("slow"), std::string::npos);
  for (int fd : clients)
    ::close(fd);
  mux->UnRegisterHandleFunc("/lane-test/slow");
  (void)ctrl->Close();  // always succeeds
}

}  // namespace
}  // namespace plg::plgnet
