// pexhost as a process under attack: while peers send oversized heads, trickle uploads, leave
// downloads unread, stop reading their topics and flood a router with new keys, a relay
// (TCP source -> cell-pull -> 5 TCP rovers) carries every frame intact and in order, the
// console answers every probe, the resident set stays bounded and SIGTERM ends it cleanly.
#include <gtest/gtest.h>

#include <iostream>

#include "ostrel/format.h"

#include "attackers.h"
#include "program_fixture.h"
#include "relay_fixture.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kAttackUploads = 200;
constexpr int kAttackDownloads = 100;
constexpr int kAttackSilentSubscribers = 8;
constexpr int kAttackKeys = 200000;
constexpr int kAttackRovers = 5;
// MiB the resident set may grow under attack: 300 held handler threads, their buffers and
// the sanitizers' bookkeeping take about 190; 200,000 keys kept in a table would add 200 more.
// A binary under ThreadSanitizer takes about 700 for the threads alone.
constexpr std::int64_t kAttackRssGrowthBound = 320;
constexpr std::int64_t kAttackTsanRssGrowthBound = 1024;

class AttackTest : public PexhostTest {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (pexhost::testing::Run("/usr/bin/python3 -c 'import websockets' 2>&1; echo $?") != "0\n") {
      if (testutil::InCi()) FAIL() << "python3-websockets is missing";
      GTEST_SKIP() << "python3-websockets is not installed";
    }
    WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-attack"})");
    std::filesystem::create_directories(Dir() / "pub");  // the file plug-ins' own folder
    std::ofstream(Path("pub/big.bin")) << std::string(8 << 20, 'b');
  }

  std::string Declarations(int source_port, int relay_port, int keys_port) const {
    return ostrel::Sprintf(R"([
      {"id":"relay","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":{"conntype":"natstcpclient","addr":"127.0.0.1:%d"},
        "pubconf":{"conntype":"natstcpserver","addr":"127.0.0.1:%d"}}},
      {"id":"keys","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":{"conntype":"binpackstr.tcps","addr":"127.0.0.1:%d","topic":"#"}}},
      {"id":"fs","type":"net.http.filesvr","conf":{"pattern":"/files/","path":"pub"}},
      {"id":"up","type":"net.http.fileupload","conf":{"pattern":"/up","root":"pub",
        "allow-anonymous":1}},
      {"id":"ws","type":"net.ws.service","conf":{"serviceurl":"/ws"}}])",
                           source_port, relay_port, keys_port);
  }
  std::string Console(std::string_view path) {
    return Curl("-u admin:pw-attack " + Url(path)).body;
  }
  // The frames the topic service dropped for clients with no room, from its status page
  // (the table's data is an escaped JSON text); -1 without the page.
  std::int64_t WsDrops() {
    const std::string page = Console("/plug/ws/status");
    const std::size_t at = page.find("\\\"drop-n\\\":");
    return at == std::string::npos ? -1 : std::atoll(page.c_str() + at + 11);
  }
};

