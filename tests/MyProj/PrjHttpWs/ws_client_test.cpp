// WsClient against a python3-websockets server: Origin from the URL, whole messages,
// first disconnect reason, the redial guard, pings and the silence drop on a manual-clock
// time wheel, links outliving the dial time-out; and dials over TLS naming their peer.
#include "MyProj/PrjHttpWs/ws_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "goutils/utils/wheel_test_clock.h"
#include "testutil/files.h"
#include "testutil/threads.h"

namespace myproj::prjhttpws {
namespace {

using testing::PyWsPeer;
using testing::ScopedCapture;
using testutil::Eventually;

TEST(WsOriginOfUrl, FollowsTheSchemeAndTheHostPart) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"ws://h:81/p/q", "http://h:81"},
      {"wss://h/p", "https://h"},
      {"ws://h:81", "http://h:81"},
      {"tcp://h:1/x", "http://tcp:"},
      {"", "http://"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WsOriginOfUrl(c.url), c.origin) << c.url;
}

// What a client's callbacks saw.
struct Seen {
  std::mutex mu;
  std::vector<std::string> frames;  // "type:data"
  std::atomic<int> connects{0}, dis{0}, sent{0}, connect_errs{0};
  std::vector<std::string> Frames() {
    std::lock_guard lock(mu);
    return frames;
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return frames.size();
  }
};

std::shared_ptr<WsClient> Watched(const std::shared_ptr<Seen>& seen, std::string url,
                                  ostrel::Clock& clock) {
  auto c = NewWsClient(std::move(url), "", clock);
  c->OnConnect = [seen](WsClient& self) {
    EXPECT_FALSE(self.IsConnected());  // connected is set after the callback
    seen->connects++;
  };
  c->OnDis = [seen](WsClient&) { seen->dis++; };
  c->OnSent = [seen](WsClient&, std::uint8_t, const ostrel::Bytes&) { seen->sent++; };
  c->OnConnectErr = [seen](WsClient&, const ostrel::Error&) { seen->connect_errs++; };
  c->OnRecv = [seen](WsClient&, std::uint8_t type, const ostrel::Bytes& data) {
    std::lock_guard lock(seen->mu);
    seen->frames.push_back(std::to_string(type) + ":" + data.str());
  };
  return c;
}

// A certificate for 127.0.0.1 and its key that the process's TLS context trusts: made once,
// before the context's first use reads the trust store.
struct TlsFiles {
  TlsFiles() {
    goutils::gohttp::testing::RunCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
        " -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null");
    ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  }
  testutil::TempFolder dir;
  std::string cert = dir.Path("c.pem");
  std::string key = dir.Path("k.pem");
};
const TlsFiles& TrustedTlsFiles() {
  static const TlsFiles files;
  return files;
}

TEST(WsClient, ExchangesWholeMessagesWithAnIndependentServer) {
  PyWsPeer peer;
  ScopedCapture capture;
  ostrel::ManualClock clock;
  auto seen = std::make_shared<Seen>();
  auto c = Watched(seen, "", clock);
  c->RetryDelay = std::chrono::milliseconds(20);
  c->MaxMessageBytes = 1000;
  auto sends = std::make_shared<goutils::utils::MonitorSpeedSizeRec>();
  c->Monitor_SendSize = sends;
  c->Start();
  c->Start();
  EXPECT_TRUE(capture.log->Has("已经启动,不要重复开启"));
  ASSERT_TRUE(Eventually([&] { return seen->connect_errs.load() >= 1; }));  // no URL yet
  EXPECT_EQ(ostrel::ErrText(c->SendMsg(1, ostrel::Bytes::Copy("x"))), "尚未建立连接...");

  std::string url = peer.Url("/x");
  std::string origin = "http://127.0.0.1:" + std::to_string(peer.Port());
  EXPECT_TRUE(c->ConfigWsReqUrl(url, ""));
  EXPECT_FALSE(c->ConfigWsReqUrl(url, ""));
  EXPECT_EQ(c->GetOriginUrl(), origin);
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
  EXPECT_EQ(c->RemoteAddr(), url);
  EXPECT_EQ(c->ConnN(), 1);

  ASSERT_FALSE(c->SendMsg(1, ostrel::Bytes::Copy("hello 中")));
  ASSERT_FALSE(c->SendMsg(1, ostrel::Bytes::Copy("frag:abcdef")));
  ASSERT_FALSE(c->SendMsg(1, ostrel::Bytes::Copy("sayb:xy")));
  ASSERT_TRUE(Eventually([&] { return seen->Count() == 3; }));
  EXPECT_EQ(seen->Frames(),
            (std::vector<std::string>{
                R"(1:{"__topic": "seen", "__msg": "hello \u4e2d", "origin": ")" + origin + "\"}",
                "1:abcdef", "2:xy"}));
  // A write's completion may run after the peer's answer to it has been read.
  EXPECT_TRUE(Eventually([&] { return seen->sent.load() == 3; })) << seen->sent.load();
  EXPECT_EQ(sends->CurrN.load(), 3);
  EXPECT_EQ(sends->CurrSize.load(), 9 + 11 + 7);

  // Over the message limit: the link is dropped with the read error and dialled again.
  ASSERT_FALSE(c->SendMsg(1, ostrel::Bytes::Copy("big:2000")));
  ASSERT_TRUE(Eventually([&] { return seen->dis.load() == 1 && c->ConnN() == 2; }));
  EXPECT_NE(c->DisMsg().find("]接收出现异常:"), std::string::npos) << c->DisMsg();
  EXPECT_EQ(seen->Count(), 3u);
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));

  // The first reason stands; the read error that follows does not replace it.
  c->RequestDisconnect("x");
  ASSERT_TRUE(Eventually([&] { return seen->dis.load() == 2; }));
  EXPECT_TRUE(c->DisMsg().starts_with("[") && c->DisMsg().ends_with("]x")) << c->DisMsg();
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
  c->Stop();
  EXPECT_TRUE(c->WaitFor(std::chrono::seconds(20)));
  EXPECT_EQ(seen->dis.load(), 3);
  EXPECT_TRUE(c->DisMsg().ends_with("]停止服务")) << c->DisMsg();
  EXPECT_EQ(seen->connects.load(), 3);
  EXPECT_TRUE(c->Terminated());
}

