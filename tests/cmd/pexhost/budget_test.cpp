// pexhost as a process under attacks on its memory, a fresh process per attack: it lives, its
// console answers an admin's probe throughout, its resident set grows little and gives the
// growth back once the attacker left, and SIGTERM ends it cleanly.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "ostrel/format.h"

#include "attackers.h"
#include "budget_attackers.h"
#include "program_fixture.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMiB = 1 << 20;

// MiB the resident set of a plain build may grow during an attack, and may keep 10 s after it.
// Held room the host allows itself (30 half-sent 1 MiB messages, a few bodies being read) stays
// within the growth. What stays is the allocator's: a second attack of the same kind reuses it
// (it adds about a tenth). The sanitizers add to both (the topic rows leave 40-55 MiB under
// AddressSanitizer, the nested messages to three services kept 109 MiB under ThreadSanitizer).
constexpr RssBudget kPlainBudget{64, 32};

// Where the attacker aims: the console's port and the test's folder.
struct Target {
  int port;
  std::filesystem::path dir;
};

// An attack runs its attackers, checks they were at work, and returns (the attackers gone)
// what to print about it.
struct Attack {
  const char* name;
  std::string (*run)(const Target&);
};

std::string Summary(const std::map<int, int>& statuses) {
  std::string out;
  for (const auto& [status, n] : statuses)
    out += ostrel::Sprintf("%s%d x%d", out.empty() ? "" : ", ", status, n);
  return out;
}

// Pushers until every one is through; what they sent and how many the server refused.
std::string PushAll(std::vector<std::unique_ptr<attack::Pusher>>& pushers) {
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        for (const auto& p : pushers)
          if (!p->Done()) return false;
        return true;
      },
      120s));
  std::int64_t sent = 0;
  int refused = 0;
  for (const auto& p : pushers) {
    sent += p->Sent();
    refused += p->Refused();
  }
  return ostrel::Sprintf("%d MiB sent, %d of %d refused", sent / kMiB, refused,
                         static_cast<int>(pushers.size()));
}

std::string PostHead(std::string_view path, std::string_view fields) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(fields) +
         "\r\n";
}

std::string ChunkLineWithoutEnd(const Target& t) {
  const std::string head = PostHead("/nowhere", "Transfer-Encoding: chunked\r\n");
  const std::string x(64 << 10, 'x');
  const std::string zeros(64 << 10, '0');
  std::vector<std::unique_ptr<attack::Pusher>> pushers;
  for (int i = 0; i < 2; ++i) {
    // A chunk extension, a size and a trailer line, none of them ever ended.
    pushers.push_back(std::make_unique<attack::Pusher>(t.port, head + "1;", x, 48 * kMiB));
    pushers.push_back(std::make_unique<attack::Pusher>(t.port, head, zeros, 48 * kMiB));
    pushers.push_back(std::make_unique<attack::Pusher>(t.port, head + "0\r\n", x, 48 * kMiB));
  }
  return PushAll(pushers);
}

std::string UploadsHeldBeforeTheirLastBoundary(const Target& t) {
  constexpr std::int64_t kFile = 40 * kMiB;
  const std::string part =
      "--XB\r\nContent-Disposition: form-data; name=\"upfile\"; filename=\"held.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  const std::string end = "\r\n--XB--\r\n";
  const std::string head =
      PostHead("/up", ostrel::Sprintf("Content-Type: multipart/form-data; boundary=XB\r\n"
                                      "Content-Length: %d\r\n",
                                      static_cast<std::int64_t>(part.size() + end.size()) + kFile));
  std::vector<std::unique_ptr<attack::Pusher>> pushers;
  for (int i = 0; i < 6; ++i)
    pushers.push_back(
        std::make_unique<attack::Pusher>(t.port, head + part, std::string(256 << 10, 'u'), kFile));
  std::string out = PushAll(pushers);
  for (const auto& p : pushers)
    EXPECT_EQ(p->Sent(), kFile) << "an upload within its bounds was refused";
  return out;
}

