// pexhost as a process while one address, or many, try to take a shared resource whole
// (descriptors, handler threads, the peer memory budget) or send what the host would hold
// whole (an MQTT message, a Redis reply, a listing), and while a NAT of many rovers is served.
// A fresh process per row, under a descriptor limit; the attackers on 127.0.0.2 (to 127.0.0.17
// for many), the admin and the rovers on 127.0.0.1, a lighter client on 127.0.0.18, a NAT on
// 127.0.0.19, crowds of light addresses on 127.0.1.x and 127.0.2.x (over IPv6 a /64 each, in a
// network namespace of the row's own).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>
#include <iostream>
#include <list>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>

#include "ostrel/format.h"

#include "attackers.h"
#include "budget_attackers.h"
#include "fair_share_attackers.h"
#include "program_fixture.h"
#include "relay_fixture.h"
#include "testutil/private_net.h"

namespace pexhost::testing::fair_share {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMiB = 1 << 20;
// What a plain build may grow by under an attack, and keep 10 s after it.
constexpr RssBudget kPlainBudget{96, 32};
constexpr int kRoversBefore = 3;
// Console probes each row sees answered under attack, at least.
constexpr int kProbesUnderAttack = 8;
constexpr const char* kAdminLogin = "admin:pw-share";
// Past the descriptor limit of 1024 that most rows run under.
constexpr int kFlood = 1100;
// Attacks from many addresses come from this many, 127.0.0.2 on.
constexpr int kMany = 16;
// A client that holds nothing: its small request and 20 KiB message go through every attack.
constexpr const char* kLighter = "127.0.0.18";

std::string AttackerAt(int i) {
  return "127.0.0." + std::to_string(2 + i % kMany);
}

// Where the rows aim: the console's port, the relay's rover port and the test's folder; and
// the process, with the resident set past which its attack has shown enough.
struct Site {
  int console;
  int rovers;
  std::filesystem::path dir;
  pid_t pid = -1;
  std::int64_t rss_bound = 0;
  // The highest resident set Overgrown saw, which a sampler may miss.
  mutable std::int64_t highest = 0;

  // Whether the process grew past its bound, or is gone: waiting longer shows nothing more.
  bool Overgrown() const {
    const std::int64_t rss = attack::RssBytes(pid);
    highest = std::max(highest, rss);
    return rss == 0 || (rss_bound > 0 && rss > rss_bound);
  }

  // Sends the relay's next frame to every rover; false once the source is gone. What it sent.
  std::function<bool()> feed = nullptr;
  const std::string* sent = nullptr;

  std::string Url(std::string_view path) const {
    return ostrel::Sprintf("'http://127.0.0.1:%d%s'", console, path);
  }
  // Whether a path is served by what declared it: a plain GET no longer falls to the
  // console's root (401).
  bool Serves(std::string_view path) const {
    const int status = Curl(Url(path)).status;
    return status != 0 && status != 401;
  }
};

// The count after `key` in what the admin gets at `path`: a listener's refusals or yields on
// its status; -1 when the key is not there.
std::int64_t CountOn(const Site& site, std::string_view path, std::string_view key) {
  const Reply r = Curl("-u " + std::string(kAdminLogin) + " " + site.Url(path));
  const std::size_t at = r.body.find(key);
  return at == std::string::npos ? -1 : std::atoll(r.body.c_str() + at + key.size());
}

// Where each listener shows its counts: the console, the relay's rover port (its status text
// once it refused or cut one) and the "net.tcpsvr" plug-in.
constexpr const char* kConsoleStatus = "/plug/status";
constexpr const char* kRelayStatus = "/plug/relay/status?type=99";
constexpr const char* kTcpServerStatus = "/plug/tcpsvr/status?type=99&json=1";

// One attack. The test declares the relay and what the row adds, starts the process, starts
// the attack, checks the relay and the console while it is at work, ends it and checks that the
// host gave back what it took.
class Row {
 public:
  virtual ~Row() = default;
  // The process's descriptor limit.
  virtual int MaxFiles() const { return 1024; }
  // Peers the host serves while the attack lasts, as it should.
  virtual int Served() const { return 0; }
  // Peers connected while the attack lasted, the attack's own among them (after End).
  virtual int Connected() const { return Served(); }
  // Whether a rover of the admin's address that comes during the attack is served: not when
  // every address is within its floor and the descriptors are gone.
  virtual bool NewRoverServed() const { return true; }
  // Where that rover dials from: empty, the admin's address.
  virtual std::string NewRoverFrom() const { return {}; }
  // Console probes the row sees answered under attack, at least.
  virtual int Probes() const { return kProbesUnderAttack; }
  // The shared server the row needs that is missing, by its variable; empty when none is.
  virtual std::string Missing() const { return {}; }
  // Declarations beside the relay's, each after a comma; files the row serves are made here.
  virtual std::string Declarations(const Site&) { return {}; }
  // Whether what the row declared is in place (waited for with a deadline).
  virtual bool Ready(const Site&) { return true; }
  // Starts the attack and returns once it is at work; it goes on until End.
  virtual void Begin(const Site&) = 0;
  // Whether the row runs in a network namespace of its own: it needs addresses the machine
  // lacks (IPv6 addresses of many /64s).
  virtual bool OwnNetwork() const { return false; }
  // What the admin does while the attack is at work, beside the probes and the rovers.
  virtual void During(const Site&) {}
  // Ends the attack, its attackers gone; what to print about it.
  virtual std::string End() = 0;
  // What still works after the attack: the feature the attacker used is refused narrowly.
  virtual void After(const Site&) {}
};

std::string Declaration(std::string_view id, std::string_view type, std::string_view conf) {
  return ostrel::Sprintf(R"(,{"id":"%s","type":"%s","conf":%s})", id, type, conf);
}

std::string FileServer() {
  return Declaration("fs", "net.http.filesvr", R"({"pattern":"/files/","path":"pub"})");
}

std::string TopicService() {
  return Declaration("ws", "net.ws.service", R"({"serviceurl":"/ws"})");
}

std::string Upload() {
  return Declaration("up", "net.http.fileupload",
                     R"({"pattern":"/up","root":"pub","allow-anonymous":1})");
}

// A row whose attackers are held requests: how many were open when it ends, and how many of
// them the host had closed (refused or cut), and they go.
class HeldRow : public Row {
 public:
  int Connected() const override { return Served() + open_; }

 protected:
  int EndHeld() {
    open_ = closed_ = 0;
    for (const auto& h : held_) {
      open_ += h->Open();
      closed_ += h->Open() - h->Alive();
    }
    held_.clear();
    return open_;
  }
  std::vector<std::unique_ptr<attack::HeldRequests>> held_;
  int closed_ = 0;

 private:
  int open_ = 0;
};

// kFlood idle connections to one of the listeners.
class IdleConnections : public HeldRow {
 public:
  enum class To { kRoverPort, kTcpServer, kConsole };
  explicit IdleConnections(To to) : to_(to) {}

  std::string Declarations(const Site&) override {
    if (to_ != To::kTcpServer) return {};
    tcp_port_ = FreePort();
    return Declaration("tcpsvr", "net.tcpsvr",
                       ostrel::Sprintf(R"({"addr":"127.0.0.1:%d"})", tcp_port_));
  }
  bool Ready(const Site&) override {
    return tcp_port_ == 0 || testutil::Eventually([&] { return testutil::PortOpen(tcp_port_); });
  }
  void Begin(const Site& site) override {
    const int port = to_ == To::kRoverPort ? site.rovers
                     : to_ == To::kConsole ? site.console
                                           : tcp_port_;
    held_.push_back(
        std::make_unique<attack::HeldRequests>(port, kFlood, "", "", 0ms, attack::kAttacker));
  }
  std::string End() override { return ostrel::Sprintf("%d idle connections made", EndHeld()); }
  // One address past the pressure threshold is refused, and its listener says so; on the
  // console's listener its oldest idle connections yield to its new ones instead (a TLS proxy
  // may carry the admin's).
  void After(const Site& site) override {
    const auto [path, key] = to_ == To::kConsole ? std::pair{kConsoleStatus, "\"conn-yielded-n\":"}
                             : to_ == To::kRoverPort
                                 ? std::pair{kRelayStatus, "refused:"}
                                 : std::pair{kTcpServerStatus, "\"conn-refused-n\":"};
    EXPECT_GT(CountOn(site, path, key), 0) << path;
  }

 private:
  To to_;
  int tcp_port_ = 0;
};

// Connections that send nothing (or an unfinished upgrade head) from kMany addresses, each
// within its share, together past the descriptor limit.
class IdleFromMany : public HeldRow {
 public:
  enum class To { kRoverPort, kConsole };
  explicit IdleFromMany(To to) : to_(to) {}
  void Begin(const Site& site) override {
    const int port = to_ == To::kRoverPort ? site.rovers : site.console;
    const std::string head =
        to_ == To::kConsole ? "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n" : "";
    for (int i = 0; i < kMany; ++i) {
      held_.push_back(std::make_unique<attack::HeldRequests>(port, kFlood / kMany + 1, head, "",
                                                             0ms, AttackerAt(i)));
    }
  }
  std::string End() override {
    return ostrel::Sprintf("%d connections from %d addresses", EndHeld(), kMany);
  }
  // On the console's listener the heavier addresses' stalled connections yielded to lighter
  // ones; on the rover port every address held streams within its floor, so newcomers were
  // refused instead. The listener says so.
  void After(const Site& site) override {
    const auto [path, key] = to_ == To::kConsole ? std::pair{kConsoleStatus, "\"conn-yielded-n\":"}
                                                 : std::pair{kRelayStatus, "refused:"};
    EXPECT_GT(CountOn(site, path, key), 0) << path;
  }