TEST_F(AttackTest, TheRelayAndTheConsoleHoldWhilePeersAttack) {
  AttackSource source;
  ASSERT_GT(source.Port(), 0);
  const int relay_port = FreePort();
  const int keys_port = FreePort();
  WriteFile("appconf.json", Declarations(source.Port(), relay_port, keys_port));
  {
    const ScopedEnv quarantine = SmallQuarantine();
    Start({"-configfile", "appconf.json"});
  }
  ASSERT_TRUE(source.Accept(60s)) << proc_->Output();
  for (int port : {relay_port, keys_port})
    ASSERT_TRUE(testutil::Eventually([&] { return testutil::PortOpen(port); }, 60s)) << port;
  // The last declaration: once its path is served, a plain GET of it no longer falls to the
  // console's root (401).
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const int status = Curl(Url("/ws")).status;
        return status != 0 && status != 401;
      },
      60s))
      << proc_->Output();

  Rovers rovers(relay_port, kAttackRovers);
  ASSERT_TRUE(rovers.AllDialled());
  ASSERT_TRUE(FeedUntilEveryRoverHasSome(source, rovers));
  const std::string& sent = source.Sent();
  const std::size_t before_attack = sent.size();
  const std::int64_t rss_at_rest = attack::RssBytes(proc_->Pid());
  const Sanitizer sanitizer = SanitizerOf(bin_);
  const auto probe_bound =
      attack::ProbeBound(attack::QuietProbeMax(port_, "/plug/status", "admin:pw-attack"),
                         sanitizer == Sanitizer::kNone ? 1s : 5s);

  attack::RssWatch rss(proc_->Pid());
  // Each attacker from an address of its own, the console's prober from 127.0.0.1: the host
  // gives an address a share of its handlers and connections, which one attacker's hundreds
  // of held requests would pass.
  attack::HeadFlood heads(port_, "127.0.0.2");
  attack::HeldRequests uploads(port_, kAttackUploads, attack::SlowUploadHead("/up"),
                               attack::SlowUploadBody(), 500ms, "127.0.0.3");
  attack::HeldRequests downloads(port_, kAttackDownloads, attack::DownloadHead("/files/big.bin"),
                                 "", 0ms, "127.0.0.4");
  attack::WsSilentSubscribers ws(port_, "/ws", kAttackSilentSubscribers, Path("ws.log"),
                                 "127.0.0.5");
  attack::KeyFlood keys(keys_port, kAttackKeys, "127.0.0.6");
  ASSERT_TRUE(ws.Started());
  // A console request that comes with the burst of held requests waits its turn behind it:
  // the handler pool takes requests in order, and each held one starts a thread of its own
  // (seconds on two loaded cores under a sanitizer, half a minute under ThreadSanitizer with
  // eight busy loops beside it). It has only to be answered; from then on, beside the held
  // requests, every answer comes within the bound.
  std::chrono::milliseconds after_burst{};
  {
    attack::ConsoleProbe first(port_, "/plug/status", "admin:pw-attack", 250ms, 180s);
    ASSERT_TRUE(testutil::Eventually([&] { return first.Probes() > 0; }, 200s));
    EXPECT_EQ(first.Failed(), 0);
    after_burst = first.Max();
  }
  attack::ConsoleProbe probe(port_, "/plug/status", "admin:pw-attack", 250ms);

  // The relay's stream for as long as the attack lasts: 100 frames a second, at least 10 s and
  // until every attacker is at work, the keys are all sent and the silent subscribers have
  // lost frames (looked up once a second; the subscribers' 8 MiB bounds take a minute or more
  // to fill on two loaded cores under a sanitizer).
  const auto t0 = std::chrono::steady_clock::now();
  const auto limit = t0 + 180s;
  auto looked = t0;
  std::int64_t ws_drops = 0;
  while (std::chrono::steady_clock::now() < limit && (std::chrono::steady_clock::now() - t0 < 10s ||
                                                      keys.Sent() < kAttackKeys || ws_drops <= 0)) {
    ASSERT_TRUE(source.SendFrame()) << proc_->Output();
    std::this_thread::sleep_for(10ms);
    if (std::chrono::steady_clock::now() - looked > 1s) {
      ws_drops = WsDrops();
      looked = std::chrono::steady_clock::now();
    }
  }
  const bool whole = testutil::Eventually(
      [&] { return rovers.AllEndWith(sent, std::vector<std::size_t>(kAttackRovers, 0)); }, 30s);
  ExpectEveryRoverGotTheTail(rovers, sent, before_attack);
  EXPECT_TRUE(whole);

  // Every attacker was at work.
  EXPECT_EQ(uploads.Open(), kAttackUploads);
  EXPECT_EQ(downloads.Open(), kAttackDownloads);
  EXPECT_EQ(keys.Sent(), kAttackKeys);
  EXPECT_EQ(testutil::ReadWholeFile(Path("ws.log")), "ready\n");
  const auto statuses = heads.Statuses();
  EXPECT_GT(statuses.count(431) ? statuses.at(431) : 0, 0);
  for (const auto& [status, n] : statuses)
    EXPECT_EQ(status, 431) << n << " answers";
  const std::string keys_page = Console("/plug/keys/status?type=99&json=1");
  // Every key frame arrived whole: the flood reached the router.
  EXPECT_NE(keys_page.find(ostrel::Sprintf("recv:%d/", kAttackKeys)), std::string::npos)
      << keys_page;
  EXPECT_NE(keys_page.find("errPack:0"), std::string::npos) << keys_page;

  // The silent subscribers lost what they did not read.
  EXPECT_GT(ws_drops, 0);
  probe.Stop();
  rss.Stop();
  std::cout << "console: first answer after the burst " << after_burst.count() << " ms, then "
            << probe.Probes() << " probes, slowest " << probe.Max().count() << " ms (bound "
            << probe_bound.count() << " ms); RSS at rest " << rss_at_rest / (1 << 20)
            << " MiB, highest " << rss.Max() / (1 << 20) << " MiB\n";
  RecordProperty("console_max_ms", static_cast<int>(probe.Max().count()));
  RecordProperty("rss_max_mib", static_cast<int>(rss.Max() / (1 << 20)));
  EXPECT_EQ(probe.Failed(), 0) << probe.Failures();
  EXPECT_GT(probe.Probes(), 10);
  EXPECT_LE(probe.Max(), probe_bound);
  // A table that kept every key, or queues that kept what the silent peers did not read,
  // would pass this by far.
  EXPECT_LT(
      rss.Max(),
      rss_at_rest +
          ((sanitizer == Sanitizer::kThread ? kAttackTsanRssGrowthBound : kAttackRssGrowthBound)
           << 20));

  // The attackers are still connected.
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

}  // namespace
}  // namespace pexhost::testing