std::string HugeHeadsToDistinctPaths(const Target& t) {
  // 32 fields of 32,000 bytes: a head of 1 MiB, within every bound of the server.
  std::string pad;
  for (int i = 0; i < 32; ++i)
    pad += ostrel::Sprintf("X-Pad-%d: %s\r\n", i, std::string(32000, 'a'));
  std::vector<std::string> heads;
  for (int i = 0; i < 400; ++i)
    heads.push_back(
        ostrel::Sprintf("GET /h5/%d HTTP/1.1\r\nHost: 127.0.0.1\r\n%s"
                        "Connection: close\r\n\r\n",
                        i, pad));
  const auto statuses = attack::Requests(t.port, 4, 1, heads, "");
  EXPECT_EQ(statuses, (std::map<int, int>{{401, 400}}));
  return Summary(statuses);
}

constexpr const char* kWsPaths[] = {"/ws", "/ws23", "/wss"};

std::string NestedArraysToTopicServices(const Target& t) {
  std::string out;
  for (const char* path : kWsPaths) {
    // Past the reader's depth: refused as it is read (a service may close the connection).
    attack::WsPeer deeper(t.port, path);
    EXPECT_TRUE(deeper.Upgraded()) << path;
    EXPECT_TRUE(deeper.Send(attack::NestedDoc("__ECHO", 500, 256 << 10)));
    (void)deeper.Send(R"({"__topic":"__ECHO","ok":1})");
    (void)deeper.AwaitText("\"ok\"", 1, 60s);
    // Just within it: echoed and published to nobody, a reply of the nested text at most.
    attack::WsPeer peer(t.port, path);
    EXPECT_TRUE(peer.Upgraded()) << path;
    for (const char* topic : {"__ECHO", "nobody"})
      EXPECT_TRUE(peer.Send(attack::NestedDoc(topic, 120, 1000 << 10))) << path;
    EXPECT_TRUE(peer.Send(R"({"__topic":"__ECHO","ok":1})"));
    EXPECT_TRUE(peer.AwaitText("\"ok\"", 1, 120s)) << path << " did not echo after the attack";
    out +=
        ostrel::Sprintf("%s%s: %d KiB back", out.empty() ? "" : ", ", path, peer.Received() >> 10);
  }
  return out;
}

std::string TopicsWithoutEnd(const Target& t) {
  std::string out;
  for (const char* path : kWsPaths) {
    attack::WsPeer peer(t.port, path);
    EXPECT_TRUE(peer.Upgraded()) << path;
    // 200,000 topics in 8 subscriptions, each answered before the next.
    for (int m = 0; m < 8; ++m) {
      std::string channels;
      for (int i = m * 25000; i < (m + 1) * 25000; ++i)
        channels += ostrel::Sprintf("%sx%d", channels.empty() ? "" : ",", i);
      EXPECT_TRUE(
          peer.Send(R"({"__topic":"/cmd","cmd":"subscribe","channels":")" + channels + "\"}"));
      EXPECT_TRUE(peer.AwaitText("\"code\"", m + 1, 60s)) << path << ": subscription " << m;
    }
    out +=
        ostrel::Sprintf("%s%s: %d KiB back", out.empty() ? "" : ", ", path, peer.Received() >> 10);
  }
  return out;
}

std::string HalfSentWebSocketMessages(const Target& t) {
  // Just within a topic service's message bound; ten clients on each service.
  const std::string message(1000 << 10, 'h');
  std::vector<std::unique_ptr<attack::WsPeer>> peers;
  int held = 0;
  for (int i = 0; i < 30; ++i) {
    peers.push_back(std::make_unique<attack::WsPeer>(t.port, kWsPaths[i % 3]));
    EXPECT_TRUE(peers.back()->Upgraded());
    held += peers.back()->Send(message, true);
  }
  // Each client's last message is read whole but the last byte.
  std::this_thread::sleep_for(3s);  // holding is the attack: nothing to wait for
  return ostrel::Sprintf("%d of 30 clients hold their message", held);
}

std::string PoolApiBodiesWithoutToken(const Target& t) {
  std::string body = "[0";
  while (body.size() < (30 << 20))
    body += ",0";
  body += "]";
  const std::string head =
      PostHead("/pool/get", ostrel::Sprintf("Content-Type: application/json\r\n"
                                            "Content-Length: %d\r\n",
                                            static_cast<std::int64_t>(body.size())));
  const auto statuses = attack::Requests(t.port, 4, 3, {head}, body);
  // Refused, answered or cut short: never taken.
  for (const auto& [status, n] : statuses)
    EXPECT_TRUE(status == 401 || status == 0) << n << " answered " << status;
  return Summary(statuses);
}

