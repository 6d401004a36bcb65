// pexhost as a process with a declared console on its default rate limits, which hold every
// request on the mux per client address: a stranger flooding a file server's route from an
// address of its own is refused there, while the admin's requests and the file server's other
// clients are all answered. A declared console's login and an overridden console's limits
// that take no effect are warned of.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include "ostrel/format.h"

#include "attackers.h"
#include "program_fixture.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;

// curl requests from one loopback address, over and over, each run 500 paths on one
// connection; counts the answers by status.
class Flood : public attack::Looper {
 public:
  Flood(std::string_view from, std::string url) {
    const std::string cmd = "curl -s --interface " + std::string(from) +
                            " -o /dev/null -w '%{http_code}\\n' '" + url + "' 2>/dev/null";
    Start([this, cmd] {
      std::istringstream out(Run(cmd));
      std::lock_guard lock(mu_);
      for (int status; out >> status;)
        statuses_[status]++;
    });
  }
  ~Flood() { Stop(); }
  int Count(int status) const {
    std::lock_guard lock(mu_);
    auto it = statuses_.find(status);
    return it == statuses_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<int, int> statuses_;
};

class ConsoleLimitsTest : public PexhostTest {};

TEST_F(ConsoleLimitsTest, AStrangersFloodCostsTheAdminAndOtherClientsNothing) {
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-limits"})");
  // The file server's own folder: the working folder holds the host's files, which no file
  // server serves.
  std::filesystem::create_directories(Dir() / "pub");
  WriteFile("pub/a.txt", "file");
  const int second_port = FreePort();
  // A console declared without limits takes the defaults (100/10 for all of an address's
  // requests, 2/2 per path).
  WriteFile("appconf.json", ostrel::Sprintf(R"([
      {"id":"ctrl2","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:%d"}},
      {"id":"fs","type":"net.http.filesvr","conf":{"pattern":"/files/","path":"pub"}}])",
                                            second_port));
  Start({"-configfile", "appconf.json"});
  ASSERT_TRUE(testutil::Eventually([&] { return Curl(Url("/files/a.txt")).status == 200; }, 60s))
      << proc_->Output();

  Flood flood("127.0.0.2", "http://127.0.0.1:" + std::to_string(port_) + "/files/a.txt?n=[1-500]");
  // The flood has reached the limits: its own address is refused on the file server's route.
  ASSERT_TRUE(testutil::Eventually([&] { return flood.Count(503) > 0; }, 60s))
      << flood.Count(200) << " answered 200";

  // Ten console pages, each path twice: within every bucket the admin's address has, however
  // fast they come. Not "/echo": the fixture's start-up poll spent a token of that path.
  int admin_ok = 0;
  for (int round = 0; round < 2; ++round) {
    for (const char* path : {"/plug/status", "/plug/statuslist", "/plug/warning", "/plug/changed",
                             "/plug/status/workers"}) {
      const Reply reply = Curl("--interface 127.0.0.1 -u admin:pw-limits " + Url(path));
      EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
      admin_ok += reply.status == 200;
    }
  }
  // The file from other addresses while the flood goes on, each within its buckets.
  int files_ok = 0;
  for (const char* from : {"127.0.0.3", "127.0.0.3", "127.0.0.4"}) {
    const Reply reply = Curl("--interface " + std::string(from) + " " + Url("/files/a.txt"));
    EXPECT_EQ(reply.status, 200) << from << ": " << reply.body;
    EXPECT_EQ(reply.body, "file");
    files_ok += reply.status == 200;
  }
  const int flood_refused = flood.Count(503);
  flood.Stop();
  std::cout << "admin " << admin_ok << "/10, file clients " << files_ok
            << "/3; the flood: " << flood_refused << " refused, " << flood.Count(200)
            << " answered\n";
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

// One mux serves every console's listener: a second console's listener answers the first
// console's pages behind the first one's password, and the warning list and the log say so;
// the first console's limits, loaded again after the second was made, are said to hold nothing.
TEST_F(ConsoleLimitsTest, ASecondConsoleSaysItsLoginAndAnOverriddenConsoleItsLimitsHoldNothing) {
  WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-first"})");
  const int second_port = FreePort();
  WriteFile("appconf.json", ostrel::Sprintf(R"([{"id":"ctrl2","type":"net.http.plgctrl","conf":{
                "addr":"127.0.0.1:%d","auth-password":"pw-second",
                "ratelimit":"0/0","ratelimit-per":"0/0"}}])",
                                            second_port));
  Start({"-configfile", "appconf.json"});
  const std::string second = "'http://127.0.0.1:" + std::to_string(second_port) + "/plug/status'";
  ASSERT_TRUE(testutil::Eventually([&] { return Curl(second).status != 0; }, 60s))
      << proc_->Output();
  const std::pair<std::string, int> logins[] = {{"pw-first", 200}, {"pw-second", 401}};
  for (const auto& [password, status] : logins)
    EXPECT_EQ(Curl("-u admin:" + password + " " + second).status, status) << password;

  WriteFile("cmd.json", R"({"id":"webctrl","type":"net.http.plgctrl","conf":{"ratelimit":"5/5"}})");
  EXPECT_EQ(Curl("-u admin:pw-first -H 'Content-Type: application/json' --data-binary @" +
                 Path("cmd.json") + " " + Url("/sys/cmd"))
                .status,
            200);
  const std::string warnings = Curl("-u admin:pw-first " + Url("/plug/warning")).body;
  const std::string lines[] = {
      "[ctrl2]the console pages are an earlier console's: this console's login",
      "[webctrl]the rate limits of console ctrl2, made later, hold every request: ratelimit 5/5",
  };
  for (const std::string& line : lines) {
    EXPECT_NE(warnings.find(line), std::string::npos) << line << "\n" << warnings;
    EXPECT_TRUE(testutil::Eventually([&] {
      return proc_->OutputHas(line.substr(line.find(']') + 1));
    })) << line
        << "\n"
        << proc_->Output();
  }
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

}  // namespace
}  // namespace pexhost::testing
