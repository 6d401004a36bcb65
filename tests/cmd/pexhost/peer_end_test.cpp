// pexhost as a process whose peers come and go in every way a connection ends, on every
// listener and every client it dials: afterwards its descriptors, threads and resident set are
// back near where they started, its share tables hold what they held at rest, and a fresh peer of
// the same kind from the same address is served.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "ostrel/format.h"

#include "attackers.h"
#include "program_fixture.h"
#include "relay_fixture.h"
#include "sp/natstcpclient/tcp_peer.h"

namespace pexhost::testing {
namespace {

using namespace std::chrono_literals;

// Low enough that an address's share of a listener (an eighth: 32) is smaller than the peers a
// row sends: a share entry that is not given back refuses the fresh peer.
constexpr int kLimit = 256;
constexpr int kLives = 40;
// Peers of a row present at once.
constexpr int kBatch = 8;
// Descriptors and threads a process may keep beyond where it started (a pooled thread, a file
// the logger opened), and what its resident set may keep.
constexpr int kFdSlack = 4;
constexpr int kThreadSlack = 2 * kBatch + 8;
constexpr RssBudget kPlainRss{32, 32};
constexpr const char* kFrom = "127.0.0.3";
constexpr const char* kLogin = "admin:pw-ends";

std::int64_t StatusField(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atoll(line.c_str() + field.size());
  }
  return 0;
}

int Descriptors(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The descriptors of a process by kind, for a failed count: "socket 30, pipe 2, ...".
std::string DescriptorKinds(pid_t pid) {
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code gone;
    std::string target = std::filesystem::read_symlink(it->path(), gone).string();
    for (const char* kind : {"socket", "pipe"})
      if (target.starts_with(std::string(kind) + ":[")) target = kind;
    ++kinds[target];
  }
  std::string out;
  for (const auto& [kind, n] : kinds)
    out += ostrel::Sprintf("%s%s %d", out.empty() ? "" : ", ", kind, n);
  return out;
}

struct Usage {
  int fds = 0;
  std::int64_t threads = 0;
  std::int64_t rss_mib = 0;
  static Usage Of(pid_t pid) {
    return {Descriptors(pid), StatusField(pid, "Threads:"), StatusField(pid, "VmRSS:") >> 10};
  }
  std::string Text() const {
    return ostrel::Sprintf("%d descriptors, %d threads, %d MiB", fds, threads, rss_mib);
  }
};

// Whether the host has taken every byte sent on `fds`: none waits in our send queues, and
// none in the receive queues of the host's ends of them (/proc/net/tcp, by our ports).
bool HostReadAll(const std::vector<int>& fds) {
  std::vector<std::string> ours;
  for (int fd : fds) {
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) return false;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    ours.push_back(ostrel::Sprintf("%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port)));
  }
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues;
    fields >> sl >> local >> remote >> state >> queues;
    const std::size_t colon = queues.find(':');
    if (colon == std::string::npos || std::stoul(queues.substr(colon + 1), nullptr, 16) == 0)
      continue;
    if (std::find(ours.begin(), ours.end(), remote) != ours.end()) return false;
  }
  return true;
}

// How a peer leaves.
// How a peer leaves, or (kCut) is closed once the host has cut it for a time-out.
enum class End { kCloseFrame, kFin, kReset, kCut };

// A FIN: what came is read first, so the kernel sends no reset in its place. A client's close
// frame is masked, a server's is not.
void Leave(int fd, End end, bool client = true) {
  if (fd < 0) return;
  if (end == End::kReset || end == End::kCut) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  } else {
    if (end == End::kCloseFrame) {
      const std::string close_frame =
          client ? std::string("\x88\x82\0\0\0\0\x03\xE8", 8) : std::string("\x88\x02\x03\xE8", 4);
      (void)attack::SendAll(fd, close_frame, 5s);
      // The host's close frame, or its FIN.
      (void)attack::ReadUntil(
          fd, 5s, [](std::string_view got) { return got.find('\x88') != std::string_view::npos; });
    }
    ::shutdown(fd, SHUT_WR);
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
  }
  ::close(fd);
}

std::string Get(std::string_view path, bool login) {
  return ostrel::Sprintf("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n", path,
                         login ? "Authorization: Basic " + attack::Base64(kLogin) + "\r\n" : "");
}