// Stalled anonymous upload forms from two addresses, each holding its share of the budget in
// memory (`forms` forms, each stalled after `part` and `bytes` of its content). Under them the
// admin's 20 KiB declaration through "/sys/cmd" and a third address's 20 KiB WebSocket message
// go through, the first of them (`admin_first`) with the budget full: the forms' buffers yield
// as any body's.
std::string FormsHeldFromTwo(const Target& t, const std::string& part, std::int64_t bytes,
                             int forms, bool admin_first) {
  const std::string head =
      PostHead("/up", ostrel::Sprintf("Content-Type: multipart/form-data; boundary=XB\r\n"
                                      "Content-Length: %d\r\n",
                                      static_cast<std::int64_t>(part.size()) + bytes + 1000));
  std::vector<std::unique_ptr<attack::Pusher>> pushers;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    for (int i = 0; i < forms; ++i)
      pushers.push_back(std::make_unique<attack::Pusher>(t.port, head + part,
                                                         std::string(64 << 10, 'f'), bytes, from));
  }
  std::string out = PushAll(pushers);
  // Sent is not yet read: the forms hold the budget once the console's status says so.
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        const std::string status =
            Curl(ostrel::Sprintf("-u admin:pw-budget 'http://127.0.0.1:%d/plug/status'", t.port))
                .body;
        const std::size_t at = status.find("\"budget-held-n\":");
        return at != std::string::npos &&
               std::atoll(status.c_str() + at + 16) > 2 * (bytes * forms - kMiB);
      },
      60s))
      << "the forms never held the budget";
  auto declare = [&] {
    const std::string file = (t.dir / "declare.json").string();
    std::ofstream(file) << R"([{"id":"declared","type":"plg.hello","conf":{"note":")"
                        << std::string(20 << 10, 'n') << R"("}}])";
    const Reply reply = Curl(
        ostrel::Sprintf("-u admin:pw-budget -H 'Content-Type: application/json' --data-binary @%s "
                        "'http://127.0.0.1:%d/sys/cmd'",
                        file, t.port));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("\"code\":0"), std::string::npos) << reply.body;
    EXPECT_NE(
        Curl(ostrel::Sprintf("-u admin:pw-budget 'http://127.0.0.1:%d/plug/declared/'", t.port))
            .status,
        404)
        << "nothing declared";
  };
  // A form yields once its body stopped coming for a while: a message refused before (1009)
  // is sent again on a new connection, as a client would.
  auto message = [&] {
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          attack::WsPeer light(t.port, "/ws", "127.0.0.18");
          return light.Upgraded() &&
                 light.Send(R"({"__topic":"__ECHO","mark":"light-20k","d":")" +
                            std::string(20 << 10, 'l') + "\"}") &&
                 light.AwaitText("light-20k", 1, 10s);
        },
        60s))
        << "a light client's 20 KiB message";
  };
  if (admin_first) {
    declare();
    message();
  } else {
    message();
    declare();
  }
  return out;
}

std::string FormValuesFromTwo(const Target& t) {
  return FormsHeldFromTwo(t, "--XB\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n",
                          8 << 20, 2, true);
}

std::string FormFilePartsFromTwo(const Target& t) {
  return FormsHeldFromTwo(t,
                          "--XB\r\nContent-Disposition: form-data; name=\"upfile\"; "
                          "filename=\"held.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n",
                          1 << 20, 16, false);
}

void PrintTo(const Attack& attack, std::ostream* os) {
  *os << attack.name;
}

const Attack kAttacks[] = {
    {"ChunkLineWithoutEnd", ChunkLineWithoutEnd},
    {"UploadsHeldBeforeTheirLastBoundary", UploadsHeldBeforeTheirLastBoundary},
    {"HugeHeadsToDistinctPaths", HugeHeadsToDistinctPaths},
    {"NestedArraysToTopicServices", NestedArraysToTopicServices},
    {"TopicsWithoutEnd", TopicsWithoutEnd},
    {"HalfSentWebSocketMessages", HalfSentWebSocketMessages},
    {"PoolApiBodiesWithoutToken", PoolApiBodiesWithoutToken},
    {"FormValuesFromTwo", FormValuesFromTwo},
    {"FormFilePartsFromTwo", FormFilePartsFromTwo},
};