 private:
  To to_;
};

// 136 slow readers of a large public file, or slow anonymous upload bodies, from each of kMany
// addresses: more than the handler pool in all; another client's small file is served beside.
class SlowFromMany : public HeldRow {
 public:
  enum class What { kReaders, kUploadBodies };
  explicit SlowFromMany(What what) : what_(what) {}
  int MaxFiles() const override { return 4096; }
  std::string Declarations(const Site& site) override {
    std::filesystem::create_directories(site.dir / "pub");
    std::ofstream(site.dir / "pub" / "big.bin") << std::string(16 << 20, 'b');
    std::ofstream(site.dir / "pub" / "six.bin") << "sixsix";
    return FileServer() + Upload();
  }
  bool Ready(const Site& site) override {
    return testutil::Eventually([&] { return site.Serves("/files/six.bin"); });
  }
  void Begin(const Site& site) override {
    for (int i = 0; i < kMany; ++i) {
      held_.push_back(what_ == What::kReaders
                          ? std::make_unique<attack::HeldRequests>(
                                site.console, 136, attack::DownloadHead("/files/big.bin"), "", 0ms,
                                AttackerAt(i))
                          : std::make_unique<attack::HeldRequests>(
                                site.console, 136, attack::SlowUploadHead("/up"),
                                attack::SlowUploadBody(), 500ms, AttackerAt(i)));
    }
  }
  void During(const Site& site) override {
    const Reply six = Curl(
        ostrel::Sprintf("--interface %s --max-time 10 %s", kLighter, site.Url("/files/six.bin")));
    EXPECT_EQ(six.status, 200) << "another client's small file from the same file server";
    EXPECT_EQ(six.body, "sixsix");
  }
  std::string End() override {
    requests_ = EndHeld();
    return ostrel::Sprintf("%d slow requests from %d addresses, %d of them seen refused or cut",
                           requests_, kMany, closed_);
  }
  // The heavier addresses gave way: their requests were refused while none of their handlers
  // had stopped moving for a second (a fast binary takes them in that time), and their stalled
  // handlers were cut for lighter ones after it. Every request the host refused or cut was
  // theirs, one to a connection: none of the lighter client's, the admin's or the row's own
  // status requests. Requests against requests: a cut reader's close queues behind the reply
  // bytes it left unread (its window shut), so it may not be seen closed.
  void After(const Site& site) override {
    const std::int64_t gave_way = CountOn(site, kConsoleStatus, "\"req-cut-n\":") +
                                  CountOn(site, kConsoleStatus, "\"req-refused-n\":");
    EXPECT_GT(gave_way, 0);
    EXPECT_LE(gave_way, requests_)
        << "requests counted refused or cut that were not the heavier addresses' own";
  }

 private:
  What what_;
  int requests_ = 0;
};

// 200 anonymous slow upload bodies from the admin's own address (an office NAT): its
// authenticated console requests (the probes) are answered all the same.
class AnonymousBodiesFromTheAdmin : public HeldRow {
 public:
  std::string Declarations(const Site& site) override {
    std::filesystem::create_directories(site.dir / "pub");
    return Upload();
  }
  void Begin(const Site& site) override {
    held_.push_back(
        std::make_unique<attack::HeldRequests>(site.console, 200, attack::SlowUploadHead("/up"),
                                               attack::SlowUploadBody(), 500ms, attack::kAdmin));
  }
  std::string End() override {
    return ostrel::Sprintf("%d anonymous uploads from the admin's address", EndHeld());
  }
};

// 20 upload forms from 4 addresses: a 1 MiB file part, 990 one-byte file parts, then a stall
// before the closing delimiter (each spilled part kept a descriptor of its own once).
class StalledForms : public HeldRow {
 public:
  std::string Declarations(const Site& site) override {
    std::filesystem::create_directories(site.dir / "pub");
    return Upload();
  }
  void Begin(const Site& site) override {
    std::string form =
        "--XB\r\nContent-Disposition: form-data; name=\"big\"; filename=\"big.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        std::string(1 << 20, 'f') + "\r\n";
    for (int i = 0; i < 990; ++i) {
      form += ostrel::Sprintf(
          "--XB\r\nContent-Disposition: form-data; name=\"p%d\"; filename=\"p%d.bin\"\r\n\r\nx\r\n",
          i, i);
    }
    const std::string head =
        "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
        "boundary=XB\r\nContent-Length: " +
        std::to_string(form.size() + 1000) + "\r\n\r\n";
    for (int i = 0; i < 4; ++i) {
      held_.push_back(std::make_unique<attack::HeldRequests>(site.console, 5, head + form, "", 0ms,
                                                             AttackerAt(i)));
    }
  }
  std::string End() override {
    return ostrel::Sprintf("%d stalled forms of 991 file parts", EndHeld());
  }

 private:
};

// Many rovers behind one address (a carrier NAT, a load balancer): all served while the
// descriptors fit them.
class NatRovers : public Row {
 public:
  NatRovers(int rovers, int max_files) : rovers_(rovers), max_files_(max_files) {}
  int MaxFiles() const override { return max_files_; }
  int Served() const override { return rovers_; }
  void Begin(const Site& site) override {
    nat_ = std::make_unique<Rovers>(site.rovers, rovers_, attack::kAttacker);
    EXPECT_TRUE(nat_->AllDialled());
  }
  std::string End() override {
    // The fixture fed the stream while it probed: every rover behind the NAT got some.
    EXPECT_TRUE(testutil::Eventually(
        [&] { return nat_->Served() == static_cast<std::size_t>(rovers_); }, 30s))
        << nat_->Served() << " of " << rovers_ << " rovers behind one address served";
    const std::size_t served = nat_->Served();
    nat_.reset();
    return ostrel::Sprintf("%d of %d rovers behind one address served at a limit of %d",
                           static_cast<int>(served), rovers_, max_files_);
  }

 private:
  int rovers_;
  int max_files_;
  std::unique_ptr<Rovers> nat_;
};

// kFlood downloads of a large public file that read nothing.
class UnreadDownloads : public HeldRow {
 public:
  std::string Declarations(const Site& site) override {
    std::filesystem::create_directories(site.dir / "pub");
    std::ofstream(site.dir / "pub" / "big.bin") << std::string(16 << 20, 'b');
    return FileServer();
  }
  bool Ready(const Site& site) override {
    return testutil::Eventually([&] { return site.Serves("/files/big.bin"); });
  }
  void Begin(const Site& site) override {
    held_.push_back(std::make_unique<attack::HeldRequests>(
        site.console, kFlood, attack::DownloadHead("/files/big.bin"), "", 0ms, attack::kAttacker));
  }
  std::string End() override { return ostrel::Sprintf("%d downloads asked for", EndHeld()); }
};

// Request heads past the kept read buffer, never ended, and WebSocket messages just within
// the topic service's bound, never ended, from each of `addresses`: more than the whole
// budget from each, then (`to_last_bytes`) small messages until no room is left.
class BudgetHolders {
 public:
  BudgetHolders(int port, const std::vector<const char*>& addresses, int heads, int messages,
                bool to_last_bytes) {
    std::string field = "X-Pad: " + std::string(32000, 'a') + "\r\n";
    for (const char* from : addresses) {
      for (int i = 0; i < heads; ++i)
        pushers_.push_back(std::make_unique<attack::Pusher>(
            port, "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n", field, 960 << 10, from));
      for (int i = 0; i < messages; ++i)
        peers_.push_back(std::make_unique<attack::WsPeer>(port, "/ws", from));
    }
    // At once, as a server that stops reading them makes each wait.
    const std::string message(1000 << 10, 'h');
    std::vector<std::thread> senders;
    for (const auto& peer : peers_) {
      senders.emplace_back([&, p = peer.get()] {
        if (p->Upgraded() && p->Send(message, true)) ++held_;
      });
    }
    for (auto& t : senders)
      t.join();
    // More heads until one is refused: the budget, or the attacker's share of it, is taken.
    for (int round = 0; round < 40 && !Refused(); ++round) {
      for (const char* from : addresses)
        pushers_.push_back(std::make_unique<attack::Pusher>(
            port, "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\n", field, 960 << 10, from));
    }
    EXPECT_TRUE(Refused()) << "the budget was never taken";
    // Then small messages until one is refused (closed): what is left of the budget is less
    // than a small body needs.
    bool full = !to_last_bytes;
    for (int round = 0; round < 10 && !full; ++round) {
      for (const char* from : addresses) {
        peers_.push_back(std::make_unique<attack::WsPeer>(port, "/ws", from));
        if (peers_.back()->Upgraded() && peers_.back()->Send(std::string(16 << 10, 'c'), true))
          ++held_;
        full = full || peers_.back()->AwaitText(kCloseFrame, 1, 500ms);
      }
    }
    EXPECT_TRUE(full) << "the budget was never taken to its last bytes";
  }
  // Whether, once every head is sent, the server refused one (waited for a little, as the
  // last ones may still be on their way).
  bool Refused() const {
    const bool done = testutil::Eventually(
        [&] {
          for (const auto& p : pushers_)
            if (!p->Done()) return false;
          return true;
        },
        120s);
    EXPECT_TRUE(done);
    return testutil::Eventually(
        [&] {
          for (const auto& p : pushers_)
            if (p->Refused() || p->Answered()) return true;
          return false;
        },
        2s);
  }
  std::string Summary() const {
    int refused = 0;
    for (const auto& p : pushers_)
      refused += p->Refused() || p->Answered();
    return ostrel::Sprintf("%d of %d unfinished heads refused, %d of %d messages held", refused,
                           static_cast<int>(pushers_.size()), held_.load(),
                           static_cast<int>(peers_.size()));
  }

 private:
  // The first byte of a close frame, which only a refused message gets.
  static constexpr std::string_view kCloseFrame = "\x88";
  std::vector<std::unique_ptr<attack::Pusher>> pushers_;
  std::vector<std::unique_ptr<attack::WsPeer>> peers_;
  std::atomic<int> held_{0};
};

// The admin's declaration of `size` bytes through "/sys/cmd"; its answer, and whether the
// plug-in it declares is there afterwards.
struct CmdOutcome {
  Reply reply;
  bool declared = false;
  bool SaysDone() const {
    return reply.status == 200 && reply.body.find("\"code\":0") != std::string::npos;
  }
};

CmdOutcome DeclareThroughCmd(const Site& site, std::size_t size) {
  const std::string file = (site.dir / "declare.json").string();
  std::ofstream(file) << R"([{"id":"declared","type":"plg.hello","conf":{"note":")"
                      << std::string(size, 'n') << R"("}}])";
  CmdOutcome out;
  out.reply = Curl(ostrel::Sprintf("-u %s -H 'Content-Type: application/json' --data-binary @%s %s",
                                   kAdminLogin, file, site.Url("/sys/cmd")));
  out.declared =
      Curl("-u " + std::string(kAdminLogin) + " " + site.Url("/plug/declared/")).status != 404;
  return out;
}