std::string UpgradeHead(std::string_view path, int port) {
  return ostrel::Sprintf(
      "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: http://127.0.0.1:%d\r\n\r\n",
      path, port, port);
}

// What the share tables hold, by the counters of the status pages: the console listener's
// connections and their addresses, the handlers of every lane, the peer budget's bytes and
// addresses (on "/plug/status", whose own request holds a connection and a handler), the
// connections of "net.tcpsvr" and of the relay's rover port (its status text says what it
// holds while it holds some).
using Holdings = std::map<std::string, std::int64_t>;

std::int64_t NumberAfter(const std::string& text, std::string_view key) {
  const std::size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + key.size());
}

Holdings HoldingsOf(int console) {
  auto page = [&](std::string_view path) {
    return Curl(ostrel::Sprintf("-u %s 'http://127.0.0.1:%d%s'", kLogin, console, path)).body;
  };
  Holdings out;
  const std::string status = page("/plug/status");
  for (const char* key :
       {"conn-held-n", "conn-addr-n", "req-held-n", "req-addr-n", "budget-held-n", "budget-addr-n"})
    out[key] = NumberAfter(status, ostrel::Sprintf("\"%s\":", key));
  const std::string tcpsvr = page("/plug/tcpsvr/status?type=99&json=1");
  out["net.tcpsvr conn-held-n"] = NumberAfter(tcpsvr, "\"conn-held-n\":");
  out["net.tcpsvr conn-addr-n"] = NumberAfter(tcpsvr, "\"conn-addr-n\":");
  const std::string relay = page("/plug/relay/status?type=99");
  out["rover port held"] = std::max<std::int64_t>(NumberAfter(relay, "held:"), 0);
  return out;
}

std::string Text(const Holdings& h) {
  std::string out;
  for (const auto& [key, n] : h)
    out += ostrel::Sprintf("%s%s %d", out.empty() ? "" : ", ", key, n);
  return out;
}

