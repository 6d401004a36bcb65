// pexhost as a process under attacks on its memory, a fresh process per attack: it lives, its
// console answers an admin's probe throughout, its resident set grows little and gives the
// growth back once the attacker left, and SIGTERM ends it cleanly.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <mutex>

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
  // MiB the attack's shape makes the process grow past the budget's, and keep, beside what
  // its buffers hold: see the row.
  std::int64_t more = 0;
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

// What the console's status says the peer memory budget holds.
std::int64_t BudgetHeld(const Target& t) {
  const std::string status =
      Curl(ostrel::Sprintf("-u admin:pw-budget 'http://127.0.0.1:%d/plug/status'", t.port)).body;
  const std::size_t at = status.find("\"budget-held-n\":");
  return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 16);
}

// Upload forms stalled after a value of `bytes`, one from each of `n` light addresses
// (127.0.1.x), until they hold the budget: the most of them it takes.
struct LightForms {
  LightForms(const Target& t, int n, std::int64_t bytes) {
    const std::string part = "--XB\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n";
    const std::string head =
        PostHead("/up", ostrel::Sprintf("Content-Type: multipart/form-data; boundary=XB\r\n"
                                        "Content-Length: %d\r\n",
                                        static_cast<std::int64_t>(part.size()) + bytes + 1000));
    for (int i = 0; i < n; ++i)
      addresses.push_back("127.0.1." + std::to_string(i));
    for (const std::string& from : addresses)
      pushers.push_back(std::make_unique<attack::Pusher>(
          t.port, head + part, std::string(64 << 10, 'f'), bytes, from.c_str()));
    summary = PushAll(pushers);
    EXPECT_TRUE(testutil::Eventually([&] { return BudgetHeld(t) > 24 * kMiB; }, 60s))
        << "the forms never held the budget: " << BudgetHeld(t);
  }
  std::vector<std::string> addresses;  // before the pushers, which point into it
  std::vector<std::unique_ptr<attack::Pusher>> pushers;
  std::string summary;
};

// WebSocket messages held before their last byte, one from each of `n` light addresses
// (127.0.1.x), until they hold the budget: the most of them it takes.
struct LightMessages {
  LightMessages(const Target& t, int n, std::size_t bytes) {
    for (int i = 0; i < n; ++i)
      addresses.push_back("127.0.1." + std::to_string(i));
    for (const std::string& from : addresses)
      peers.push_back(std::make_unique<attack::WsPeer>(t.port, "/ws", from.c_str()));
    const std::string message(bytes, 'm');
    std::vector<std::thread> senders;
    for (const auto& peer : peers) {
      senders.emplace_back([&, p = peer.get()] {
        if (p->Upgraded() && p->Send(message, true)) ++held;
      });
    }
    for (auto& s : senders)
      s.join();
    EXPECT_TRUE(testutil::Eventually([&] { return BudgetHeld(t) > 24 * kMiB; }, 60s))
        << "the messages never held the budget: " << BudgetHeld(t);
  }
  std::vector<std::string> addresses;  // before the peers, which point into it
  std::vector<std::unique_ptr<attack::WsPeer>> peers;
  std::atomic<int> held{0};
};

// The admin's declaration of `size` bytes through "/sys/cmd" as a request with its credentials.
std::string CmdRequest(std::string_view id, std::size_t size, std::string* body) {
  *body = ostrel::Sprintf(R"([{"id":"%s","type":"plg.hello","conf":{"note":"%s"}}])", id,
                          std::string(size, 'n'));
  return PostHead(
      "/sys/cmd",
      ostrel::Sprintf("Authorization: Basic %s\r\nContent-Type: application/json\r\n"
                      "Content-Length: %d\r\nConnection: close\r\n",
                      attack::Base64("admin:pw-budget"), static_cast<std::int64_t>(body->size())));
}

// The admin's declaration, answered `reply`, was answered, never closed unanswered; and stored:
// what carries the console's credentials is not held from the budget.
void ExpectDeclared(const Target& t, std::string_view id, const std::string& reply) {
  const int status = attack::StatusOf(reply);
  ASSERT_NE(status, 0) << id << ": the admin's declaration was closed unanswered";
  EXPECT_EQ(status, 200) << id << ": " << reply.substr(0, 300);
  if (status != 200) return;
  EXPECT_NE(reply.find("\"code\":0"), std::string::npos) << reply.substr(0, 300);
  EXPECT_NE(
      Curl(ostrel::Sprintf("-u admin:pw-budget 'http://127.0.0.1:%d/plug/%s/'", t.port, id)).status,
      404)
      << id << " answered as done, and not declared";
}