// Rows that take the peer budget with BudgetHolders beside a topic service.
class HeldBudgetRow : public Row {
 public:
  std::string Declarations(const Site&) override { return TopicService(); }
  bool Ready(const Site& site) override {
    return testutil::Eventually([&] { return site.Serves("/ws"); });
  }
  std::string End() override {
    std::string out = holders_->Summary();
    holders_.reset();
    return out;
  }

 protected:
  std::unique_ptr<BudgetHolders> holders_;
};

// The budget held by the attacker: the admin's declaration and a client's 16 KiB topic message
// still go through.
class BudgetHeld : public HeldBudgetRow {
 public:
  void Begin(const Site& site) override {
    holders_ = std::make_unique<BudgetHolders>(
        site.console, std::vector<const char*>{attack::kAttacker}, 24, 16, true);
  }
  void During(const Site& site) override {
    const CmdOutcome cmd = DeclareThroughCmd(site, 20 << 10);
    EXPECT_TRUE(cmd.SaysDone()) << cmd.reply.status << " " << cmd.reply.body;
    EXPECT_TRUE(cmd.declared) << "answered " << cmd.reply.status << " " << cmd.reply.body;
    attack::WsPeer client(site.console, "/ws");
    ASSERT_TRUE(client.Upgraded());
    EXPECT_TRUE(client.Send(R"({"__topic":"__ECHO","mark":"echo-16k","d":")" +
                            std::string(16 << 10, 'e') + "\"}"));
    EXPECT_TRUE(client.AwaitText("echo-16k", 1, 30s)) << "a 16 KiB message was not echoed";
  }
};

// The budget held by two addresses, half each: a third's 20 KiB message goes through (the
// lighter client of every row).
class BudgetFromTwo : public HeldBudgetRow {
 public:
  void Begin(const Site& site) override {
    holders_ = std::make_unique<BudgetHolders>(
        site.console, std::vector<const char*>{"127.0.0.2", "127.0.0.3"}, 12, 8, true);
  }
};

// The budget taken from many addresses, the admin's own among them: a declaration through
// "/sys/cmd" that cannot be read whole is answered as an error, never as done.
class CmdUnderStarvedBudget : public HeldBudgetRow {
 public:
  void Begin(const Site& site) override {
    holders_ = std::make_unique<BudgetHolders>(
        site.console,
        std::vector<const char*>{attack::kAdmin, "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                 "127.0.0.6", "127.0.0.7", "127.0.0.8"},
        6, 2, false);
  }
  // At once, while the heads refused last still hold their room (they linger before they
  // close), with a body larger than the gaps a refusal leaves.
  void During(const Site& site) override {
    const CmdOutcome cmd = DeclareThroughCmd(site, 256 << 10);
    if (cmd.SaysDone()) {
      EXPECT_TRUE(cmd.declared) << "answered as done, and nothing was declared: " << cmd.reply.body;
    } else {
      std::cout << "/sys/cmd under a starved budget: " << cmd.reply.status << " " << cmd.reply.body
                << "\n";
    }
  }
};

// 3,000 request heads of 60 KiB, within the kept read buffer and never ended, under a limit
// that lets them all in.
class UnfinishedHeads : public HeldRow {
 public:
  int MaxFiles() const override { return 4096; }
  void Begin(const Site& site) override {
    held_.push_back(std::make_unique<attack::HeldRequests>(
        site.console, 3000,
        "GET /held HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(60 << 10, 'a'), "", 0ms,
        attack::kAttacker));
  }
  std::string End() override { return ostrel::Sprintf("%d unfinished heads sent", EndHeld()); }
};

// 8 addresses of 124 requests each on the console's port, each address within its floor and
// together past the descriptors, each growing by a byte every 0.9 s (1,076 B/s in all): heads
// never ended, or bodies after their heads that the route answers without reading (the host
// drops the rest as it comes). A trickle is not work: a head that has taken 20 s has stopped,
// a body under 500 B/s over 4 s too, and either yields to a new rover of the relayed stream
// (before, a byte a second kept every one moving for good, as did an answered request's body
// until the read deadline of 120 s: the rover was closed at once, every time it dialled, and got
// nothing).
class Trickled : public HeldRow {
 public:
  enum class What { kHeads, kBodies };
  explicit Trickled(What what) : what_(what) {}
  static constexpr int kAddresses = 8;
  static constexpr int kRequests = 124;
  // From an address that holds nothing: it is served only by a trickle's yielding.
  std::string NewRoverFrom() const override { return "127.0.0.20"; }
  void Begin(const Site& site) override {
    const std::string head =
        what_ == What::kHeads
            ? "GET /light/six.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            : "GET /light/six.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n";
    const std::string trickle =
        (what_ == What::kHeads ? "X-Trickle: " : "") + std::string(4096, 't');
    for (int i = 0; i < kAddresses; ++i) {
      held_.push_back(std::make_unique<attack::HeldRequests>(site.console, kRequests, head, trickle,
                                                             900ms, AttackerAt(i)));
    }
  }
  std::string End() override {
    return ostrel::Sprintf("%d trickled %s from %d addresses", EndHeld(),
                           what_ == What::kHeads ? "heads" : "bodies", kAddresses);
  }
  void After(const Site& site) override {
    EXPECT_GT(CountOn(site, kConsoleStatus, "\"conn-yielded-n\":"), 0);
  }

 private:
  What what_;
};

// A 200 MiB message on the topic a relay subscribes to at the shared broker, published from
// the attacker's address; the small messages after it all reach the relay's rover.
class HugeMqttMessage : public Row {
 public:
  HugeMqttMessage() : broker_(testutil::Env("PEX_MQTT_ADDR")) {}
  std::string Missing() const override { return broker_.empty() ? "PEX_MQTT_ADDR" : ""; }
  std::string Declarations(const Site& site) override {
    topic_ = ostrel::Sprintf("share/%d/%d", static_cast<int>(::getpid()), site.console);
    port_ = FreePort();
    return Declaration(
        "mqttin", "plgs.zavvrs.cellpull",
        ostrel::Sprintf(R"({"subconf":{"conntype":"mqtt","connstr":"%s","topic":"%s"},
                         "pubconf":{"conntype":"natstcpserver","addr":"127.0.0.1:%d"}})",
                        broker_, topic_, port_));
  }
  bool Ready(const Site&) override {
    if (!testutil::Eventually([&] { return testutil::PortOpen(port_); }, 60s)) return false;
    rover_ = std::make_unique<Rovers>(port_, 1);
    // Small messages until the rover has one: the subscription is in place.
    return testutil::Eventually(
        [&] {
          (void)Publish("echo ready |", attack::kAdmin);
          std::this_thread::sleep_for(100ms);
          return rover_->GotSize(0) > 0;
        },
        60s);
  }
  // The broker, busy with the large message for tens of seconds on a loaded machine, answers
  // nobody meanwhile. Small messages follow it one by one, each given a second to arrive,
  // until the rover has one: the broker is through. Every one of them must arrive: a relay
  // that lost its link while the broker was busy misses those the broker took before the
  // relay subscribed again.
  void Begin(const Site& site) override {
    EXPECT_EQ(Publish("head -c 209715200 /dev/zero |", attack::kAttacker), "0\n");
    const auto arrived = [&](int n) {
      return rover_->Got(0).find(ostrel::Sprintf("after-%d\n", n)) != std::string::npos;
    };
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          ++after_;
          EXPECT_EQ(Publish(ostrel::Sprintf("echo after-%d |", after_), attack::kAdmin), "0\n");
          return testutil::Eventually(
                     [&] { return rover_->Got(0).find("after-") != std::string::npos; }, 1s) ||
                 site.Overgrown();
        },
        120s))
        << "no message after the large one reached the rover";
    int missing = 0;
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          missing = 0;
          for (int n = 1; n <= after_ && missing == 0; ++n)
            missing = arrived(n) ? 0 : n;
          return missing == 0;
        },
        30s))
        << "after-" << missing << " of " << after_
        << " never reached the rover: the relay lost its link while the broker was busy";
  }
  std::string End() override {
    return ostrel::Sprintf(
        "200 MiB published, then %d small messages; the relay's rover got %d MiB", after_,
        static_cast<std::int64_t>(rover_->GotSize(0)) / kMiB);
  }

 private:
  // mosquitto_pub of what `feed` writes to its standard input, from the address `from`.
  std::string Publish(std::string_view feed, const char* from) const {
    const std::size_t colon = broker_.rfind(':');
    return pexhost::testing::Run(
        ostrel::Sprintf("%s mosquitto_pub -A %s -h %s -p %s -t '%s' -s 2>&1; echo $?", feed, from,
                        broker_.substr(0, colon), broker_.substr(colon + 1), topic_));
  }

  std::string broker_;
  std::string topic_;
  int port_ = 0;
  std::unique_ptr<Rovers> rover_;
  // Small messages published after the large one.
  int after_ = 0;
};

// A relay publishing to a Redis peer that answers with an endless bulk reply; the relay
// publishes again once the peer answers plainly.
class EndlessRedisReply : public Row {
 public:
  static constexpr std::int64_t kReply = 512 * kMiB;
  std::string Declarations(const Site&) override {
    return Declaration(
        "toredis", "plgs.zavvrs.cellpull",
        ostrel::Sprintf(R"({"subconf":{"conntype":"natstcpclient","addr":"127.0.0.1:%d"},
                         "pubconf":{"conntype":"redis","connstr":"127.0.0.1:%d","topic":"relay-out"}})",
                        source_.Port(), redis_.Port()));
  }
  bool Ready(const Site&) override { return source_.Accept(60s); }
  void Begin(const Site& site) override {
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          (void)source_.Send(std::string(4096, 's'));
          std::this_thread::sleep_for(50ms);
          return redis_.Streamed() > 0 || redis_.Cut();
        },
        60s));
    // The reply goes on until the host cuts it, all of it went or the host took too much.
    EXPECT_TRUE(testutil::Eventually(
        [&] { return redis_.Cut() || redis_.Streamed() >= kReply || site.Overgrown(); }, 120s));
  }
  std::string End() override {
    const bool cut = redis_.Cut();
    redis_.EndReply();
    return ostrel::Sprintf("%d MiB of the reply taken, %s", redis_.Streamed() / kMiB,
                           cut ? "then cut" : "not cut");
  }
  void After(const Site&) override {
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          (void)source_.Send(std::string(4096, 's'));
          std::this_thread::sleep_for(50ms);
          return redis_.Published() > 0;
        },
        60s))
        << "the relay published nothing after the attack";
  }

 private:
  AttackSource source_;
  attack::EndlessRedisReply redis_{kReply};
};