std::string FilePartHead(std::string_view field) {
  return ostrel::Sprintf(
      "--XB\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      field, field);
}

std::string UploadHead(std::size_t length) {
  return ostrel::Sprintf(
      "POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=XB\r\n"
      "Content-Length: %d\r\n\r\n",
      length);
}

// The ports and paths of the process, and the feed of its relay.
struct Site {
  int console = 0;
  int rovers = 0;
  int tcpsvr = 0;
  const PexhostProcess* proc = nullptr;
  sp::tcptest::Listener* source = nullptr;
  sp::tcptest::Sock* feed = nullptr;
};

// What a listener's fresh peer must get: the page, the file, the stored upload, the upgrade,
// the relay's stream; a raw TCP server keeps the connection.
using Probe = std::function<bool(const Site&)>;

bool ProbeConsole(const Site& site) {
  const int fd = attack::Dial(site.console, 0, kFrom);
  const bool ok =
      fd >= 0 && attack::SendAll(fd, Get("/plug/status", true)) && attack::ReadReply(fd) == 200;
  Leave(fd, End::kFin);
  return ok;
}

bool ProbeDownload(const Site& site) {
  const int fd = attack::Dial(site.console, 0, kFrom);
  const bool ok = fd >= 0 && attack::SendAll(fd, Get("/files/small.txt", false)) &&
                  attack::ReadReply(fd) == 200;
  Leave(fd, End::kFin);
  return ok;
}

bool ProbeUpload(const Site& site) {
  const std::string body = FilePartHead("upfile") + "fresh\r\n--XB--\r\n";
  const int fd = attack::Dial(site.console, 0, kFrom);
  const bool ok = fd >= 0 && attack::SendAll(fd, UploadHead(body.size()) + body) &&
                  attack::ReadReply(fd) == 200;
  Leave(fd, End::kFin);
  return ok;
}

Probe ProbeWs(std::string path) {
  return [path](const Site& site) {
    const int fd = attack::Dial(site.console, 0, kFrom);
    const bool ok = fd >= 0 && attack::SendAll(fd, UpgradeHead(path, site.console)) &&
                    attack::StatusOf(attack::ReadHeadBytes(fd)) == 101;
    Leave(fd, End::kCloseFrame);
    return ok;
  };
}

bool ProbeRovers(const Site& site) {
  sp::tcptest::Sock rover(attack::Dial(site.rovers, 0, kFrom));
  if (!rover.ok()) return false;
  if (!site.feed->ok()) *site.feed = site.source->Accept(20s);
  const std::string frame = CounterFrame(7);
  std::string got;
  // Sent until the new rover is on the fan-out.
  return testutil::Eventually(
      [&] {
        if (!site.feed->Send(frame)) return false;
        got += rover.Read(frame.size(), 100ms);
        return got.size() >= frame.size();
      },
      20s);
}

bool ProbeTcpServer(const Site& site) {
  const int fd = attack::Dial(site.tcpsvr, 0, kFrom);
  if (fd < 0) return false;
  // A refused connection is closed at accept.
  pollfd p{fd, POLLRDHUP, 0};
  const bool ok = ::poll(&p, 1, 500) == 0 && attack::SendAll(fd, "fresh");
  Leave(fd, End::kFin);
  return ok && !site.proc->OutputHas("a connection refused to " + std::string(kFrom));
}

// One way a peer of one listener ends: it arrives (the socket, -1 when it could not), then
// leaves as `end` says once the row's batch has arrived. `cost`: the descriptors the host may
// hold for it meanwhile.
// The relay's source streaming frames until the object goes.
class Stream : public attack::Looper {
 public:
  explicit Stream(sp::tcptest::Sock& feed) {
    Start([this, &feed] {
      (void)feed.Send(CounterFrame(++n_));  // a lost feed shows in the row's probe
      std::this_thread::sleep_for(2ms);     // the pace of the stream
    });
  }
  ~Stream() { Stop(); }

 private:
  std::uint32_t n_ = 0;
};

struct ServerRow {
  std::string name;
  std::function<int(const Site&)> arrive;
  End end;
  Probe probe;
  int cost = 1;
  int lives = kLives;
  // The relay's stream flows while the row's peers are there.
  bool stream = false;
};

int Dialled(int port, std::string_view bytes, int rcvbuf = 0) {
  const int fd = attack::Dial(port, rcvbuf, kFrom);
  if (fd >= 0 && !attack::SendAll(fd, bytes, 10s)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::function<int(const Site&)> Sends(std::string bytes, int rcvbuf = 0) {
  return [bytes, rcvbuf](const Site& site) { return Dialled(site.console, bytes, rcvbuf); };
}

// A page read whole, `n` times on one kept-alive connection.
std::function<int(const Site&)> Pages(int n) {
  return [n](const Site& site) {
    const int fd = attack::Dial(site.console, 0, kFrom);
    for (int i = 0; fd >= 0 && i < n; ++i) {
      if (!attack::SendAll(fd, Get("/plug/status", true)) || attack::ReadReply(fd) != 200) {
        Leave(fd, End::kReset);
        return -1;
      }
    }
    return fd;
  };
}

// An upgraded WebSocket, then `then` (a frame or part of one).
std::function<int(const Site&)> Upgraded(std::string path, std::string then = {}) {
  return [path, then](const Site& site) {
    const int fd = attack::Dial(site.console, 0, kFrom);
    if (fd < 0 || !attack::SendAll(fd, UpgradeHead(path, site.console)) ||
        attack::StatusOf(attack::ReadHeadBytes(fd)) != 101 || !attack::SendAll(fd, then)) {
      Leave(fd, End::kReset);
      return -1;
    }
    return fd;
  };
}

// The head of a text frame of 1000 bytes and its first 10.
std::string HalfFrame() {
  return std::string("\x81\xFE\x03\xE8\0\0\0\0", 8) + std::string(10, 'm');
}

std::vector<ServerRow> ServerRows() {
  const std::string slow_upload =
      UploadHead(2 << 20) + FilePartHead("upfile") + std::string(64 << 10, 'u');
  std::string parts = FilePartHead("upfile") + std::string(1 << 20, 'u');
  for (int i = 0; i < 990; ++i)
    parts += "\r\n" + FilePartHead("p" + std::to_string(i)) + "x";
  const std::string many_parts = UploadHead(parts.size() + 64) + parts;
  std::vector<ServerRow> rows = {
      {"console page, then FIN", Pages(1), End::kFin, ProbeConsole},
      {"console, 50 pages kept alive, then reset", Pages(50), End::kReset, ProbeConsole, 1, 3},
      {"console, mid-request FIN", Sends("GET /plug/status HTTP/1.1\r\nHost: 1"), End::kFin,
       ProbeConsole},
      {"console, mid-request reset", Sends("GET /plug/status HTTP/1.1\r\nHost: 1"), End::kReset,
       ProbeConsole},
      {"download, mid-response reset", Sends(Get("/files/big.bin", false), 4096), End::kReset,
       ProbeDownload, 2},
      {"download, mid-response FIN", Sends(Get("/files/big.bin", false), 4096), End::kFin,
       ProbeDownload, 2},
      {"upload, mid-upload FIN", Sends(slow_upload), End::kFin, ProbeUpload, 2},
      {"upload, mid-upload reset", Sends(slow_upload), End::kReset, ProbeUpload, 2},
      {"upload of 991 file parts, FIN before its end", Sends(many_parts), End::kFin, ProbeUpload, 2,
       kBatch},
      {"rover port, FIN", [](const Site& s) { return Dialled(s.rovers, ""); }, End::kFin,
       ProbeRovers},
      {"rover port, reset", [](const Site& s) { return Dialled(s.rovers, "", 4096); }, End::kReset,
       ProbeRovers},
      // A small receive buffer, as embedded receivers have, so the stream stalls at once.
      {"rover port, reading nothing until cut by the write time-out",
       [](const Site& s) { return Dialled(s.rovers, "", 2048); }, End::kCut, ProbeRovers, 1, kBatch,
       true},
      {"net.tcpsvr, FIN", [](const Site& s) { return Dialled(s.tcpsvr, "hello"); }, End::kFin,
       ProbeTcpServer},
      {"net.tcpsvr, reset", [](const Site& s) { return Dialled(s.tcpsvr, "hello"); }, End::kReset,
       ProbeTcpServer},
  };
  for (const char* path : {"/ws", "/ws23", "/wsold"}) {
    const std::string kind = ostrel::Sprintf("WebSocket %s, ", path);
    const std::string hello = std::string("\x81\x82\0\0\0\0{}", 8);
    rows.push_back({kind + "close frame", Upgraded(path, hello), End::kCloseFrame, ProbeWs(path)});
    rows.push_back({kind + "FIN", Upgraded(path, hello), End::kFin, ProbeWs(path)});
    rows.push_back({kind + "reset", Upgraded(path, hello), End::kReset, ProbeWs(path)});
    rows.push_back(
        {kind + "mid-message FIN", Upgraded(path, HalfFrame()), End::kFin, ProbeWs(path)});
    rows.push_back(
        {kind + "mid-handshake reset",
         [path](const Site& s) { return Dialled(s.console, UpgradeHead(path, s.console)); },
         End::kReset, ProbeWs(path)});
  }
  return rows;
}

class PeerEndTest : public PexhostTest {
 protected:
  void SetUp() override {
    PexhostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    max_files_ = kLimit;
    site_.rovers = FreePort();
    site_.tcpsvr = FreePort();
    std::filesystem::create_directories(Dir() / "pub");
    std::filesystem::create_directories(Dir() / "uploads");
    std::ofstream(Dir() / "pub" / "big.bin") << std::string(4 << 20, 'b');
    std::ofstream(Dir() / "pub" / "small.txt") << "small";
    WriteFile("appvars.json", R"({"webctrl.auth-password":"pw-ends"})");
  }

  // Starts the process with the listeners and the clients it dials (to the test's ports).
  void StartHost(int tcpclt_port, int wsclt_port) {
    WriteFile("appconf.json",
              ostrel::Sprintf(
                  R"([
      {"id":"relay","type":"plgs.zavvrs.cellpull","conf":{
        "subconf":{"conntype":"natstcpclient","addr":"127.0.0.1:%d"},
        "pubconf":{"conntype":"natstcpserver","addr":"127.0.0.1:%d"}}},
      {"id":"fs","type":"net.http.filesvr","conf":{"pattern":"/files/","path":"pub"}},
      {"id":"up","type":"net.http.fileupload","conf":{"pattern":"/up","root":"uploads",
        "allow-anonymous":1}},
      {"id":"ws","type":"net.ws.service","conf":{"serviceurl":"/ws"}},
      {"id":"ws23","type":"net.ws.serv.v2023","conf":{"serviceurl":"/ws23"}},
      {"id":"wsold","type":"net.ws.serv","conf":{"wsurl":"/wsold"}},
      {"id":"tcpsvr","type":"net.tcpsvr","conf":{"addr":"127.0.0.1:%d"}},
      {"id":"tcpclt","type":"net.tcpclt.raw","conf":{"remoteaddr":"127.0.0.1:%d"}},
      {"id":"wsclt","type":"net.wsclt.ex","conf":{"url":"ws://127.0.0.1:%d/feed"}}])",
                  source_.port(), site_.rovers, site_.tcpsvr, tcpclt_port, wsclt_port));
    {
      const ScopedEnv quarantine = SmallQuarantine();
      Start({"-configfile", "appconf.json"});
    }
    site_.console = port_;
    site_.proc = proc_.get();
    site_.source = &source_;
    site_.feed = &feed_;
    for (int port : {site_.rovers, site_.tcpsvr}) {
      ASSERT_TRUE(testutil::Eventually([&] { return testutil::PortOpen(port); }, 60s));
    }
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          for (const char* path : {"/files/small.txt", "/up", "/ws", "/ws23", "/wsold"}) {
            const int status = Curl(Url(path)).status;
            if (status == 0 || status == 401) return false;
          }
          return true;
        },
        60s))
        << proc_->Output();
  }

  // Waits for the process to give back what its peers took; the usage then.
  Usage Settled(const Usage& start, std::chrono::milliseconds limit = 20s) {
    Usage now;
    (void)testutil::Eventually(
        [&] {
          now = Usage::Of(proc_->Pid());
          return now.fds <= start.fds + kFdSlack && now.threads <= start.threads + kThreadSlack;
        },
        limit);
    return now;
  }

  void ExpectBack(const std::string& row, const Usage& start, const Usage& now) {
    const RssBudget rss = RssBudgetOf(kPlainRss, SanitizerOf(bin_));
    EXPECT_LE(now.fds, start.fds + kFdSlack)
        << row << ": " << now.Text() << " after " << start.Text();
    EXPECT_LE(now.threads, start.threads + kThreadSlack) << row << ": " << now.Text();
    EXPECT_LE(now.rss_mib, start.rss_mib + rss.kept) << row << ": " << now.Text();
  }

  Site site_;
  sp::tcptest::Listener source_;
  sp::tcptest::Sock feed_;
};