class BudgetTest : public PexhostTest, public ::testing::WithParamInterface<Attack> {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-budget"})");
    std::filesystem::create_directories(Dir() / "uploads");
    WriteFile("appconf.json", R"([
      {"id":"up","type":"net.http.fileupload","conf":{"pattern":"/up","root":"uploads",
        "allow-anonymous":1}},
      {"id":"pool","type":"utils.objstorage","conf":{"api-prefix":"/pool/",
        "api-token":"tok-budget","trace-debug":1}},
      {"id":"ws","type":"net.ws.service","conf":{"serviceurl":"/ws"}},
      {"id":"ws23","type":"net.ws.serv.v2023","conf":{"serviceurl":"/ws23"}},
      {"id":"wss","type":"net.ws.serv","conf":{"wsurl":"/wss"}}])");
  }
};

TEST_P(BudgetTest, TheHostKeepsItsBudget) {
  {
    const ScopedEnv quarantine = SmallQuarantine();
    Start({"-configfile", "appconf.json"});
  }
  // Every declaration serves its paths: none falls to the console's root (401) any more, and
  // the pool's refusal asks for its own token.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        for (const char* path : {"/up", "/ws", "/ws23", "/wss"}) {
          const int status = Curl(Url(path)).status;
          if (status == 0 || status == 401) return false;
        }
        return Curl(Url("/pool/ping")).head.find("Bearer") != std::string::npos;
      },
      60s))
      << proc_->Output();

  // Each kind of peer once, so the rest includes the code and threads a first one brings.
  for (const char* path : kWsPaths) {
    attack::WsPeer peer(port_, path);
    ASSERT_TRUE(peer.Upgraded()) << path;
    ASSERT_TRUE(peer.Send(R"({"__topic":"__ECHO","ok":1})"));
    ASSERT_TRUE(peer.AwaitText("\"ok\"", 1, 60s)) << path;
  }
  ASSERT_EQ(Curl("-F upfile=@" + Path("appvars.json") + " " + Url("/up")).status, 200);
  ASSERT_EQ(Curl("-H 'Authorization: Bearer tok-budget' " + Url("/pool/ping")).status, 200);

  const Sanitizer sanitizer = SanitizerOf(bin_);
  const RssBudget budget = RssBudgetOf(kPlainBudget, sanitizer);
  const auto probe_bound =
      attack::ProbeBound(attack::QuietProbeMax(port_, "/plug/status", "admin:pw-budget"),
                         sanitizer == Sanitizer::kNone ? 1s : 5s);
  const std::int64_t rest = attack::RssBytes(proc_->Pid());
  std::string outcome;
  std::int64_t highest = 0;
  bool killed = false;
  {
    // A fault may grow the process by gigabytes; it ends long before it takes the machine.
    attack::RssWatch rss(proc_->Pid(), rest + 4 * budget.growth * kMiB);
    attack::ConsoleProbe probe(port_, "/plug/status", "admin:pw-budget", 250ms);
    outcome = GetParam().run(Target{port_, Dir()});
    probe.Stop();
    rss.Stop();
    highest = rss.Max();
    killed = rss.Killed();
    std::cout << GetParam().name << ": " << outcome << "; RSS at rest " << rest / kMiB
              << " MiB, grew by " << (highest - rest) / kMiB << " MiB; console " << probe.Probes()
              << " probes, slowest " << probe.Max().count() << " ms (bound " << probe_bound.count()
              << " ms)\n";
    ASSERT_FALSE(killed) << "killed: its resident set passed 4 times its budget";
    EXPECT_EQ(probe.Failed(), 0);
    EXPECT_LE(probe.Max(), probe_bound);
  }
  EXPECT_LE(highest - rest, budget.growth * kMiB);
  // The attacker has left: what it made the host take is given back.
  const std::int64_t kept = attack::SettledGrowth(proc_->Pid(), rest, budget.kept * kMiB, 10s);
  std::cout << GetParam().name << ": 10 s after the attack, RSS " << kept / kMiB
            << " MiB over its rest\n";
  EXPECT_LE(kept, budget.kept * kMiB);
  EXPECT_GT(kept, -rest) << "the process is gone";
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

INSTANTIATE_TEST_SUITE_P(Attacks, BudgetTest, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pexhost::testing