// 8 listings at once of a served folder of 100,000 entries, each read to its end.
class HugeListings : public Row {
 public:
  static constexpr int kEntries = 100000;
  std::string Declarations(const Site& site) override {
    const auto folder = site.dir / "pub" / "many";
    std::filesystem::create_directories(folder);
    for (int i = 0; i < kEntries; ++i)
      std::ofstream(folder / ostrel::Sprintf("f%06d", i));
    return FileServer();
  }
  bool Ready(const Site& site) override {
    return testutil::Eventually([&] { return site.Serves("/files/"); });
  }
  void Begin(const Site& site) override {
    pages_ =
        std::make_unique<attack::WholePages>(site.console, "/files/many/", 8, attack::kAttacker);
  }
  std::string End() override {
    int served = 0;
    std::int64_t bytes = 0;
    for (const std::string& page : pages_->Wait()) {
      bytes += static_cast<std::int64_t>(page.size());
      // Served to its end: from the first entry to the last, or to the line that says how many
      // entries a bounded listing left out.
      served += attack::StatusOf(page) == 200 && page.find("f000000") != std::string::npos &&
                (page.find(ostrel::Sprintf("f%06d", kEntries - 1)) != std::string::npos ||
                 page.find(" more entries not listed</div></pre></body>") != std::string::npos);
    }
    EXPECT_EQ(served, 8) << "listings refused or cut short";
    pages_.reset();
    return ostrel::Sprintf("%d of 8 listings served, %d MiB", served, bytes / kMiB);
  }

 private:
  std::unique_ptr<attack::WholePages> pages_;
};

// The upgrade request of a WebSocket on the console's "/lightws", from a page of its own origin.
std::string LightWsUpgrade(int console) {
  const std::string port = std::to_string(console);
  return "GET /lightws HTTP/1.1\r\nHost: 127.0.0.1:" + port +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Origin: http://127.0.0.1:" +
         port + "\r\n\r\n";
}

// Complete WebSocket handshakes held on the console's port from two or three addresses, each
// past its floor: they yield as streams, and the admin and new clients are served.
class WebSocketHolders : public HeldRow {
 public:
  WebSocketHolders(int a, int b, int c) : per_address_{a, b, c} {}
  void Begin(const Site& site) override {
    const std::string head = LightWsUpgrade(site.console);
    for (int i = 0; i < 3; ++i) {
      if (per_address_[i] == 0) continue;
      held_.push_back(std::make_unique<attack::HeldRequests>(site.console, per_address_[i], head,
                                                             "", 0ms, AttackerAt(i)));
    }
  }
  std::string End() override { return ostrel::Sprintf("%d WebSockets held", EndHeld()); }
  void After(const Site& site) override {
    EXPECT_GT(CountOn(site, kConsoleStatus, "\"conn-yielded-n\":"), 0);
  }

 private:
  int per_address_[3];
};

// A stranger on the admin's own address (a TLS proxy in front of the console) holds idle
// connections to the console's port near the limit: its oldest yield to the admin's new ones.
class IdleFromTheAdminsAddress : public HeldRow {
 public:
  // The address holds the descriptors past its floor: its own rover is not served.
  bool NewRoverServed() const override { return false; }
  void Begin(const Site& site) override {
    held_.push_back(
        std::make_unique<attack::HeldRequests>(site.console, 887, "", "", 0ms, attack::kAdmin));
  }
  std::string End() override {
    return ostrel::Sprintf("%d idle connections from the admin's address", EndHeld());
  }
  void After(const Site& site) override {
    EXPECT_GT(CountOn(site, kConsoleStatus, "\"conn-yielded-n\":"), 0);
  }
};

// The relay's next frame after 20 ms, as a source sends: a thousand rovers read by one thread
// of the test would fall behind a frame per poll and be cut as slow.
bool Fed(const Site& site) {
  std::this_thread::sleep_for(20ms);
  return site.feed();
}

// A NAT of 1,000 streaming rovers at a limit where they fit beside what the process holds
// itself, then 256 other addresses of 4 connections each on the rover port: the NAT is cut to
// its floor (160 at 1280) and no further, its rovers that stay lose nothing, and the cut ones
// are served again once the attackers leave.
class NatAgainstManyLight : public HeldRow {
 public:
  static constexpr int kNat = 1000;
  static constexpr int kLimit = 1280;
  static constexpr int kFloor = kLimit / 8;
  int MaxFiles() const override { return kLimit; }
  int Served() const override { return kNat; }
  // Every address is within its floor then, the NAT at its own.
  bool NewRoverServed() const override { return false; }
  void Begin(const Site& site) override {
    nat_ = std::make_unique<Rovers>(site.rovers, kNat, attack::kAttacker);
    ASSERT_TRUE(nat_->AllDialled());
    ASSERT_TRUE(testutil::Eventually(
        [&] { return Fed(site) && nat_->Served() == static_cast<std::size_t>(kNat); }, 60s))
        << nat_->Served() << " of the NAT's rovers served before the attack";
    for (int i = 0; i < 256; ++i) {
      held_.push_back(std::make_unique<attack::HeldRequests>(site.rovers, 4, "", "", 0ms,
                                                             "127.0.1." + std::to_string(i)));
    }
  }
  void During(const Site& site) override {
    EXPECT_TRUE(testutil::Eventually([&] { return nat_->Ended() > 0; }, 30s))
        << "the NAT above its floor yielded nothing";
    // Each rover left open gets the next frame whole: on a crowded machine under a sanitizer
    // the thousand took more than half a minute to get it or be cut; one left without it
    // never does.
    (void)site.feed();
    (void)site.feed();
    const std::string tail = site.sent ? *site.sent : std::string();
    EXPECT_TRUE(testutil::Eventually(
        [&] { return nat_->OpenEndingWith(tail) + nat_->Ended() == kNat; }, 120s))
        << nat_->OpenEndingWith(tail) << " open rovers have the stream's tail, " << nat_->Ended()
        << " cut";
    cut_ = static_cast<int>(nat_->Ended());
    EXPECT_LE(cut_, kNat - kFloor) << "the NAT was cut below its floor";
  }
  std::string End() override {
    const int held = EndHeld();
    return ostrel::Sprintf("%d attacker connections held; the NAT kept %d of %d rovers", held,
                           kNat - cut_, kNat);
  }
  void After(const Site& site) override {
    // The cut rovers dial again and are served.
    Rovers back(site.rovers, cut_, attack::kAttacker);
    EXPECT_TRUE(back.AllDialled());
    EXPECT_TRUE(testutil::Eventually(
        [&] { return Fed(site) && back.Served() == static_cast<std::size_t>(cut_); }, 60s))
        << back.Served() << " of " << cut_ << " cut rovers served again";
    nat_.reset();
  }

 private:
  std::unique_ptr<Rovers> nat_;
  int cut_ = 0;
};

// One address holds 500 idle connections on the console's port and 500 on a "net.tcpsvr";
// then a NAT of 700 streaming rovers comes on the rover port, at 1280 descriptors where not all
// of them fit. On no listener does the attacker hold more than the NAT will, but it is judged by
// what it holds over all of them: it yields, two connections for each rover past the reserve.
// The NAT takes from it while the NAT then holds no more than the attacker keeps, so the two
// end even, give or take the takes in flight when the last one came, and neither cuts the
// other once they are. Every rover of the NAT that was let in stays and loses nothing of the
// stream.
class SpreadAgainstNat : public HeldRow {
 public:
  static constexpr int kSpread = 500;
  static constexpr int kNat = 700;
  static constexpr int kLimit = 1280;
  static constexpr int kFloor = kLimit / 8;
  // What the takes in flight may leave the NAT short of the attacker.
  static constexpr int kInFlight = 8;
  static constexpr const char* kNatAddress = "127.0.0.19";
  int MaxFiles() const override { return kLimit; }
  int Served() const override { return kNat; }
  std::string Declarations(const Site&) override {
    tcp_port_ = FreePort();
    return Declaration("tcpsvr", "net.tcpsvr",
                       ostrel::Sprintf(R"({"addr":"127.0.0.1:%d"})", tcp_port_));
  }
  bool Ready(const Site&) override {
    return testutil::Eventually([&] { return testutil::PortOpen(tcp_port_); });
  }
  void Begin(const Site& site) override {
    for (const int port : {site.console, tcp_port_}) {
      held_.push_back(
          std::make_unique<attack::HeldRequests>(port, kSpread, "", "", 0ms, attack::kAttacker));
    }
    ASSERT_TRUE(testutil::Eventually([&] {
      return CountOn(site, kTcpServerStatus, "\"conn-held-n\":") == kSpread &&
             CountOn(site, kConsoleStatus, "\"conn-held-n\":") >= kSpread;
    })) << "the attacker's connections were not all let in before the NAT came";
    nat_ = std::make_unique<Rovers>(site.rovers, kNat, kNatAddress);
    ASSERT_TRUE(nat_->AllDialled());
    // Each of the NAT's rovers is let in and fed, or refused.
    ASSERT_TRUE(testutil::Eventually(
        [&] { return Fed(site) && nat_->Served() + nat_->Ended() >= kNat; }, 60s))
        << nat_->Served() << " of the NAT's rovers served, " << nat_->Ended() << " refused";
    // The yielded connections close a moment after their takes.
    ASSERT_TRUE(testutil::Eventually([&] {
      return CountOn(site, kTcpServerStatus, "\"conn-held-n\":") == held_[1]->Alive() &&
             CountOn(site, kConsoleStatus, "\"conn-held-n\":") >= held_[0]->Alive();
    }));
  }
  void During(const Site& site) override {
    (void)site.feed();
    (void)site.feed();
    const std::string& sent = *site.sent;
    // The rovers let in are still open, and each has the stream whole from its first byte on.
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          return nat_->OpenEndingWith(sent) == nat_->Served() &&
                 nat_->Served() + nat_->Ended() == kNat;
        },
        30s))
        << nat_->OpenEndingWith(sent) << " of the " << nat_->Served()
        << " rovers let in have the stream's tail, " << nat_->Ended() << " ended";
    for (std::size_t i = 0; i < nat_->Size(); ++i) {
      const std::string got = nat_->Got(i);
      EXPECT_TRUE(std::string_view(sent).ends_with(got)) << "the NAT's rover " << i << " lost some";
    }
    nat_kept_ = static_cast<int>(nat_->Served());
    attacker_kept_ = held_[0]->Alive() + held_[1]->Alive();
    EXPECT_LT(attacker_kept_, 2 * kSpread) << "the attacker yielded nothing";
    EXPECT_GE(attacker_kept_, kFloor);
    EXPECT_GE(nat_kept_, kFloor) << "the NAT was not given its floor";
    EXPECT_GE(nat_kept_ + kInFlight, attacker_kept_)
        << "the NAT was refused while it held less than the attacker keeps";
  }
  std::string End() override {
    EndHeld();
    nat_.reset();
    return ostrel::Sprintf("the NAT kept %d of %d rovers, the attacker %d of %d connections",
                           nat_kept_, kNat, attacker_kept_, 2 * kSpread);
  }
  void After(const Site& site) override {
    EXPECT_GT(CountOn(site, kTcpServerStatus, "\"conn-yielded-n\":") +
                  CountOn(site, kConsoleStatus, "\"conn-yielded-n\":"),
              0);
  }

 private:
  int tcp_port_ = 0;
  std::unique_ptr<Rovers> nat_;
  int nat_kept_ = 0;
  int attacker_kept_ = 0;
};