// A Stop that lands after the connection is stored and before the client calls it connected
// (OnConnect runs just there) keeps its reason, on the first connection as on a later one,
// whose predecessor left a reason of its own.
TEST(WsClient, AStopWhileConnectingKeepsItsReason) {
  PyWsPeer peer;
  for (int stop_on : {1, 2}) {
    SCOPED_TRACE(stop_on);
    ostrel::ManualClock clock;
    auto c = NewWsClient(peer.Url("/"), "", clock);
    c->RetryDelay = std::chrono::hours(1);
    std::atomic<int> connects{0};
    c->OnConnect = [&connects, stop_on](WsClient& self) {
      if (++connects == stop_on) self.Stop();
    };
    c->Start();
    if (stop_on == 2) {
      ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
      clock.Advance(std::chrono::seconds(2));  // a link that lived: dialled again at once
      c->RequestDisconnect("first");
    }
    ASSERT_TRUE(c->WaitFor(std::chrono::seconds(20)));
    EXPECT_EQ(connects.load(), stop_on);
    EXPECT_TRUE(c->DisMsg().ends_with("]停止服务")) << c->DisMsg();
  }
}

TEST(WsClient, RedialsAtOnceOnlyAfterALinkThatLived) {
  PyWsPeer peer;
  ostrel::ManualClock clock;
  // A peer that drops each link at once: with the clock standing still every link is short,
  // so the client waits out the (hour-long) delay instead of dialling in a loop.
  auto seen = std::make_shared<Seen>();
  auto shorty = Watched(seen, peer.Url("/short"), clock);
  shorty->RetryDelay = std::chrono::hours(1);
  shorty->Start();
  ASSERT_TRUE(Eventually([&] { return seen->dis.load() == 1; }));
  shorty->Stop();
  EXPECT_TRUE(shorty->WaitFor(std::chrono::seconds(20)));  // the wait ends with Stop
  EXPECT_EQ(shorty->ConnN(), 1);

  auto seen2 = std::make_shared<Seen>();
  auto lived = Watched(seen2, peer.Url("/"), clock);
  lived->RetryDelay = std::chrono::hours(1);
  lived->Start();
  ASSERT_TRUE(Eventually([&] { return lived->IsConnected(); }));
  clock.Advance(std::chrono::seconds(2));
  ASSERT_FALSE(lived->SendMsg(1, ostrel::Bytes::Copy("bye")));
  ASSERT_TRUE(Eventually([&] { return lived->ConnN() == 2 && lived->IsConnected(); }));
  lived->Stop();
  EXPECT_TRUE(lived->WaitFor(std::chrono::seconds(20)));
}

