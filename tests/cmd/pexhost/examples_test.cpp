// Every file of examples/ used as the README says, in pexhost with the placeholders filled in
// by the test servers' addresses: each plug-in a declaration file declares loads and answers
// its status page, and a file a declaration reads makes the plug-ins its lines describe.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "program_fixture.h"
#include "testutil/str2str.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;
using testutil::Str2StrCaster;
namespace fs = std::filesystem;

// What an example needs besides the binary.
enum Needs : unsigned { kNothing = 0, kCaster = 1, kMqtt = 2, kRedis = 4, kSqlite = 8 };

struct ExampleCase {
  std::string file;                // in examples/
  unsigned needs;                  // Needs
  std::vector<std::string> plugs;  // ids whose status page (type 99) must answer 200
  // A path on the console's listener that must answer 200 with this text in its body.
  std::string path;
  std::string body;
  // For a file that a declaration file reads: that declaration file, loaded with it.
  std::string decl = {};
  // Ids that must have no plug-in (404): lines of the read file that make none.
  std::vector<std::string> absent = {};
};

void PrintTo(const ExampleCase& c, std::ostream* os) {
  *os << c.file;
}

// One row per file of examples/: those an operator loads or places beside the binary, and
// those a declaration reads.
const std::vector<ExampleCase>& Cases() {
  static const std::vector<ExampleCase> cases = {
      {"appconf.json", kNothing, {"hello"}, "/plug/hello/status", "hello world"},
      {"ntrip-relay.json", kCaster, {"relay.caster"}, "", ""},
      {"ntrip-to-mqtt.json", kCaster | kMqtt, {"relay.to-mqtt"}, "", ""},
      {"mqtt-to-tcp.json", kMqtt, {"relay.from-mqtt"}, "", ""},
      {"ntrip-redis.json", kCaster | kRedis, {"relay.to-redis", "relay.from-redis"}, "", ""},
      {"websocket-topics.json", kNothing, {"ws.topics", "relay.tcp"}, "", ""},
      {"tcp-server.json", kNothing, {"tcp.rovers", "tcp.upstream"}, "", ""},
      // The file server has no status page: its files answer instead.
      {"file-upload.json", kNothing, {"files.upload"}, "/files/ready.txt", "ready"},
      {"vrs-cells.json", kCaster, {"vrs.cells", "vrs.S001", "vrs.S002"}, "", ""},
      {"sqlite-fleet.json",
       kSqlite,
       {"fleet.list", "fleet.maker", "fleet.north", "fleet.south"},
       "",
       ""},
      // log.xml beside the binary: the console's lines land in a file of its own.
      {"log.xml", kNothing, {}, "/plug/status", "runsecs"},
      // The README's "sqlite3 data/.db < examples/fleet.sql": a TCP server per enabled row,
      // on the row's port.
      {"fleet.sql",
       kSqlite,
       {"fleet.north", "fleet.south"},
       "/plug/fleet.north/status?type=99&json=1",
       "127.0.0.1:5101",
       "sqlite-fleet.json",
       {"fleet.spare"}},
      // STATIONS_FILE: one cell relay per station line.
      {"stations.txt",
       kCaster,
       {"vrs.S001", "vrs.S002"},
       "/plug/vrs.cells/status?type=99&json=1",
       "stations.txt,加载成功:2",
       "vrs-cells.json",
       {}},
  };
  return cases;
}

// The first word of capitals joined by "_" (CASTER_HOST), or empty.
std::string LeftPlaceholder(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t from = i;
    while (i < text.size() && (std::isupper(static_cast<unsigned char>(text[i])) || text[i] == '_'))
      ++i;
    const std::string_view word = text.substr(from, i - from);
    const std::size_t bar = word.find('_');
    if (bar != std::string_view::npos && bar >= 2 && word.size() - bar > 2)
      return std::string(word);
    if (i == from) ++i;
  }
  return {};
}

std::string ReadExample(const fs::path& dir, const std::string& name) {
  return testutil::ReadWholeFile(dir / name);
}

class ExamplesTest : public PexhostTest, public ::testing::WithParamInterface<ExampleCase> {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string src = testutil::Env("PEX_SOURCE_DIR");
    // Without the folder no example would be tried: run the tests through ctest.
    ASSERT_FALSE(src.empty()) << "PEX_SOURCE_DIR is not set";
    examples_ = fs::path(src) / "examples";
    WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-console"})");
  }

  // The placeholders the README names, each with what stands in for it here.
  std::map<std::string, std::string> Fills(const std::string& caster) {
    std::string acl = testutil::Env("PEX_REDIS_ACL");
    const std::size_t colon = acl.find(':');
    return {
        {"CASTER_USER", "rover"},
        {"CASTER_PASS", "pw-caster"},
        {"CASTER_HOST:2101", caster},
        {"MOUNTPOINT", "MP"},
        {"MQTT_HOST:1883", testutil::Env("PEX_MQTT_ADDR")},
        {"MQTT_USER", ""},
        {"MQTT_PASS", ""},
        {"REDIS_HOST:6379", testutil::Env("PEX_REDIS_ADDR")},
        {"REDIS_USER", colon == std::string::npos ? "" : acl.substr(0, colon)},
        {"REDIS_PASS", colon == std::string::npos ? "" : acl.substr(colon + 1)},
        {"UPSTREAM_HOST:UPSTREAM_PORT", "127.0.0.1:" + std::to_string(FreePort())},
        {"UPLOAD_TOKEN", "upload-token-1"},
        {"STATIONS_FILE", "stations.txt"},
        {"VRS_HOST:VRS_PORT", "127.0.0.1:" + std::to_string(FreePort())},
        {"SOURCE_PASS", "pw-source"},
    };
  }

  // The example's text with every placeholder filled and every listening port moved to a
  // free one; fails when a placeholder the README does not name is left.
  std::string Filled(const std::string& name, const std::string& caster) {
    std::string text = ReadExample(examples_, name);
    for (const auto& [from, to] : Fills(caster)) {
      for (std::size_t at = text.find(from); at != std::string::npos;
           at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    }
    for (const std::string host : {"0.0.0.0:", "127.0.0.1:"}) {
      for (std::size_t at = text.find(host + "5"); at != std::string::npos;
           at = text.find(host + "5", at + 1)) {
        const std::size_t port = at + host.size();
        if (port + 5 > text.size() || text[port + 4] != '"') continue;
        if (!std::all_of(text.begin() + port, text.begin() + port + 4, ::isdigit)) continue;
        text.replace(at, host.size() + 4, "127.0.0.1:" + std::to_string(FreePort()));
      }
    }
    const std::string left = LeftPlaceholder(text);
    EXPECT_TRUE(left.empty()) << name << " holds the placeholder " << left
                              << ", which the README and this test do not know";
    return text;
  }

  fs::path examples_;
};