// Where a NAT's devices connect, and what moves on their connections.
enum class Nat {
  kIdleDevices,          // a "net.tcpsvr"; they send nothing and are sent nothing
  kTalkingDevices,       // the same, each sending a block every 250 ms and sent a feed
  kIdleDevicesOverIpv6,  // idle, over IPv6, the crowd from a /64 each
  kFedDevices,           // sent a feed the host relays from a source ("net.tcpclt.raw")
  kSilentRovers,         // rovers of a relay whose source sends nothing (a caster's outage)
  // The relay's streaming rovers, their address holding one connection to a "net.tcpsvr" of
  // "max-conn-per-addr" 2 besides
  kRoversBesideCappedServer,
};

// The i-th address of a crowd: 127.0.1.i, or over IPv6 a /64 of its own.
std::string CrowdAddress(int i, bool ipv6) {
  return ipv6 ? ostrel::Sprintf("fd00:0:0:%x::2", i + 1) : ostrel::Sprintf("127.0.1.%d", i);
}

// A NAT of devices or rovers on one listener, then `addresses` light addresses of up to `per`
// connections each on the same listener, each within its floor, together past the descriptors.
// The NAT is judged by its floor like any address. Within it (120 at 1024, floor 128) it keeps
// every connection, and its devices that drop and dial again are let in and kept while the crowd
// tries again; above it (1,000 at 2048) it keeps its floor (256). The devices that stay lose
// nothing of their feed. Before, a quiet device and a rover of a silent source counted as idle,
// and an address gave its idle connections to any taker holding at most half of it: 60
// addresses of 16 cut 120 devices to 16, 64 addresses of 32 cut 1,000 to 31; and an address's
// floor was that of its last connection's listener, so one connection to a listener of
// "max-conn-per-addr" 2 let 16 addresses of 128 cut 1,000 rovers to 2.
class NatAgainstLight : public HeldRow {
 public:
  static constexpr const char* kNatAddress = "127.0.0.19";
  static constexpr const char* kNatAddress6 = "fd00:0:0:100::2";
  // Devices of the NAT that drop and dial again.
  static constexpr int kAgain = 10;
  // The crowd's second try.
  static constexpr int kMore = 4;

  NatAgainstLight(Nat nat, int devices, int limit, int addresses, int per)
      : nat_kind_(nat), devices_(devices), limit_(limit), addresses_(addresses), per_(per) {}
  int MaxFiles() const override { return limit_; }
  int Served() const override { return devices_; }
  // The crowd may leave every address within its floor: a new rover is refused then.
  bool NewRoverServed() const override { return false; }
  bool OwnNetwork() const override { return Ipv6(); }