TEST(WsClient, PingsKeepALinkAndSilenceDropsIt) {
  PyWsPeer peer;
  goutils::utils::testing_rig::WheelRig rig(std::chrono::milliseconds(100),
                                            ostrel::Time::Unix(1700000000, 0));
  rig.Start();
  auto seen = std::make_shared<Seen>();
  auto c = Watched(seen, peer.Url("/"), rig.clock);
  c->RetryDelay = std::chrono::hours(1);
  c->Wheel = rig.tw.get();
  c->CheckStartPingTask();
  c->CheckStartPingTask();
  c->Start();
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
  auto pongs = [&] {
    auto f = seen->Frames();
    return std::count(f.begin(), f.end(), "1:pinged");
  };
  // A ping every 20 s; each pong (and the peer's "pinged") keeps the silence check quiet.
  for (int i = 1; i <= 4; i++) {
    rig.Step(200);
    ASSERT_TRUE(Eventually([&] { return pongs() == i; })) << i;
  }
  EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(c->ConnN(), 1);
  // A peer that stops answering is dropped 30 to 60 s after its last frame.
  ASSERT_FALSE(c->SendMsg(1, ostrel::Bytes::Copy("freeze")));
  ASSERT_TRUE(Eventually([&] { return seen->sent.load() == 1; }));
  for (int i = 0; i < 1200 && seen->dis.load() == 0; i++)
    rig.Step();
  ASSERT_TRUE(Eventually([&] { return seen->dis.load() == 1; }));
  EXPECT_TRUE(c->DisMsg().ends_with("]PONG超时断线")) << c->DisMsg();
  peer.Kill();
  c->Stop();
  EXPECT_TRUE(c->WaitFor(std::chrono::seconds(20)));
}

// The dial time-out bounds the dial only: a link it made lives on past it, carrying messages,
// with no redial. The dial's deadline runs on the system's clock in the socket layer, so only a
// link that keeps talking for many time-outs shows it was not left running.
TEST(WsClient, ALinkOutlivesTheDialTimeOut) {
  constexpr auto kDialTimeout = std::chrono::milliseconds(300);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    const TlsFiles& files = TrustedTlsFiles();
    PyWsPeer peer(0, tls ? files.cert : "", tls ? files.key : "");
    ostrel::ManualClock clock;
    auto seen = std::make_shared<Seen>();
    auto c = Watched(seen, peer.Url("/"), clock);
    c->DialTimeout = kDialTimeout;
    c->RetryDelay = std::chrono::hours(1);
    c->Start();
    ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
    const auto up = std::chrono::steady_clock::now();
    int said = 0;
    while (std::chrono::steady_clock::now() - up < 10 * kDialTimeout) {
      const std::string word = "w" + std::to_string(++said);
      ASSERT_FALSE(c->SendMsg(1, ostrel::Bytes::Copy("say:" + word)));
      ASSERT_TRUE(Eventually([&] { return seen->Count() == static_cast<std::size_t>(said); }))
          << c->DisMsg();
      ASSERT_EQ(seen->Frames().back(), "1:" + word);
    }
    EXPECT_EQ(seen->dis.load(), 0) << c->DisMsg();
    EXPECT_EQ(c->ConnN(), 1);
    c->Stop();
    EXPECT_TRUE(c->WaitFor(std::chrono::seconds(20)));
  }
}

// A write the connection took and that fails later, on an I/O thread (the peer went away
// while it was under way), reaches OnSendErr as a refused one does.
TEST(WsClient, AWriteThatFailsLaterReachesOnSendErr) {
  PyWsPeer peer;
  ostrel::ManualClock clock;
  auto c = NewWsClient(peer.Url("/"), "", clock);
  c->RetryDelay = std::chrono::hours(1);
  std::atomic<int> sent{0};
  std::mutex mu;
  std::vector<std::string> failed;  // "type:size"
  c->OnSent = [&](WsClient&, std::uint8_t, const ostrel::Bytes&) { sent++; };
  c->OnSendErr = [&](WsClient&, std::uint8_t type, const ostrel::Bytes& data,
                     const ostrel::Error& err) {
    EXPECT_TRUE(err);
    std::lock_guard lock(mu);
    failed.push_back(std::to_string(type) + ":" + std::to_string(data.size()));
  };
  c->Start();
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
  // The peer stops reading; a message larger than every socket buffer on the way stays
  // half-written until the peer is killed.
  constexpr std::size_t kBig = 64 << 20;
  ASSERT_FALSE(c->SendMsg(1, ostrel::Bytes::Copy("freeze")));
  ASSERT_FALSE(c->SendMsg(2, ostrel::Bytes::Own(std::string(kBig, 'x'))));
  ASSERT_TRUE(Eventually([&] { return sent.load() == 2; }));  // both taken by the connection
  peer.Kill();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !failed.empty();
  }));
  c->Stop();
  EXPECT_TRUE(c->WaitFor(std::chrono::seconds(20)));
  std::lock_guard lock(mu);
  EXPECT_EQ(failed, std::vector<std::string>{"2:" + std::to_string(kBig)});
}

