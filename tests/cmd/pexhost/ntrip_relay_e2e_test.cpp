// The main road through the binary: pexhost, given the NTRIP relay example's declaration,
// pulls a str2str caster's stream and hands it to 50 TCP rovers byte for byte, rides out a
// caster restart without losing what comes after the reconnect, and closes it all on SIGTERM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "program_fixture.h"
#include "relay_fixture.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUser = "rover";
constexpr std::string_view kPass = "pw-caster-1";
constexpr int kRovers = 50;
constexpr auto kMinInterval = 2s;

// examples/ntrip-relay.json, from the source tree the tests run for.
std::string ExampleDeclaration() {
  namespace fs = std::filesystem;
  std::vector<fs::path> roots;
  if (const char* src = std::getenv("PEX_SOURCE_DIR")) roots.emplace_back(src);
  std::error_code ec;
  for (fs::path p = fs::read_symlink("/proc/self/exe", ec); !ec && p.has_relative_path();
       p = p.parent_path())
    roots.push_back(p);
  for (const fs::path& root : roots) {
    if (fs::exists(root / "examples" / "ntrip-relay.json"))
      return testutil::ReadWholeFile(root / "examples" / "ntrip-relay.json");
  }
  return {};
}

// Replaces the one occurrence of `from`; false when there is not exactly one.
bool ReplaceOnce(std::string& text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

// How many of `got`'s first bytes are the bytes of `sent` from where `got` starts in it (the
// place of its first 16 bytes).
std::size_t SameUpTo(std::string_view sent, std::string_view got) {
  const std::size_t at = sent.find(got.substr(0, 16));
  if (at == std::string_view::npos) return 0;
  std::size_t n = 0;
  while (n < got.size() && at + n < sent.size() && sent[at + n] == got[n])
    ++n;
  return n;
}

class NtripRelayE2eTest : public PexhostTest {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!Str2StrCaster::Available()) {
      if (testutil::InCi()) FAIL() << "str2str (rtklib) is missing";
      GTEST_SKIP() << "str2str (rtklib) is not installed";
    }
    WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-console"})");
  }

  // The example's declaration pointed at the caster, serving rovers on `relay_port`, with a
  // shorter minimum redial interval.
  std::string Declaration(int caster_port, int relay_port) {
    std::string text = ExampleDeclaration();
    EXPECT_FALSE(text.empty()) << "examples/ntrip-relay.json not found";
    const std::string interval = "\"" + std::to_string(kMinInterval.count()) + "s\"";
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"CASTER_USER", std::string(kUser)},
             {"CASTER_PASS", std::string(kPass)},
             {"CASTER_HOST:2101", "127.0.0.1:" + std::to_string(caster_port)},
             {"MOUNTPOINT", "MP"},
             {"127.0.0.1:5001", "127.0.0.1:" + std::to_string(relay_port)},
             {"\"1s\"", interval}})
      EXPECT_TRUE(ReplaceOnce(text, from, to)) << from << " in\n" << text;
    return text;
  }

  // Feeds single frames until every rover has bytes beyond `from` (the relay's path is open
  // end to end); what was fed is appended to `sent`.
  bool Probe(Str2StrCaster& caster, Rovers& rovers, const std::vector<std::size_t>& from,
             std::string& sent) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string f = CounterFrame(++counter_);
      if (caster.Feed(f)) sent += f;
      if (testutil::Eventually(
              [&] {
                for (std::size_t i = 0; i < rovers.Size(); ++i)
                  if (rovers.GotSize(i) <= from[i]) return false;
                return true;
              },
              200ms))
        return true;
    }
    return false;
  }

  // Probes, then feeds `frames` more: every rover must get, from `from` on, an unbroken tail
  // of what was fed that holds at least all of those frames.
  void StreamAndCheck(Str2StrCaster& caster, Rovers& rovers, const std::vector<std::size_t>& from,
                      int frames) {
    std::string sent;
    ASSERT_TRUE(Probe(caster, rovers, from, sent)) << proc_->Output();
    std::vector<std::size_t> base(rovers.Size());
    for (std::size_t i = 0; i < base.size(); ++i)
      base[i] = rovers.GotSize(i);
    // What the slowest rover has of the stream (a probe frame still on its way counts too).
    const auto slowest = [&] {
      std::uint64_t least = UINT64_MAX;
      for (std::size_t i = 0; i < base.size(); ++i)
        least = std::min<std::uint64_t>(least, rovers.GotSize(i) - base[i]);
      return least;
    };
    std::string stream;
    for (int i = 0; i < frames; ++i)
      stream += CounterFrame(++counter_);
    sent += stream;
    ASSERT_TRUE(testutil::FeedPaced(caster, stream, slowest)) << proc_->Output();
    const bool whole = testutil::Eventually([&] { return rovers.AllEndWith(sent, from); }, 60s);
    for (std::size_t i = 0; i < rovers.Size(); ++i) {
      const std::string got = rovers.Got(i).substr(from[i]);
      EXPECT_GE(got.size(), stream.size()) << "rover " << i;
      EXPECT_TRUE(std::string_view(sent).ends_with(got))
          << "rover " << i << " got " << got.size() << " of " << sent.size()
          << " bytes, the same as sent up to byte " << SameUpTo(sent, got);
    }
    ASSERT_TRUE(whole);
  }

  std::uint32_t counter_ = 0;
};