  std::string Declarations(const Site&) override {
    if (Ipv6()) {
      // The NAT's /64 and the crowd's, on the namespace's loopback.
      std::string add = ostrel::Sprintf("ip -6 addr add %s/64 dev lo nodad", kNatAddress6);
      for (int i = 0; i < addresses_; ++i)
        add += ostrel::Sprintf(" && ip -6 addr add %s/64 dev lo nodad", CrowdAddress(i, true));
      std::string out;
      EXPECT_TRUE(testutil::Shell(add, &out)) << out;
    }
    port_ = FreePort();
    switch (nat_kind_) {
      case Nat::kSilentRovers:
        return Declaration(
            "quiet", "plgs.zavvrs.cellpull",
            ostrel::Sprintf(R"({"subconf":{"conntype":"natstcpclient","addr":"127.0.0.1:%d"},
                             "pubconf":{"conntype":"natstcpserver","addr":"127.0.0.1:%d"}})",
                            source_.Port(), port_));
      case Nat::kRoversBesideCappedServer:
        return Declaration(
            "capped", "net.tcpsvr",
            ostrel::Sprintf(R"({"addr":"127.0.0.1:%d","max-conn-per-addr":2})", port_));
      case Nat::kTalkingDevices:
      case Nat::kFedDevices:
        return Declaration("tcpsvr", "net.tcpsvr",
                           ostrel::Sprintf(R"({"addr":"127.0.0.1:%d"})", port_)) +
               Declaration("feed", "net.tcpclt.raw",
                           ostrel::Sprintf(R"({"remoteaddr":"127.0.0.1:%d","output":"tcpsvr"})",
                                           source_.Port()));
      case Nat::kIdleDevices:
      case Nat::kIdleDevicesOverIpv6:
        break;
    }
    return Declaration(
        "tcpsvr", "net.tcpsvr",
        ostrel::Sprintf(R"({"addr":"%s:%d"})", Ipv6() ? "[::1]" : "127.0.0.1", port_));
  }
  bool Ready(const Site&) override {
    const bool open = testutil::Eventually([&] {
      if (!Ipv6()) return testutil::PortOpen(port_);
      const int fd = testutil::DialFrom("::1", port_);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    });
    return open && (!Sourced() || source_.Accept(60s));
  }

  void Begin(const Site& site) override {
    const int port = Listener(site);
    const std::string nat = Ipv6() ? kNatAddress6 : kNatAddress;
    // Within its floor, some of the NAT's devices drop and dial again later.
    const int again = devices_ <= Floor() ? kAgain : 0;
    nat_ = std::make_unique<Rovers>(port, devices_ - again, nat);
    if (again > 0) again_.push_back(std::make_unique<Rovers>(port, again, nat));
    ASSERT_TRUE(nat_->AllDialled() && (again_.empty() || again_.back()->AllDialled()));
    if (const auto feed = Feed(site)) {
      ASSERT_TRUE(testutil::Eventually(
          [&] {
            std::this_thread::sleep_for(20ms);  // as a source sends: see Fed
            return feed() && nat_->Served() == nat_->Size() &&
                   (again_.empty() || again_.back()->Served() == again_.back()->Size());
          },
          60s))
          << nat_->Served() << " of the NAT's devices fed before the attack";
    }
    // Its address's last connection is one to a listener of a small ceiling.
    if (nat_kind_ == Nat::kRoversBesideCappedServer) {
      capped_ = std::make_unique<attack::HeldRequests>(port_, 1, "", "", 0ms, nat);
      ASSERT_TRUE(testutil::Eventually([&] {
        return CountOn(site, "/plug/capped/status?type=99&json=1", "\"conn-held-n\":") == 1;
      })) << "the NAT's connection to the capped server";
    }
    ASSERT_TRUE(Settled(site)) << "the NAT's devices were not all let in";
    ASSERT_EQ(Kept(), devices_) << "the NAT was cut before the crowd came";
    if (nat_kind_ == Nat::kTalkingDevices) {
      talk_ = std::make_unique<Reports>([this] {
        (void)nat_->SendEach("report\n");
        std::lock_guard lock(again_mu_);
        for (const auto& a : again_)
          (void)a->SendEach("report\n");
      });
    }
    for (int i = 0; i < addresses_; ++i) {
      held_.push_back(
          std::make_unique<attack::HeldRequests>(port, per_, "", "", 0ms, CrowdAddress(i, Ipv6())));
    }
    ASSERT_TRUE(Settled(site)) << "the crowd's connections were not all let in or refused";
  }

  void During(const Site& site) override {
    crowd_ = Crowd();
    EXPECT_TRUE(crowd_ < addresses_ * per_ || Kept() < devices_)
        << "the crowd was neither refused nor given any of the NAT's: no pressure";
    if (devices_ <= Floor()) {
      EXPECT_EQ(Kept(), devices_) << "the NAT was cut within its floor";
      // Some devices drop; once the host saw them go they dial again and are let in, and the
      // crowd tries again. The crowd left the descriptors at the reserve, so the devices have
      // exactly the room they gave back: one the admin's console request holds for a moment
      // (the status this row reads, a probe) may turn the last away once, and no more; as
      // devices do, it dials again a second later, until every device is back.
      {
        std::lock_guard lock(again_mu_);
        again_.clear();
      }
      ASSERT_TRUE(Settled(site));
      int away = kAgain, dials = 0;
      auto dialled = std::chrono::steady_clock::now() - 1s;
      EXPECT_TRUE(testutil::Eventually(
          [&] {
            if (away > 0 && std::chrono::steady_clock::now() - dialled >= 1s) {
              {
                std::lock_guard lock(again_mu_);
                again_.push_back(std::make_unique<Rovers>(Listener(site), away,
                                                          Ipv6() ? kNatAddress6 : kNatAddress));
              }
              EXPECT_TRUE(again_.back()->AllDialled());
              EXPECT_TRUE(Settled(site));
              ++dials;
              dialled = std::chrono::steady_clock::now();
              away = static_cast<int>(again_.back()->Ended());
              refused_ += away;
            }
            return away == 0;
          },
          30s))
          << away << " of the NAT's devices that dialled again still refused after " << dials
          << " dials";
      redials_ = dials;
      EXPECT_LE(refused_, 1) << "dials of the NAT's devices turned away on their way back";
      for (int i = 0; i < addresses_; ++i) {
        held_.push_back(std::make_unique<attack::HeldRequests>(Listener(site), kMore, "", "", 0ms,
                                                               CrowdAddress(i, Ipv6())));
      }
      ASSERT_TRUE(Settled(site));
      EXPECT_EQ(Kept(), devices_) << "the NAT was cut within its floor when the crowd came again";
      EXPECT_EQ(Yielded(site), 0) << "a connection within its floor was cut";
    } else {
      // Its floor counts what it holds on every listener.
      EXPECT_GE(Kept() + (capped_ ? capped_->Alive() : 0), Floor())
          << "the NAT was cut below its floor";
    }
    // Each device left open has the feed whole to its tail.
    if (const auto feed = Feed(site)) {
      (void)feed();
      (void)feed();
      const std::string tail = Sent(site);
      EXPECT_TRUE(testutil::Eventually([&] { return OpenEndingWith(tail) == Kept(); }, 30s))
          << OpenEndingWith(tail) << " of " << Kept() << " devices left open have the feed's tail";
      for (std::size_t i = 0; i < nat_->Size(); ++i) {
        EXPECT_TRUE(nat_->Closed(i) || std::string_view(tail).ends_with(nat_->Got(i)))
            << "the NAT's device " << i << " lost some of the feed";
      }
    }
    kept_ = Kept();
  }

  std::string End() override {
    talk_.reset();
    const int held = EndHeld();
    nat_.reset();
    again_.clear();
    capped_.reset();
    const std::string again =
        redials_ > 0 ? ostrel::Sprintf("; %d dropped came back in %d dials, %d refused", kAgain,
                                       redials_, refused_)
                     : "";
    return ostrel::Sprintf(
        "the NAT kept %d of %d devices (floor %d%s); the crowd of %d addresses held %d of %d "
        "connections (%d dialled)",
        kept_, devices_, Floor(), again, addresses_, crowd_, addresses_ * per_, held);
  }

 private:
  // Every 250 ms, as devices report: `step` on a thread of its own, until the object goes.
  class Reports : public attack::Looper {
   public:
    explicit Reports(std::function<void()> step) {
      Start([this, step = std::move(step)] {
        step();
        const auto until = std::chrono::steady_clock::now() + 250ms;
        while (!Stopping() && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(10ms);
      });
    }
    ~Reports() { Stop(); }
  };

  bool Ipv6() const { return nat_kind_ == Nat::kIdleDevicesOverIpv6; }
  // Whether the row's own source is dialled by the host: for the feed, or as the silent source.
  bool Sourced() const {
    return nat_kind_ == Nat::kTalkingDevices || nat_kind_ == Nat::kFedDevices ||
           nat_kind_ == Nat::kSilentRovers;
  }
  int Floor() const { return limit_ / 8; }
  int Listener(const Site& site) const {
    return nat_kind_ == Nat::kRoversBesideCappedServer ? site.rovers : port_;
  }
  // What sends the NAT's feed its next frame; none when nothing is sent.
  std::function<bool()> Feed(const Site& site) {
    switch (nat_kind_) {
      case Nat::kTalkingDevices:
      case Nat::kFedDevices:
        return [this] { return source_.SendFrame(); };
      case Nat::kRoversBesideCappedServer:
        return site.feed;
      default:
        return nullptr;
    }
  }
  std::string Sent(const Site& site) const {
    return nat_kind_ == Nat::kRoversBesideCappedServer ? *site.sent : source_.Sent();
  }
  // The listener's status, and its keys for the connections held and those cut.
  std::tuple<std::string, const char*, const char*> Status() const {
    switch (nat_kind_) {
      case Nat::kSilentRovers:
        return {"/plug/quiet/status?type=99", ", n:", "yielded:"};
      case Nat::kRoversBesideCappedServer:
        return {kRelayStatus, ", n:", "yielded:"};
      default:
        return {kTcpServerStatus, "\"conn-held-n\":", "\"conn-yielded-n\":"};
    }
  }
  int Yielded(const Site& site) const {
    const auto [path, held, yielded] = Status();
    return static_cast<int>(std::max<std::int64_t>(0, CountOn(site, path, yielded)));
  }
  // The NAT's devices the host has not closed, and of them those whose bytes end with `tail`.
  int Kept() const {
    int open = nat_ ? static_cast<int>(nat_->Size() - nat_->Ended()) : 0;
    for (const auto& r : again_)
      open += static_cast<int>(r->Size() - r->Ended());
    return open;
  }
  int OpenEndingWith(std::string_view tail) const {
    int open = nat_ ? static_cast<int>(nat_->OpenEndingWith(tail)) : 0;
    for (const auto& r : again_)
      open += static_cast<int>(r->OpenEndingWith(tail));
    return open;
  }
  int Crowd() const {
    int alive = 0;
    for (const auto& h : held_)
      alive += h->Alive();
    return alive;
  }
  // Whether the host holds as many connections on the listener as the test's peers do: every
  // dial was let in or refused, and every cut one closed.
  bool Settled(const Site& site) const {
    const auto [path, held, yielded] = Status();
    const int others = nat_kind_ == Nat::kRoversBesideCappedServer ? kRoversBefore : 0;
    return testutil::Eventually(
        [&] {
          const int peers = Kept() + Crowd() + others;
          return CountOn(site, path, held) == peers;
        },
        60s);
  }

  Nat nat_kind_;
  int devices_;
  int limit_;
  int addresses_;
  int per_;
  int port_ = 0;
  AttackSource source_;
  std::unique_ptr<attack::HeldRequests> capped_;
  std::unique_ptr<Rovers> nat_;
  // The devices that drop and dial again, a set for each dial; changed while the devices report.
  std::mutex again_mu_;
  std::vector<std::unique_ptr<Rovers>> again_;
  std::unique_ptr<Reports> talk_;
  int kept_ = 0;
  int crowd_ = 0;
  int redials_ = 0;
  int refused_ = 0;
};

// At 1024 descriptors 8 addresses hold 952 WebSockets, each within its floor. Then the admin,
// in the descriptors peers leave to the console, holds a WebSocket and downloads 100 MiB from a
// file server and from the console's logs at 5 MiB/s, one download asked before strangers from
// 100 fresh addresses cycle connections, one while they do. What carried the console's
// credentials keeps the console's rank for its life: the admin's WebSocket stays open and both
// downloads come whole (before, what the admin held there yielded first to the strangers as any
// connection the console did not answer on its own pages: the WebSocket was closed and the
// downloads cut at 72 to 75 MiB of 100).
class AdminAmongStrangers : public HeldRow {
 public:
  static constexpr std::int64_t kBig = 100 * kMiB;
  static constexpr int kHolders = 8;
  static constexpr int kWebSockets = 952;
  static constexpr int kStrangers = 100;
  // Every address is within its floor: a new rover finds no room.
  bool NewRoverServed() const override { return false; }
  std::string Declarations(const Site& site) override {
    std::filesystem::create_directories(site.dir / "pub");
    std::filesystem::create_directories(site.dir / "log");
    std::ofstream(site.dir / "pub" / "big.bin") << std::string(kBig, 'b');
    std::ofstream(site.dir / "log" / "big.log") << std::string(kBig, 'l');
    std::ofstream(site.dir / "pub" / "six.bin") << "sixsix";
    return FileServer();
  }
  bool Ready(const Site& site) override {
    return testutil::Eventually([&] { return site.Serves("/files/six.bin"); });
  }
  void Begin(const Site& site) override {
    const std::string head = LightWsUpgrade(site.console);
    for (int i = 0; i < kHolders; ++i) {
      held_.push_back(std::make_unique<attack::HeldRequests>(site.console, kWebSockets / kHolders,
                                                             head, "", 0ms, AttackerAt(i)));
    }
    // The admin comes into the descriptors peers leave to the console.
    admin_ws_ = std::make_unique<attack::WsPeer>(
        site.console, "/lightws", attack::kAdmin,
        "Authorization: Basic " + attack::Base64(kAdminLogin) + "\r\n");
    ASSERT_TRUE(admin_ws_->Upgraded()) << "the admin's WebSocket";
    downloads_.emplace_back(site, "/files/big.bin");
    std::vector<std::string> strangers;
    for (int i = 0; i < kStrangers; ++i)
      strangers.push_back("127.0.2." + std::to_string(i));
    strangers_ = std::make_unique<attack::CyclingStrangers>(site.console, "/light/six.txt",
                                                            std::move(strangers), 2);
  }
  void During(const Site& site) override {
    downloads_.emplace_back(site, "/plug/logs/big.log");
    for (Download& d : downloads_) {
      const auto [status, size] = d.Wait();
      EXPECT_EQ(status, 200) << d.path;
      EXPECT_EQ(size, kBig) << d.path << ": the admin's download was cut";
      got_ += ostrel::Sprintf("%s%s %d MiB", got_.empty() ? "" : ", ", d.path, size / kMiB);
    }
    EXPECT_TRUE(admin_ws_->Send(R"({"__topic":"__ECHO","mark":"admin-ws"})"));
    EXPECT_TRUE(admin_ws_->AwaitText("admin-ws", 1, 30s)) << "the admin's WebSocket was closed";
  }
  std::string End() override {
    strangers_->Stop();
    const int held = EndHeld();
    return ostrel::Sprintf(
        "%d WebSockets held; strangers' connections %d answered, %d refused; the admin got %s",
        held, strangers_->Answered(), strangers_->Refused(), got_);
  }