TEST_P(ExamplesTest, EveryPlugInLoadsAndAnswers) {
  const ExampleCase& c = GetParam();
  std::unique_ptr<Str2StrCaster> caster;
  std::string caster_addr = "127.0.0.1:" + std::to_string(FreePort());
  if (c.needs & kCaster) {
    if (!Str2StrCaster::Available()) {
      if (testutil::InCi()) FAIL() << "str2str (rtklib) is missing";
      GTEST_SKIP() << "str2str (rtklib) is not installed";
    }
    caster = std::make_unique<Str2StrCaster>("rover", "pw-caster", "MP");
    ASSERT_TRUE(caster->Start());
    caster_addr = caster->Addr();
  }
  std::string server;
  if (c.needs & kMqtt) PEX_SHARED_SERVER_OR_SKIP(server, "PEX_MQTT_ADDR");
  if (c.needs & kRedis) PEX_SHARED_SERVER_OR_SKIP(server, "PEX_REDIS_ADDR");

  // The files an example refers to lie beside it, as in examples/.
  for (const char* side : {"stations.txt", "fleet.sql"})
    WriteFile(side, ReadExample(examples_, side));
  if (c.needs & kSqlite) {
    fs::create_directories(Path("data"));
    int rc = -1;
    const std::string out = pexhost::testing::Run(
        "sqlite3 " + Path("data/.db") + " < " + Path("fleet.sql") + " 2>&1", &rc);
    ASSERT_EQ(rc, 0) << out;
  }
  fs::create_directories(Path("files"));
  WriteFile("files/ready.txt", "ready");

  std::vector<std::string> args;
  if (c.file == "log.xml") {
    WriteFile("log.xml", Filled(c.file, caster_addr));
  } else {
    WriteFile("decl.json", Filled(c.decl.empty() ? c.file : c.decl, caster_addr));
    args = {"-configfile", "decl.json"};
  }
  Start(args);
  const std::string auth = "-u admin:pw-console ";
  for (const std::string& id : c.plugs) {
    Reply r;
    const bool answered = testutil::Eventually(
        [&] {
          r = Curl(auth + Url("/plug/" + id + "/status?type=99&json=1"));
          return r.status == 200;
        },
        60s);
    EXPECT_TRUE(answered) << c.file << ": " << id << " answered " << r.status << " " << r.body
                          << "\n"
                          << proc_->Output();
    EXPECT_FALSE(r.body.empty()) << c.file << ": " << id;
  }
  if (!c.path.empty()) {
    const Reply r = Curl(auth + Url(c.path));
    EXPECT_EQ(r.status, 200) << c.file << ": " << c.path << "\n" << proc_->Output();
    EXPECT_NE(r.body.find(c.body), std::string::npos) << c.file << ": " << r.body;
  }
  for (const std::string& id : c.absent) {
    const Reply r = Curl(auth + Url("/plug/" + id + "/status?type=99"));
    EXPECT_EQ(r.status, 404) << c.file << ": " << id << " was made: " << r.body;
  }
  const Reply warnings = Curl(auth + Url("/plug/warning"));
  for (const std::string& id : c.plugs)
    EXPECT_EQ(warnings.body.find("\"" + id + "\""), std::string::npos)
        << c.file << ": " << id << " is on the warning list:\n"
        << warnings.body;
  if (c.file == "log.xml") {
    EXPECT_TRUE(
        testutil::Eventually([&] { return fs::exists(Path("log/pexhost-webctrl.log")); }, 30s))
        << "no log file of its own for the console";
  }
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

INSTANTIATE_TEST_SUITE_P(Files, ExamplesTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ExampleCase>& info) {
                           std::string name = info.param.file;
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char ch) {
                                 return !std::isalnum(static_cast<unsigned char>(ch));
                               },
                               '_');
                           return name;
                         });

// A file added to examples/ without a row would go untested.
TEST(ExamplesCoverage, EveryExampleFileHasARow) {
  const std::string src = testutil::Env("PEX_SOURCE_DIR");
  ASSERT_FALSE(src.empty()) << "PEX_SOURCE_DIR is not set: run the tests through ctest";
  std::set<std::string> rows;
  for (const ExampleCase& c : Cases())
    rows.insert(c.file);
  for (const auto& entry : fs::directory_iterator(fs::path(src) / "examples")) {
    const std::string name = entry.path().filename().string();
    // Not examples: the folder's .gitignore, and the console's password that scripts/run
    // generates there.
    if (name.starts_with('.') || name.ends_with(".password")) continue;
    EXPECT_TRUE(rows.contains(name)) << entry.path() << " has no row in examples_test.cpp";
  }
}

}  // namespace
}  // namespace pexhost::testing