TEST_F(PeerEndTest, EveryListenerGivesBackWhatItsPeersTook) {
  sp::tcptest::Listener tcpclt, wsclt;  // dialled, never answered here
  StartHost(tcpclt.port(), wsclt.port());
  feed_ = source_.Accept(60s);
  ASSERT_TRUE(feed_.ok()) << proc_->Output();
  const Usage start = Usage::Of(proc_->Pid());
  const Holdings rest = HoldingsOf(site_.console);
  for (const auto& [key, n] : rest)
    ASSERT_GE(n, 0) << key << " is not on its status page: " << Text(rest);
  for (const ServerRow& row : ServerRows()) {
    const Usage before = Usage::Of(proc_->Pid());
    int arrived = 0;
    std::optional<Stream> stream;
    if (row.stream) stream.emplace(feed_);
    for (int done = 0; done < row.lives;) {
      std::vector<int> fds;
      for (int i = 0; i < kBatch && done < row.lives; ++i, ++done) {
        fds.push_back(row.arrive(site_));
        if (fds.back() >= 0) ++arrived;
      }
      std::erase(fds, -1);
      // Once the host has read what they sent, the batch holds what it costs, no more. Counted
      // until the count settles: a sanitizer's check of a dynamic type opens a pipe for a
      // moment (testutil/descriptors.h), which a count now and then sees.
      EXPECT_TRUE(testutil::Eventually([&] { return HostReadAll(fds); }, 20s)) << row.name;
      const int allowed = before.fds + kFdSlack + row.cost * static_cast<int>(fds.size());
      int held = 0;
      EXPECT_TRUE(
          testutil::Eventually([&] { return (held = Descriptors(proc_->Pid())) <= allowed; }, 5s))
          << row.name << ": " << held << " descriptors held while " << fds.size()
          << " peers wait, at most " << allowed << ": " << DescriptorKinds(proc_->Pid());
      if (row.end == End::kCut) {
        EXPECT_TRUE(testutil::Eventually(
            [&] { return Descriptors(proc_->Pid()) <= before.fds + kFdSlack; }, 30s))
            << row.name << ": the host never cut its peers\n"
            << proc_->Output().substr(0, 20000);
      }
      for (int fd : fds)
        Leave(fd, row.end);
      // The next batch is measured alone (a host that keeps them is caught below).
      (void)testutil::Eventually([&] { return Descriptors(proc_->Pid()) <= before.fds + kFdSlack; },
                                 5s);
    }
    stream.reset();
    EXPECT_EQ(arrived, row.lives) << row.name;
    ExpectBack(row.name, start, Settled(start));
    // Shares are floors: one not given back would still let the fresh peer in below.
    Holdings now;
    EXPECT_TRUE(
        testutil::Eventually([&] { return (now = HoldingsOf(site_.console)) == rest; }, 20s))
        << row.name << ": the share tables hold " << Text(now) << "; at rest " << Text(rest);
    EXPECT_TRUE(row.probe(site_)) << row.name << ": a fresh peer was not served\n"
                                  << proc_->Output().substr(0, 20000);
    // What a row kept would only fail the rows after it.
    ASSERT_FALSE(HasFailure()) << row.name;
  }
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(60s), 0) << proc_->Output();
}
// One way a dialled link ends: the test's server accepts the host's dial (and for a WebSocket
// answers its handshake), holds it past the client's short-link pause, then ends it.
struct ClientRow {
  std::string name;
  sp::tcptest::Listener* server;
  bool websocket;
  End end;
};