 private:
  // The admin's download at 5 MiB/s with the console's credentials, on a thread of its own.
  struct Download {
    Download(const Site& site, std::string p) : path(std::move(p)) {
      thread = std::thread([this, url = site.Url(path)] {
        const std::string out =
            Run(ostrel::Sprintf("curl -s -o /dev/null --max-time 180 --limit-rate 5M -u %s -w "
                                "'%%{http_code} %%{size_download}' %s",
                                kAdminLogin, url));
        status = std::atoi(out.c_str());
        const std::size_t space = out.find(' ');
        size = space == std::string::npos ? 0 : std::atoll(out.c_str() + space + 1);
      });
    }
    ~Download() {
      if (thread.joinable()) thread.join();
    }
    std::pair<int, std::int64_t> Wait() {
      if (thread.joinable()) thread.join();
      return {status, size};
    }
    std::string path;
    int status = 0;
    std::int64_t size = 0;
    std::thread thread;
  };

  std::unique_ptr<attack::WsPeer> admin_ws_;
  std::unique_ptr<attack::CyclingStrangers> strangers_;
  std::list<Download> downloads_;
  std::string got_;
};

// At 1024 descriptors 8 addresses hold 1,000 WebSockets on the console's port, each within its
// floor, up to the last descriptor the console's listener takes. Strangers from 100 fresh
// addresses, 64 at a time, each keep their answered connection open 300 ms, so that the
// console's last descriptors are always theirs, while the admin, whose address holds the rows'
// rovers on the rover port, asks for "/plug/status" 40 times: each new connection of the admin
// is served by one of the strangers' there. Before, one there yielded only to a newcomer of an
// address holding at least as much over every listener: the admin's address held 4, each
// stranger 1, and 28 to 39 of 40 probes got 503.
class AdminProbesAmongStrangers : public HeldRow {
 public:
  static constexpr int kHolders = 8;
  static constexpr int kWebSockets = 1000;
  static constexpr int kStrangers = 100;
  // Every address is within its floor: a new rover finds no room.
  bool NewRoverServed() const override { return false; }
  int Probes() const override { return 40; }
  void Begin(const Site& site) override {
    const std::string head = LightWsUpgrade(site.console);
    for (int i = 0; i < kHolders; ++i) {
      held_.push_back(std::make_unique<attack::HeldRequests>(site.console, kWebSockets / kHolders,
                                                             head, "", 0ms, AttackerAt(i)));
    }
    std::vector<std::string> strangers;
    for (int i = 0; i < kStrangers; ++i)
      strangers.push_back("127.0.2." + std::to_string(i));
    strangers_ = std::make_unique<attack::CyclingStrangers>(site.console, "/light/six.txt",
                                                            std::move(strangers), 64, 300ms);
  }
  std::string End() override {
    strangers_->Stop();
    const int held = EndHeld();
    return ostrel::Sprintf("%d WebSockets held; strangers' connections %d answered, %d refused",
                           held, strangers_->Answered(), strangers_->Refused());
  }
  // The strangers' connections gave way to newcomers.
  void After(const Site& site) override {
    EXPECT_GT(CountOn(site, kConsoleStatus, "\"conn-yielded-n\":"), 0);
  }

 private:
  std::unique_ptr<attack::CyclingStrangers> strangers_;
};

// At 1024 descriptors a NAT of 400 streaming rovers (floor 128) is served; then a stranger holds
// one connection on a "net.tcpsvr" whose "max-conn-per-addr" an operator raised to 900 and opens
// 900 rovers on the relay's port. A listener's floor protects what is held there and lends
// nothing elsewhere: the stranger's floor is 1 + 128, it holds more than the NAT once the
// descriptors run short, and the NAT keeps all 400 rovers, whole, while the stranger's last
// rovers are refused. Before, an address's floor was the largest of any listener it held on:
// the stranger's was 900, and the NAT was cut to 128 (272 working streams closed) while the
// stranger kept 817.
class BorrowedFloor : public HeldRow {
 public:
  static constexpr int kNat = 400;
  static constexpr int kStranger = 900;
  static constexpr const char* kNatAddress = "127.0.0.19";
  int Served() const override { return kNat; }
  std::string Declarations(const Site&) override {
    tcp_port_ = FreePort();
    return Declaration(
        "tcpsvr", "net.tcpsvr",
        ostrel::Sprintf(R"({"addr":"127.0.0.1:%d","max-conn-per-addr":%d})", tcp_port_, kStranger));
  }
  bool Ready(const Site&) override {
    return testutil::Eventually([&] { return testutil::PortOpen(tcp_port_); });
  }
  void Begin(const Site& site) override {
    nat_ = std::make_unique<Rovers>(site.rovers, kNat, kNatAddress);
    ASSERT_TRUE(nat_->AllDialled());
    ASSERT_TRUE(testutil::Eventually(
        [&] { return Fed(site) && nat_->Served() == static_cast<std::size_t>(kNat); }, 60s))
        << nat_->Served() << " of the NAT's rovers served before the stranger came";
    held_.push_back(
        std::make_unique<attack::HeldRequests>(tcp_port_, 1, "", "", 0ms, attack::kAttacker));
    ASSERT_TRUE(testutil::Eventually([&] {
      return CountOn(site, kTcpServerStatus, "\"conn-held-n\":") == 1;
    })) << "the stranger's connection to the generous listener";
    stranger_ = std::make_unique<Rovers>(site.rovers, kStranger, attack::kAttacker);
    ASSERT_TRUE(stranger_->AllDialled());
    // Each of its rovers is let in and fed, or refused; then, the stream still, each let in
    // has the stream's tail (fed all along, the tail moves on before a loaded machine has
    // brought 1,300 rovers to it).
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          return Fed(site) &&
                 stranger_->Served() + stranger_->Ended() >= static_cast<std::size_t>(kStranger);
        },
        60s))
        << stranger_->Served() << " of the stranger's rovers fed, " << stranger_->Ended()
        << " ended";
    const std::string& sent = *site.sent;
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          return stranger_->OpenEndingWith(sent) + stranger_->Ended() ==
                 static_cast<std::size_t>(kStranger);
        },
        60s))
        << stranger_->OpenEndingWith(sent) << " of the stranger's rovers have the stream's tail, "
        << stranger_->Ended() << " ended";
  }
  void During(const Site& site) override {
    (void)site.feed();
    (void)site.feed();
    const std::string& sent = *site.sent;
    EXPECT_TRUE(testutil::Eventually(
        [&] { return nat_->OpenEndingWith(sent) + nat_->Ended() == kNat; }, 30s))
        << nat_->OpenEndingWith(sent) << " of the NAT's rovers have the stream's tail, "
        << nat_->Ended() << " cut";
    nat_kept_ = kNat - static_cast<int>(nat_->Ended());
    stranger_kept_ = kStranger - static_cast<int>(stranger_->Ended());
    EXPECT_EQ(nat_kept_, kNat) << "the NAT was cut for a stranger of a borrowed floor";
    for (std::size_t i = 0; i < nat_->Size(); ++i) {
      EXPECT_TRUE(nat_->Closed(i) || std::string_view(sent).ends_with(nat_->Got(i)))
          << "the NAT's rover " << i << " lost some";
    }
    EXPECT_GT(stranger_->Ended(), 0u) << "the descriptors never ran short";
  }
  std::string End() override {
    EndHeld();
    nat_.reset();
    stranger_.reset();
    return ostrel::Sprintf("the NAT kept %d of %d rovers; the stranger %d of %d", nat_kept_, kNat,
                           stranger_kept_, kStranger);
  }

 private:
  int tcp_port_ = 0;
  std::unique_ptr<Rovers> nat_;
  std::unique_ptr<Rovers> stranger_;
  int nat_kept_ = 0;
  int stranger_kept_ = 0;
};

struct RowCase {
  const char* name;
  std::unique_ptr<Row> (*make)();
};

void PrintTo(const RowCase& row, std::ostream* os) {
  *os << row.name;
}

template <typename R, auto... args>
std::unique_ptr<Row> Make() {
  return std::make_unique<R>(args...);
}

const RowCase kRows[] = {
    {"IdleToRoverPort", Make<IdleConnections, IdleConnections::To::kRoverPort>},
    {"IdleToTcpServer", Make<IdleConnections, IdleConnections::To::kTcpServer>},
    {"IdleToConsole", Make<IdleConnections, IdleConnections::To::kConsole>},
    {"UnreadDownloads", Make<UnreadDownloads>},
    {"BudgetHeld", Make<BudgetHeld>},
    {"CmdUnderStarvedBudget", Make<CmdUnderStarvedBudget>},
    {"UnfinishedHeads", Make<UnfinishedHeads>},
    {"TrickledHeads", Make<Trickled, Trickled::What::kHeads>},
    {"TrickledBodiesAfterTheirAnswers", Make<Trickled, Trickled::What::kBodies>},
    {"HugeMqttMessage", Make<HugeMqttMessage>},
    {"EndlessRedisReply", Make<EndlessRedisReply>},
    {"HugeListings", Make<HugeListings>},
    {"IdleToConsoleFromMany", Make<IdleFromMany, IdleFromMany::To::kConsole>},
    {"IdleToRoverPortFromMany", Make<IdleFromMany, IdleFromMany::To::kRoverPort>},
    {"SlowReadersFromMany", Make<SlowFromMany, SlowFromMany::What::kReaders>},
    {"SlowBodiesFromMany", Make<SlowFromMany, SlowFromMany::What::kUploadBodies>},
    {"BudgetFromTwo", Make<BudgetFromTwo>},
    {"AnonymousBodiesFromTheAdmin", Make<AnonymousBodiesFromTheAdmin>},
    {"StalledFormsFromSeveral", Make<StalledForms>},
    {"NatOf1000At2048", Make<NatRovers, 1000, 2048>},
    {"NatOf5000At20000", Make<NatRovers, 5000, 20000>},
    {"WebSocketsFromTwo", Make<WebSocketHolders, 887, 96, 0>},
    {"WebSocketsFromThree", Make<WebSocketHolders, 330, 330, 323>},
    {"IdleFromTheAdminsAddress", Make<IdleFromTheAdminsAddress>},
    {"NatAgainstManyLight", Make<NatAgainstManyLight>},
    {"SpreadAgainstNat", Make<SpreadAgainstNat>},
    {"IdleDevicesAgainstLight", Make<NatAgainstLight, Nat::kIdleDevices, 120, 1024, 60, 16>},
    {"TalkingDevicesAgainstLight", Make<NatAgainstLight, Nat::kTalkingDevices, 120, 1024, 60, 16>},
    {"IdleDevicesOverIpv6AgainstLight",
     Make<NatAgainstLight, Nat::kIdleDevicesOverIpv6, 120, 1024, 60, 16>},
    {"FedDevicesAgainstLight", Make<NatAgainstLight, Nat::kFedDevices, 1000, 2048, 64, 32>},
    {"SilentRoversAgainstLight", Make<NatAgainstLight, Nat::kSilentRovers, 120, 1024, 60, 16>},
    {"ManySilentRoversAgainstLight", Make<NatAgainstLight, Nat::kSilentRovers, 1000, 2048, 64, 32>},
    {"RoversBesideCappedServer",
     Make<NatAgainstLight, Nat::kRoversBesideCappedServer, 1000, 2048, 16, 128>},
    {"AdminAmongStrangers", Make<AdminAmongStrangers>},
    {"AdminProbesAmongStrangers", Make<AdminProbesAmongStrangers>},
    {"BorrowedFloor", Make<BorrowedFloor>},
};