TEST_F(NtripRelayE2eTest, RoversGetTheCastersStreamAcrossARestartAndSigtermClosesAll) {
  Str2StrCaster caster(std::string(kUser), std::string(kPass), "MP", Path("str2str.log"));
  ASSERT_TRUE(caster.Start());
  const int relay_port = FreePort();
  WriteFile("relay.json", Declaration(caster.Port(), relay_port));
  ASSERT_FALSE(HasFailure());
  Start({"-configfile", "relay.json"});
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::PortOpen(relay_port); }, 60s))
      << proc_->Output();

  Rovers rovers(relay_port, kRovers);
  ASSERT_TRUE(rovers.AllDialled());
  std::vector<std::size_t> from(kRovers, 0);
  StreamAndCheck(caster, rovers, from, 2000);
  if (HasFatalFailure()) return;
  const std::string status =
      Curl("-u admin:pw-console " + Url("/plug/relay.caster/status?type=99&json=1")).body;
  EXPECT_NE(status.find("认证成功"), std::string::npos) << status;

  // The caster goes; while its port refuses every login, dials come the interval apart.
  for (std::size_t i = 0; i < from.size(); ++i)
    from[i] = rovers.GotSize(i);
  caster.Stop();
  {
    RefusingCaster refusing(caster.Port());
    ASSERT_TRUE(refusing.Listening());
    ASSERT_TRUE(testutil::Eventually([&] { return refusing.Accepts().size() >= 3; }, 30s))
        << proc_->Output();
    refusing.Stop();
    const auto accepts = refusing.Accepts();
    for (std::size_t i = 1; i < accepts.size(); ++i)
      EXPECT_GE(accepts[i] - accepts[i - 1], kMinInterval - 50ms) << "dial " << i;
    for (const std::string& head : refusing.Heads()) {
      EXPECT_TRUE(head.starts_with("GET /MP HTTP/1.0\r\nUser-Agent: NTRIP Marrowdeck\r\n")) << head;
      EXPECT_NE(head.find("Authorization: Basic cm92ZXI6cHctY2FzdGVyLTE=\r\n"), std::string::npos)
          << head;
    }
  }
  ASSERT_TRUE(caster.Start());
  StreamAndCheck(caster, rovers, from, 2000);
  if (HasFatalFailure()) return;

  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(), 0) << proc_->Output();
  EXPECT_TRUE(testutil::Eventually([&] { return rovers.AllEnded(); }, 10s));
  EXPECT_FALSE(testutil::PortOpen(relay_port));
  const std::string out = proc_->Output();
  EXPECT_NE(out.find("[relay.caster]加载插件, type:NONE"), std::string::npos) << out;
  for (const std::string& page : {status, out})
    EXPECT_EQ(page.find(kPass), std::string::npos) << page;
}

}  // namespace
}  // namespace pexhost::testing