TEST_F(PeerEndTest, EveryClientTheHostDialsGivesBackWhatEachLinkTook) {
  constexpr int kLinks = 2;
  // The clients dial a link that lived less than this again only after a pause.
  constexpr auto kStable = 1100ms;
  sp::tcptest::Listener tcpclt, wsclt;
  StartHost(tcpclt.port(), wsclt.port());
  const std::vector<ClientRow> rows = {
      {"net.tcpclt.raw, FIN", &tcpclt, false, End::kFin},
      {"net.tcpclt.raw, reset", &tcpclt, false, End::kReset},
      {"relay's natstcpclient, FIN", &source_, false, End::kFin},
      {"relay's natstcpclient, reset", &source_, false, End::kReset},
      {"net.wsclt.ex, close frame", &wsclt, true, End::kCloseFrame},
      {"net.wsclt.ex, FIN", &wsclt, true, End::kFin},
      {"net.wsclt.ex, reset", &wsclt, true, End::kReset},
  };
  // Each client's first link, before anything is measured.
  std::vector<sp::tcptest::Sock> first;
  for (auto* server : {&tcpclt, &source_, &wsclt}) {
    first.push_back(server->Accept(60s));
    ASSERT_TRUE(first.back().ok()) << proc_->Output();
  }
  first.clear();
  const Usage start = Usage::Of(proc_->Pid());
  // The fresh link of a row, which must come as the others did, is the next row's first: one
  // dropped at once would be dialled again only after the pause.
  std::map<sp::tcptest::Listener*, sp::tcptest::Sock> fresh;
  for (const ClientRow& row : rows) {
    for (int i = 0; i <= kLinks; ++i) {
      sp::tcptest::Sock link =
          fresh[row.server].ok() ? std::move(fresh[row.server]) : row.server->Accept(30s);
      ASSERT_TRUE(link.ok()) << row.name << ": link " << i << " never came\n" << proc_->Output();
      if (i == kLinks) {
        fresh[row.server] = std::move(link);
        break;
      }
      if (row.websocket) {
        const std::string head = attack::ReadHeadBytes(link.fd());
        ASSERT_TRUE(
            link.Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                      WebSocketAcceptKey(head) + "\r\n\r\n"))
            << row.name;
      }
      // The link's life, not a wait for the host: a shorter one is dialled again only later.
      std::this_thread::sleep_for(kStable);
      Leave(::dup(link.fd()), row.end, false);
      link.Close();
    }
    ExpectBack(row.name, start, Settled(start));
    ASSERT_FALSE(HasFailure()) << row.name;
  }
  proc_->Signal(SIGTERM);
  EXPECT_EQ(proc_->WaitExit(60s), 0) << proc_->Output();
}

}  // namespace
}  // namespace pexhost::testing