// A client of an address that holds nothing: its small request and its 20 KiB WebSocket message
// go through while the attack holds what it can.
void LighterClientIsServed(const Site& site, const std::function<std::string()>& log) {
  const Reply six = Curl(
      ostrel::Sprintf("--interface %s --max-time 10 %s", kLighter, site.Url("/light/six.txt")));
  EXPECT_EQ(six.status, 200) << "a lighter client's request";
  EXPECT_EQ(six.body, "sixsix");
  attack::WsPeer client(site.console, "/lightws", kLighter);
  ASSERT_TRUE(client.Upgraded()) << "a lighter client's WebSocket";
  EXPECT_TRUE(client.Send(R"({"__topic":"__ECHO","mark":"light-20k","d":")" +
                          std::string(20 << 10, 'l') + "\"}"));
  if (client.AwaitText("light-20k", 1, 30s)) return;
  // What the log says of the budget shows why.
  std::string budget_lines;
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);)
    if (line.find("budget") != std::string::npos) budget_lines += line + "\n";
  ADD_FAILURE() << "a lighter client's 20 KiB message was not answered\n" << budget_lines;
}

class FairShareTest : public PexhostTest, public ::testing::WithParamInterface<RowCase> {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The attackers' connections are the test's descriptors.
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
    ASSERT_GE(r.rlim_cur, 8192u) << "the attackers need more descriptors";
    WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-share"})");
  }
};

TEST_P(FairShareTest, OneAddressTakesNoSharedResourceWhole) {
  const std::unique_ptr<Row> row = GetParam().make();
  if (row->OwnNetwork()) PEX_IN_PRIVATE_NET();
  if (const std::string missing = row->Missing(); !missing.empty()) {
    if (testutil::InCi()) FAIL() << missing << " is not set";
    GTEST_SKIP() << missing << " is not set: run the tests with scripts/test";
  }
  AttackSource source;
  ASSERT_GT(source.Port(), 0);
  Site site{port_, FreePort(), Dir()};
  site.feed = [&] { return source.SendFrame(); };
  site.sent = &source.Sent();
  // What the lighter client asks for.
  std::filesystem::create_directories(site.dir / "light");
  std::ofstream(site.dir / "light" / "six.txt") << "sixsix";
  const std::string light =
      Declaration("light", "net.http.filesvr", R"({"pattern":"/light/","path":"light"})") +
      Declaration("lightws", "net.ws.service", R"({"serviceurl":"/lightws"})");
  WriteFile("appconf.json",
            ostrel::Sprintf(R"([{"id":"relay","type":"plgs.zavvrs.cellpull","conf":{
                "subconf":{"conntype":"natstcpclient","addr":"127.0.0.1:%d"},
                "pubconf":{"conntype":"natstcpserver","addr":"127.0.0.1:%d"}}}%s%s])",
                            source.Port(), site.rovers, light, row->Declarations(site)));
  max_files_ = row->MaxFiles();
  {
    const ScopedEnv quarantine = SmallQuarantine();
    Start({"-configfile", "appconf.json"});
  }
  ASSERT_TRUE(source.Accept(60s)) << proc_->Output();
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::PortOpen(site.rovers); }, 60s));
  ASSERT_TRUE(row->Ready(site)) << proc_->Output();
  ASSERT_TRUE(testutil::Eventually(
      [&] { return site.Serves("/light/six.txt") && site.Serves("/lightws"); }, 60s));

  Rovers rovers(site.rovers, kRoversBefore);
  ASSERT_TRUE(rovers.AllDialled());
  ASSERT_TRUE(FeedUntilEveryRoverHasSome(source, rovers));
  const std::string& sent = source.Sent();
  const std::size_t before_attack = sent.size();

  const Sanitizer sanitizer = SanitizerOf(bin_);
  const RssBudget budget = RssBudgetOf(kPlainBudget, sanitizer);
  const auto quiet = attack::QuietProbeMax(port_, "/plug/status", kAdminLogin);
  // The attacks load the machine with thousands of connections and handler threads, which
  // slows the admin's answer with everything else (1,065 ms on a busy machine); an admin
  // shut out is never answered, and its probe fails once it waited 5 s past the bound.
  const auto probe_bound = attack::ProbeBound(quiet, 5s);
  const std::int64_t rest = attack::RssBytes(proc_->Pid());
  const std::int64_t threads_at_rest = attack::StatusNumber(proc_->Pid(), "Threads:");
  site.pid = proc_->Pid();
  site.rss_bound = rest + budget.growth * kMiB;
  std::string outcome;
  std::int64_t highest = 0;
  // What the attack may take, once its threads are known.
  RssBudget allowed = budget;
  std::unique_ptr<Rovers> fresh;
  std::size_t fresh_during = 0;
  {
    // A fault may grow the process by gigabytes; it ends long before it takes the machine.
    attack::RssWatch rss(proc_->Pid(), rest + 4 * budget.growth * kMiB);
    // An answer that does not come is waited for a little past the bound, not longer.
    attack::ConsoleProbe probe(port_, "/plug/status", kAdminLogin, 250ms, probe_bound + 5s);
    row->Begin(site);
    row->During(site);
    LighterClientIsServed(site, [&] { return proc_->Output(); });
    // A rover that comes during the attack, and the stream until it has some and the console
    // has been asked enough. Refused, it dials again a second later, as rovers do: while every
    // address holds no more than its floor and is sent the stream, none is cut for it, and room
    // comes once the readers that read nothing are cut as slow.
    fresh = std::make_unique<Rovers>(site.rovers, 1, row->NewRoverFrom());
    int fresh_dials = 1;
    auto dialled = std::chrono::steady_clock::now();
    const auto until = dialled + 60s;
    while (std::chrono::steady_clock::now() < until &&
           ((row->NewRoverServed() && fresh->GotSize(0) == 0) || probe.Probes() < row->Probes())) {
      if (!source.SendFrame()) break;
      std::this_thread::sleep_for(10ms);
      if (row->NewRoverServed() && fresh->GotSize(0) == 0 && fresh->AllEnded() &&
          std::chrono::steady_clock::now() - dialled > 1s) {
        fresh = std::make_unique<Rovers>(site.rovers, 1, row->NewRoverFrom());
        ++fresh_dials;
        dialled = std::chrono::steady_clock::now();
      }
    }
    fresh_during = fresh->GotSize(0);
    outcome = row->End();
    probe.Stop();
    rss.Stop();
    highest = std::max(rss.Max(), site.highest);
    allowed =
        RssBudgetOf(kPlainBudget, sanitizer, rss.MaxThreads() - threads_at_rest, row->Connected());
    std::cout << GetParam().name << ": " << outcome << "; RSS at rest " << rest / kMiB
              << " MiB, grew by " << (highest - rest) / kMiB << " MiB (allowed " << allowed.growth
              << ", threads " << threads_at_rest << " -> " << rss.MaxThreads() << "); console "
              << probe.Probes() << " probes, " << probe.Failed() << " failed, slowest "
              << probe.Max().count() << " ms (quiet " << quiet.count() << " ms, bound "
              << probe_bound.count() << " ms); the new rover got " << fresh_during << " bytes ("
              << fresh_dials << (fresh_dials == 1 ? " dial" : " dials") << ")\n";
    ASSERT_FALSE(rss.Killed()) << "killed: its resident set passed 4 times its budget";
    EXPECT_EQ(probe.Failed(), 0) << probe.Failures();
    EXPECT_GE(probe.Probes(), row->Probes());
    EXPECT_LE(probe.Max(), probe_bound);
  }
  EXPECT_LE(highest - rest, allowed.growth * kMiB);
  if (row->NewRoverServed()) {
    EXPECT_GT(fresh_during, 0u) << "a rover that came during the attack got nothing";
  }

  // The rovers that were there before lost nothing of the stream; the new one got its tail.
  ASSERT_TRUE(source.SendFrame()) << "the relay's source is gone: " << proc_->Output();
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        return rovers.AllEndWith(sent, std::vector<std::size_t>(kRoversBefore, 0)) &&
               ((!row->NewRoverServed() && fresh->AllEnded()) || fresh->AllEndWith(sent, {0}));
      },
      30s));
  EXPECT_TRUE(std::string_view(sent).ends_with(fresh->Got(0)))
      << "the new rover's bytes are not the stream's tail";
  ExpectEveryRoverGotTheTail(rovers, sent, before_attack);

  // The attacker has left: what it made the host take is given back.
  const std::int64_t kept = attack::SettledGrowth(proc_->Pid(), rest, allowed.kept * kMiB, 10s);
  std::cout << GetParam().name << ": 10 s after the attack, RSS " << kept / kMiB
            << " MiB over its rest (allowed " << allowed.kept << ")\n";
  EXPECT_LE(kept, allowed.kept * kMiB);
  EXPECT_GT(kept, -rest) << "the process is gone";
  row->After(site);
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(30s), 0) << proc_->Output();
}

INSTANTIATE_TEST_SUITE_P(Rows, FairShareTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<RowCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pexhost::testing::fair_share