// 64 light addresses fill the budget with stalled 480 KiB messages while the admin's 6 MiB
// declaration is on its way (half of it sent, then the rest at 2.5 MiB/s), and the admin sends
// another after them. What carries the console's credentials is not held from the budget: both
// are declared (before, the first, the largest buffer, was cut for the light ones and closed
// unanswered, and the second refused 503).
std::string AdminDeclarationsAmongStalledMessages(const Target& t) {
  constexpr std::size_t kSize = 6 << 20;
  std::string body;
  const std::string head = CmdRequest("declared1", kSize, &body);
  const int fd = attack::Dial(t.port);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(attack::SendAll(fd, head + body.substr(0, body.size() / 2)));
  const LightMessages light(t, 64, 480 << 10);
  std::string reply = attack::SendSteadilyReadingAnswer(
      fd, std::string_view(body).substr(body.size() / 2), 256 << 10, 100ms, 120s);
  reply += attack::ReadUntil(fd, 30s);
  ::close(fd);
  ExpectDeclared(t, "declared1", reply);
  const std::string after = CmdRequest("declared2", kSize, &body);
  const int again = attack::Dial(t.port);
  EXPECT_GE(again, 0);
  reply = attack::SendSteadilyReadingAnswer(again, after + body, 1 << 20, 0ms, 120s);
  reply += attack::ReadUntil(again, 30s);
  ::close(again);
  ExpectDeclared(t, "declared2", reply);
  return ostrel::Sprintf("%d of 64 light messages held, the budget held %d MiB", light.held.load(),
                         BudgetHeld(t) / kMiB);
}

// A client's 1,000 KiB message on a topic service (which takes up to 1 MiB), sent at 160 KiB/s,
// while 70 light addresses come one after another, each with a 480 KiB message held before its
// last byte, until the budget is full. A buffer whose bytes keep coming is never cut for them:
// the message is echoed, or refused with a close code. Before, the heaviest unfinished buffer,
// it was cut without one for an address holding at most half of it (in 3 of 4 runs: when the
// light buffers had grown to 512 KiB, not past it).
std::string SteadyMessageAmongLighter(const Target& t) {
  attack::WsPeer client(t.port, "/ws", "127.0.0.18");
  EXPECT_TRUE(client.Upgraded());
  std::string message = R"({"__topic":"__ECHO","mark":"steady-1000k","d":")";
  message += std::string((1000 << 10) - message.size() - 2, 's') + "\"}";
  bool sent = false;
  std::thread sender([&] { sent = client.SendSteadily(message, 0, 16 << 10, 100ms); });
  std::vector<std::string> addresses;
  for (int i = 0; i < 70; ++i)
    addresses.push_back("127.0.1." + std::to_string(i));
  std::vector<std::unique_ptr<attack::WsPeer>> lighter;
  std::atomic<int> held{0};
  {
    std::vector<std::thread> senders;
    const std::string light(480 << 10, 'l');
    for (const std::string& from : addresses) {
      // They come while the message does: one every 80 ms, the pace of the load, not a wait.
      std::this_thread::sleep_for(80ms);
      lighter.push_back(std::make_unique<attack::WsPeer>(t.port, "/ws", from.c_str()));
      senders.emplace_back([&, p = lighter.back().get()] {
        if (p->Upgraded() && p->Send(light, true)) ++held;
      });
    }
    for (auto& s : senders)
      s.join();
  }
  const std::int64_t budget = BudgetHeld(t);
  sender.join();
  const attack::WsPeer::Outcome out = client.Await("steady-1000k", 60s);
  EXPECT_TRUE(out.seen || out.close_code != 0)
      << "the steady message was cut without a close code (sent whole: " << sent << ")";
  return ostrel::Sprintf(
      "%d of 70 light messages sent, the budget held %d MiB; the 1,000 KiB "
      "message %s",
      held.load(), budget / kMiB,
      out.seen         ? std::string("echoed")
      : out.close_code ? ostrel::Sprintf("refused (%d)", out.close_code)
                       : std::string("cut"));
}