// A server that stops reading keeps its link: the oldest frames its full queue holds make
// room for the newest, counted and logged once as each burst of drops begins and once with
// its count when it reads again, and everything else reaches it (it answers each message) in
// order, the newest included.
TEST(WsClient, FramesPastAFullQueueDropTheOldestCountedAndLoggedAndTheLinkStays) {
  ScopedCapture cap;
  PyWsPeer peer;
  testutil::TempFolder dir;
  const std::string release = dir.Path("release");
  ostrel::ManualClock clock;
  auto c = NewWsClient(peer.Url("/"), "", clock);
  c->LogType = "wsdrops";
  c->RetryDelay = std::chrono::hours(1);
  std::mutex mu;
  std::vector<int> answered;
  c->OnRecv = [&](WsClient&, std::uint8_t, const ostrel::Bytes& data) {
    const std::string_view text = data.view();
    const std::size_t at = text.find("\"__msg\": \"");
    if (text.find("\"__topic\": \"seen\"") == std::string_view::npos ||
        at == std::string_view::npos)
      return;
    std::lock_guard lock(mu);
    answered.push_back(std::stoi(std::string(text.substr(at + 10, 4))));
  };
  std::atomic<int> offered{0};
  c->OnSent = [&](WsClient&, std::uint8_t, const ostrel::Bytes&) { offered++; };
  c->Start();
  ASSERT_TRUE(Eventually([&] { return c->IsConnected(); }));
  ASSERT_FALSE(c->SendMsg(1, ostrel::Bytes::Copy("hold:" + release)));
  // More than the queue's 8 MiB and every socket buffer on the way; the server reads again
  // once every frame was offered to the connection.
  constexpr int kSent = 40;
  for (int i = 0; i < kSent; ++i) {
    std::string block(1 << 20, 'x');
    block.replace(0, 4, ostrel::Sprintf("%04d", i));
    ASSERT_FALSE(c->SendMsg(1, ostrel::Bytes::Copy(block)));
  }
  ASSERT_TRUE(Eventually([&] { return offered.load() == kSent + 1; }));
  { std::ofstream(release).put('1'); }
  // Every frame answered or dropped, and every burst of drops told with its count once the
  // server took frames again (a loaded machine may see the queue fill, drain and fill again
  // before the sockets' buffers are full: each burst is told).
  const std::string who = "|wsdrops|[" + peer.Url("/") + "]";
  testing::DropBursts bursts;
  const auto settled = [&] {
    std::vector<std::string> lines = cap.log->Lines();
    std::erase_if(lines, [&](const std::string& l) { return l.find(who) == std::string::npos; });
    bursts = testing::ReadDropBursts(lines);
    std::lock_guard lock(mu);
    return bursts.counted > 0 && static_cast<std::uint64_t>(bursts.counted) == c->DroppedN() &&
           answered.size() + c->DroppedN() == kSent;
  };
  ASSERT_TRUE(Eventually(settled, std::chrono::seconds(60)))
      << answered.size() << " answered, " << c->DroppedN() << " dropped, " << bursts.counted
      << " told";
  ASSERT_EQ(bursts.open.size(), 1u);
  EXPECT_EQ(bursts.open.begin()->second, 0);
  EXPECT_TRUE(cap.log->Has(who + "dropping blocks for the peer: websocket: send queue full"));
  {
    // In order, the newest last.
    std::lock_guard lock(mu);
    EXPECT_TRUE(std::is_sorted(answered.begin(), answered.end()));
    EXPECT_EQ(std::adjacent_find(answered.begin(), answered.end()), answered.end());
    EXPECT_EQ(answered.back(), kSent - 1);
  }
  EXPECT_EQ(c->ConnN(), 1);
  EXPECT_TRUE(c->IsConnected());
  c->Stop();
  EXPECT_TRUE(c->WaitFor(std::chrono::seconds(20)));
}

TEST(WsDial, OverTlsNamesItsPeer) {
  const TlsFiles& tls = TrustedTlsFiles();
  PyWsPeer peer(0, tls.cert, tls.key);
  auto [conn, err] = goutils::gohttp::WsDial(peer.Url("/"), "https://127.0.0.1");
  ASSERT_FALSE(err) << err->Error();
  EXPECT_EQ(conn->RemoteAddr(), "127.0.0.1:" + std::to_string(peer.Port()));
  std::mutex mu;
  std::string got;
  conn->StartReading(
      [&](std::uint8_t, const ostrel::Bytes& data) {
        std::lock_guard lock(mu);
        got = data.str();
      },
      [](const ostrel::Error&) {});
  ASSERT_FALSE(conn->Enqueue(1, ostrel::Bytes::Copy(std::string_view("say:over tls"))));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return got == "over tls";
  }));
  conn->Close();
}

}  // namespace
}  // namespace myproj::prjhttpws