// A client sends six upload forms of 1.5 to 1.9 MiB at once: 600 KiB of each at once, the rest
// at 120 KiB/s; a file part's first MiB is kept in memory, the rest spilled to a file. While the
// parts are in memory, 64 light addresses fill the budget with forms stalled after a 512 KiB
// value. Each upload is stored, or refused with an answer (503): never closed unanswered
// (before, 6 of 6 were: the heaviest unfinished buffers, cut for lighter addresses).
std::string SteadyUploadsAmongStalledForms(const Target& t) {
  constexpr int kUploads = 6;
  std::vector<int> statuses(kUploads, 0);
  std::vector<std::int64_t> sizes(kUploads, 0);
  std::string summary;
  {
    std::vector<std::thread> uploads;
    for (int i = 0; i < kUploads; ++i) {
      sizes[i] = (3 << 19) + i * (80 << 10);
      uploads.emplace_back([&, i] {
        const std::string form = ostrel::Sprintf(
            "--XB\r\nContent-Disposition: form-data; name=\"upfile\"; "
            "filename=\"steady-%d.bin\"\r\nContent-Type: "
            "application/octet-stream\r\n\r\n%s\r\n--XB--\r\n",
            i, std::string(static_cast<std::size_t>(sizes[i]), 'u'));
        const std::string request =
            PostHead("/up", ostrel::Sprintf("Content-Type: multipart/form-data; boundary=XB\r\n"
                                            "Content-Length: %d\r\nConnection: close\r\n",
                                            static_cast<std::int64_t>(form.size()))) +
            form;
        const int fd = attack::Dial(t.port, 0, "127.0.0.18");
        if (fd < 0) return;
        const std::size_t at_once = 600 << 10;
        if (attack::SendAll(fd, std::string_view(request).substr(0, at_once))) {
          statuses[i] = attack::StatusOf(attack::SendSteadilyReadingAnswer(
              fd, std::string_view(request).substr(at_once), 12 << 10, 100ms, 120s));
        }
        ::close(fd);
      });
    }
    // The uploads hold their parts in memory before the forms come.
    EXPECT_TRUE(testutil::Eventually([&] { return BudgetHeld(t) >= kUploads * (512 << 10); }, 30s));
    const LightForms forms(t, 64, 512 << 10);
    summary = forms.summary;
    for (auto& u : uploads)
      u.join();
  }
  std::map<int, int> answers;
  for (int i = 0; i < kUploads; ++i) {
    ++answers[statuses[i]];
    EXPECT_NE(statuses[i], 0) << "upload " << i << " was closed unanswered";
    if (statuses[i] == 200) {
      std::error_code ec;
      const auto stored =
          std::filesystem::file_size(t.dir / "uploads" / ostrel::Sprintf("steady-%d.bin", i), ec);
      EXPECT_EQ(stored, static_cast<std::uintmax_t>(sizes[i])) << ec.message();
    }
  }
  return summary + "; uploads answered " + Summary(answers);
}

// Tries `once` on a new connection, as a client that was refused sends again, ten times a
// second, until it goes through or a minute has passed; the tries made, or 0 when none went
// through.
int AsAClientRetries(const std::function<bool()>& once) {
  const auto until = attack::Clock::now() + 60s;
  for (int tries = 1; attack::Clock::now() < until; ++tries) {
    if (once()) return tries;
    std::this_thread::sleep_for(100ms);  // the client's pace, not a wait for the host
  }
  return 0;
}

// 8 addresses hold the budget with 4 WebSocket messages of 1,000 KiB each, sent but their last
// KiB, which then comes one byte every 0.9 s on each (34 B/s in all). A trickle is not work:
// once the messages have gone 4 s under 500 B/s, another client's 20 KiB message is echoed,
// and, the attackers having taken the room back with a message more, its 8 KiB head answered;
// each sent again on a new connection while refused, as a client does (before, every message
// over 4 KiB was closed 1009 and every head over 4 KiB answered 503 for as long as the trickle
// lasted, 158 s and more).
std::string TrickledMessages(const Target& t) {
  std::vector<std::string> addresses;
  for (int i = 0; i < 8; ++i)
    addresses.push_back("127.0.1." + std::to_string(i));
  const std::string message(1000 << 10, 't');
  std::mutex mu;
  std::vector<std::unique_ptr<attack::WsPeer>> peers;
  std::atomic<int> held{0};
  {
    std::vector<std::thread> senders;
    for (int i = 0; i < 32; ++i) {
      auto peer = std::make_unique<attack::WsPeer>(t.port, "/ws", addresses[i % 8].c_str());
      senders.emplace_back([&, p = peer.get()] {
        if (p->Upgraded() && p->SendHolding(message, 1024)) ++held;
      });
      peers.push_back(std::move(peer));
    }
    for (auto& s : senders)
      s.join();
  }
  const auto full = [&] { return BudgetHeld(t) >= 32 * kMiB; };
  EXPECT_TRUE(testutil::Eventually(full, 60s))
      << "the messages never held the budget: " << BudgetHeld(t);
  std::atomic<int> trickling{0};
  attack::Every trickle(900ms, [&] {
    std::lock_guard lock(mu);
    int sent = 0;
    for (const auto& p : peers)
      sent += p->SendHeldByte();
    trickling = sent;
  });
  const auto start = attack::Clock::now();
  const int messages = AsAClientRetries([&] {
    attack::WsPeer light(t.port, "/ws", "127.0.0.18");
    return light.Upgraded() &&
           light.Send(R"({"__topic":"__ECHO","mark":"trickle-20k","d":")" +
                      std::string(20 << 10, 'l') + "\"}") &&
           light.Await("trickle-20k", 10s).seen;
  });
  EXPECT_GT(messages, 0) << "a 20 KiB message was refused while the budget's holders trickled";
  const auto echoed = attack::Clock::now() - start;
  // What the message's take freed is taken again by a message more, trickled as the others.
  {
    std::lock_guard lock(mu);
    peers.push_back(std::make_unique<attack::WsPeer>(t.port, "/ws", addresses[0].c_str()));
    if (peers.back()->Upgraded() && peers.back()->SendHolding(message, 1024)) ++held;
  }
  EXPECT_TRUE(testutil::Eventually(full, 60s)) << "the room freed was not taken again";
  int status = 0;
  const int heads = AsAClientRetries([&] {
    const int fd = attack::Dial(t.port, 0, "127.0.0.18");
    if (fd < 0) return false;
    if (attack::SendAll(fd, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " +
                                std::string(8 << 10, 'p') + "\r\nConnection: close\r\n\r\n")) {
      status = attack::StatusOf(attack::ReadUntil(
          fd, 10s, [](std::string_view g) { return g.find("\r\n") != std::string_view::npos; }));
    }
    ::close(fd);
    return status != 0 && status != 503;
  });
  EXPECT_GT(heads, 0) << "an 8 KiB head was answered " << status
                      << " while the budget's holders trickled";
  EXPECT_GT(trickling.load(), 0) << "the trickle had stopped: nothing to tell apart";
  return ostrel::Sprintf(
      "%d of 33 messages held, %d trickling; a 20 KiB message echoed after %d ms (%d tries), "
      "an 8 KiB head answered %d (%d tries)",
      held.load(), trickling.load(),
      static_cast<std::int64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(echoed).count()),
      messages, status, heads);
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
    // The admin's two 6 MiB declarations are not held from the budget, which the light
    // messages fill: the host holds them besides (it grew by 64.06 MiB once against 64).
    {"AdminDeclarationsAmongStalledMessages", AdminDeclarationsAmongStalledMessages, 12},
    {"SteadyMessageAmongLighter", SteadyMessageAmongLighter},
    // 70 forms read at once by as many handler threads, each allocating in a malloc arena of
    // its own that keeps what it freed: the plain build grew by 68-72 MiB (48 MiB with one
    // arena), AddressSanitizer's by 107-112.
    {"SteadyUploadsAmongStalledForms", SteadyUploadsAmongStalledForms, 32},
    {"TrickledMessages", TrickledMessages},
};

class BudgetTest : public PexhostTest, public ::testing::WithParamInterface<Attack> {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-budget"})");
    WriteFile("warmup.txt", "a first upload");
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
  ASSERT_EQ(Curl("-F upfile=@" + Path("warmup.txt") + " " + Url("/up")).status, 200);
  ASSERT_EQ(Curl("-H 'Authorization: Bearer tok-budget' " + Url("/pool/ping")).status, 200);

  const Sanitizer sanitizer = SanitizerOf(bin_);
  RssBudget budget = RssBudgetOf(kPlainBudget, sanitizer);
  budget.growth += GetParam().more;
  budget.kept += GetParam().more;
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
    EXPECT_EQ(probe.Failed(), 0) << probe.Failures();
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
