// The WebSocket bridge plug-in against a python3-websockets server that reports every frame
// it receives (subscriptions forwarded once, never for "*" or before a client exists,
// publications in call order, reconnects, the action and status pages) and against the
// topic service of this project (a round trip between two bridges).
#include "plg/plgnet/ws_clt_ex_plg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "MyProj/PrjHttpWs/ws_client.h"
#include "MyProj/PrjHttpWs/ws_http_clt.h"
#include "MyProj/PrjHttpWs/ws_http_service.h"
#include "MyProj/PrjHttpWs/ws_test_util.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/test_server.h"
#include "goutils/utils/factory_vars.h"
#include "testutil/files.h"
#include "testutil/servers.h"
#include "testutil/threads.h"
#include "ws_clt_fixture.h"

extern char** environ;

namespace plg::plgnet {
namespace {

using myproj::wrapper::SuperValue;
using testutil::Eventually;

// ws_clt_peer.py, started with pipes to its standard input and output; `tls` holds its
// port, certificate and key files for a wss:// peer.
class PyTopicPeer {
 public:
  explicit PyTopicPeer(std::vector<std::string> tls = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const char* src = std::getenv("PEX_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/plg/plgnet/ws_clt_peer.py";
    std::string python = "/usr/bin/python3";
    std::vector<char*> argv = {python.data(), script.data()};
    for (std::string& arg : tls)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, python.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] { Read(); });
    EXPECT_TRUE(Eventually([&] { return !Lines("port ").empty(); }));
    auto port = Lines("port ");
    port_ = port.empty() ? 0 : std::stoi(port[0]);
  }
  ~PyTopicPeer() {
    ::close(to_);  // the script ends when its input closes
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
    ::close(from_);
  }

  int Port() const { return port_; }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Sends the text to every connection and waits until it went out.
  void Send(const std::string& text) { Command("send " + text); }
  void Drop() { Command("drop"); }
  // The rest of each line that begins with `prefix`, in order.
  std::vector<std::string> Lines(const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    return out;
  }
  // The text frames received, decoded.
  std::vector<std::string> Frames() {
    std::vector<std::string> out;
    for (const auto& hex : Lines("recv ")) {
      std::string f;
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        f += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      out.push_back(std::move(f));
    }
    return out;
  }
  // Waits for n frames; true when exactly n arrived.
  bool FramesAre(std::size_t n) {
    return Eventually([&] { return Frames().size() >= n; }) && Frames().size() == n;
  }

 private:
  void Command(const std::string& line) {
    const std::size_t before = Lines("done ").size();
    testing::WriteAll(to_, line + "\n");
    EXPECT_TRUE(Eventually([&] { return Lines("done ").size() > before; })) << line;
  }
  void Read() {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        std::lock_guard lock(mu_);
        lines_.push_back(pending.substr(0, eol));
        pending.erase(0, eol + 1);
      }
    }
  }

  pid_t pid_ = 0;
  int to_ = -1, from_ = -1, port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// What a local subscriber received, as "topic|value", and whether every delivery came with
// the client's connection as sender and the bridge as tag.
struct LocalSub {
  std::mutex mu;
  std::vector<std::string> got;
  bool senders_ok = true;
  std::shared_ptr<ProjWsCltExPlug> bridge;

  goutils::utils::SubscribeCallBack Callback() {
    return [this](const ostrel::Value& sender, std::string_view topic, const ostrel::Value&,
                  const ostrel::Value& data, const ostrel::Value& tag, bool&) {
      std::string text;
      if (auto doc = data.As<SuperValue>()) {
        text = doc->AsJSONBytesEx(false, false).str();
      } else {
        text = data.kind() == ostrel::Kind::String ? data.AsString() : "?";
      }
      std::lock_guard lock(mu);
      got.push_back(std::string(topic) + "|" + text);
      auto client = bridge->Client();
      senders_ok =
          senders_ok && client && sender.As<myproj::prjhttpws::WsClient>().get() == &client->Ws();
      senders_ok = senders_ok && tag.As<ProjWsCltExPlug>() == bridge;
      return true;
    };
  }
  std::vector<std::string> Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

// A link younger than a second is dialled again only after the client's retry delay.
void LetTheLinkAge() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

// "[yyyy-mm-dd hh:mm:ss]"
bool IsStamp(std::string_view s) {
  const std::string_view form = "[dddd-dd-dd dd:dd:dd]";
  if (s.size() != form.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != form[i]) {
      return false;
    }
  }
  return true;
}

std::string Subscribe(std::string_view channels, bool attach = true) {
  return ostrel::Sprintf(R"({"__topic":"/cmd","cmd":"subscribe","channels":"%s"%s})", channels,
                         attach ? R"(,"request-attach":0)" : "");
}

std::string Unsubscribe(std::string_view channels) {
  return ostrel::Sprintf(R"({"__topic":"/cmd","cmd":"unsubscribe","channels":"%s"})", channels);
}

TEST(WsCltExPlug, ForwardsSubscriptionsOnceAndDeliversServerMessagesToLocalSubscribers) {
  PyTopicPeer peer;
  goutils::utils::RegisterFactoryVar(ostrel::Value("wsclt-py-url"), ostrel::Value(peer.Url()));
  auto bridge =
      testing::Load<ProjWsCltExPlug>("wsclt-py", "net.wsclt.ex", R"({"url":"$$wsclt-py-url$$"})");
  ASSERT_TRUE(bridge && bridge->Client());
  ASSERT_TRUE(Eventually([&] { return bridge->Client()->IsConnected(); }));
  // The client can see its link before the peer has written its line.
  ASSERT_TRUE(Eventually([&] { return !peer.Lines("open ").empty(); }));
  EXPECT_EQ(peer.Lines("open "),
            std::vector<std::string>{"http://127.0.0.1:" + std::to_string(peer.Port())});
  EXPECT_EQ(bridge->ConnN(), 1);

  LocalSub a, b, all;
  a.bridge = b.bridge = all.bridge = bridge;
  bridge->SubscribeChannel("t1", ostrel::Value("a"), a.Callback());
  bridge->SubscribeChannel("t1", ostrel::Value("b"), b.Callback());
  bridge->SubscribeChannel("*", ostrel::Value("all"), all.Callback());
  ASSERT_TRUE(peer.FramesAre(1));
  EXPECT_EQ(peer.Frames()[0], Subscribe("t1"));

  peer.Send(R"({"__topic":"t1","__msg":"hello"})");
  peer.Send(R"({"__topic":"t1","a":[1,"中"]})");
  peer.Send(R"({"__topic":"t2","__msg":"nobody"})");
  const std::vector<std::string> want = {"t1|hello", R"(t1|{"a":[1,"中"]})"};
  ASSERT_TRUE(Eventually([&] { return a.Got().size() == 2 && b.Got().size() == 2; }));
  EXPECT_EQ(a.Got(), want);
  EXPECT_EQ(b.Got(), want);
  EXPECT_TRUE(a.senders_ok && b.senders_ok);

  // The server forgets the topic only when its last local subscriber leaves.
  EXPECT_TRUE(bridge->UnsubscribeChannel("t1", ostrel::Value("a")));
  EXPECT_FALSE(bridge->UnsubscribeChannel("t1", ostrel::Value("a")));
  EXPECT_TRUE(bridge->UnsubscribeChannel("t1", ostrel::Value("b")));
  EXPECT_TRUE(bridge->UnsubscribeChannel("*", ostrel::Value("all")));
  ASSERT_TRUE(peer.FramesAre(2));
  EXPECT_EQ(peer.Frames()[1], Unsubscribe("t1"));

  // After the server drops the link, every remembered topic is subscribed in one command.
  bridge->SubscribeChannel("t9", ostrel::Value("a"), a.Callback());
  bridge->SubscribeChannel("t3", ostrel::Value("a"), a.Callback());
  ASSERT_TRUE(peer.FramesAre(4));
  LetTheLinkAge();
  peer.Drop();
  ASSERT_TRUE(peer.FramesAre(5));
  EXPECT_EQ(peer.Frames()[4], Subscribe("t3,t9"));
  EXPECT_EQ(bridge->ConnN(), 2);
  EXPECT_EQ(all.Got().size(), 0u);
  testing::Unload("wsclt-py");
  goutils::utils::UnRegisterFactoryVar(ostrel::Value("wsclt-py-url"));
}

TEST(WsCltExPlug, PublishesInCallOrderAndCountsFailedPublications) {
  auto bridge = testing::Load<ProjWsCltExPlug>("wsclt-pub", "net.wsclt.ex", "{}");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->Client(), nullptr);
  // Before any "url" the call succeeds and the failure shows on the status page.
  const ostrel::Value one[] = {ostrel::Value("x")};
  EXPECT_FALSE(bridge->SendKVs("p", one));
  ASSERT_TRUE(Eventually([&] { return bridge->PubErrN() == 1; }));
  EXPECT_TRUE(bridge->LastWarn().ends_with("]推送异常:WS连接尚未进行创建")) << bridge->LastWarn();

  PyTopicPeer peer;
  EXPECT_FALSE(
      bridge->ReloadConf(testing::JsonDoc(ostrel::Sprintf(R"({"url":"%s"})", peer.Url()))));
  ASSERT_TRUE(Eventually([&] { return bridge->Client()->IsConnected(); }));

  SuperValue doc = testing::JsonDoc(R"({"x":1})");
  const ostrel::Value kv[] = {ostrel::Value("k"), ostrel::Value("v"), ostrel::Value("n"),
                              ostrel::Value(2)};
  const ostrel::Value odd[] = {ostrel::Value("k"), ostrel::Value("v"), ostrel::Value("n")};
  EXPECT_FALSE(bridge->SendKVs("p1", one));
  EXPECT_FALSE(bridge->SendKVs("p2", kv));
  EXPECT_FALSE(bridge->SendKVs("p3", odd));
  EXPECT_FALSE(
      bridge->DispatchData("p4", {}, ostrel::Value(std::make_shared<SuperValue>(doc)), {}));
  EXPECT_FALSE(bridge->DispatchData("p5", {}, ostrel::Value(R"({"y":2})"), {}));
  for (int i = 0; i < 200; ++i)
    EXPECT_FALSE(bridge->SendKVs("seq", std::array{ostrel::Value(std::to_string(i))}));

  ASSERT_TRUE(peer.FramesAre(204));
  auto frames = peer.Frames();
  EXPECT_EQ(frames[0], R"({"__topic":"p1","__msg":"x"})");
  EXPECT_EQ(frames[1], "{\r\n  \"k\":\"v\",\r\n  \"n\":2,\r\n  \"__topic\":\"p2\"\r\n}");
  EXPECT_EQ(frames[2], "{\r\n  \"x\":1,\r\n  \"__topic\":\"p4\"\r\n}");
  EXPECT_EQ(frames[3], R"({"__topic":"p5", "y":2})");
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(frames[4 + i], ostrel::Sprintf(R"({"__topic":"seq","__msg":"%d"})", i));
  // The caller's document is its own again after the call.
  EXPECT_FALSE(doc.Exists("__topic"));
  EXPECT_EQ(bridge->PubErrN(), 2);
  EXPECT_TRUE(bridge->LastWarn().ends_with("]推送异常:kv Pairs 长度必须是双数"))
      << bridge->LastWarn();
  testing::Unload("wsclt-pub");
}

TEST(WsCltExPlug, KeepsEarlySubscriptionsLocalAndFollowsItsSettings) {
  auto bridge = testing::Load<ProjWsCltExPlug>("wsclt-set", "net.wsclt.ex", "{}");
  ASSERT_TRUE(bridge);
  auto status = bridge->StatusDoc();
  EXPECT_EQ(status.StringByName("ws-host", "?"), "");
  EXPECT_EQ(status.StringByName("ws-sub-topic", "?"), "");
  EXPECT_FALSE(status.BoolByName("connected", true));
  EXPECT_EQ(status.StringByName("lastdis", "?"), "");
  LocalSub sub;
  sub.bridge = bridge;
  bridge->SubscribeChannel("early", ostrel::Value("s"), sub.Callback());

  PyTopicPeer first, second;
  EXPECT_FALSE(bridge->ReloadConf(
      testing::JsonDoc(ostrel::Sprintf(R"({"url":"%s","request-attach":-1})", first.Url()))));
  ASSERT_TRUE(Eventually([&] { return bridge->Client()->IsConnected(); }));
  bridge->SubscribeChannel("late", ostrel::Value("s"), sub.Callback());
  ASSERT_TRUE(first.FramesAre(1));
  EXPECT_EQ(first.Frames()[0], Subscribe("late", false));

  EXPECT_FALSE(bridge->ReloadConf(testing::JsonDoc(R"({"wssubtag":0})")));
  bridge->SubscribeChannel("off", ostrel::Value("s"), sub.Callback());
  EXPECT_FALSE(bridge->ReloadConf(testing::JsonDoc(R"({"wssubtag":1,"request-attach":3})")));
  bridge->SubscribeChannel("on", ostrel::Value("s"), sub.Callback());
  ASSERT_TRUE(first.FramesAre(2));
  EXPECT_EQ(first.Frames()[1],
            R"({"__topic":"/cmd","cmd":"subscribe","channels":"on","request-attach":3})");

  // A new URL drops the link and dials it, subscribing what the client remembers.
  LetTheLinkAge();
  EXPECT_FALSE(
      bridge->ReloadConf(testing::JsonDoc(ostrel::Sprintf(R"({"url":"%s"})", second.Url()))));
  ASSERT_TRUE(second.FramesAre(1));
  EXPECT_EQ(second.Frames()[0],
            R"({"__topic":"/cmd","cmd":"subscribe","channels":"late,on","request-attach":3})");
  ASSERT_TRUE(Eventually([&] { return first.Lines("close").size() == 1u; }));
  status = bridge->StatusDoc();
  EXPECT_NE(status.StringByName("lastdis", "").find("]连接参数改变"), std::string::npos);
  EXPECT_EQ(status.StringByName("ws-sub-topic", ""), "late,on,");
  EXPECT_EQ(status.StringByName("ws-host", ""),
            second.Url() + ",http://127.0.0.1:" + std::to_string(second.Port()));

  auto [value, err] = bridge->OnObjectNotify({}, 2, ostrel::Value("{}"));
  EXPECT_EQ(ostrel::ErrText(err), "非法的JSON配置");
  testing::Unload("wsclt-set");
}

TEST(WsCltExPlug, ActionPageBreaksTheLinkAndReleaseEndsIt) {
  PyTopicPeer peer;
  auto bridge = testing::Load<ProjWsCltExPlug>("wsclt-do", "net.wsclt.ex",
                                               ostrel::Sprintf(R"({"url":"%s"})", peer.Url()));
  ASSERT_TRUE(bridge);
  ASSERT_TRUE(Eventually([&] { return bridge->Client()->IsConnected(); }));

  EXPECT_NE(testing::DoPage(*bridge, "").body.find("请求断线"), std::string::npos);
  EXPECT_EQ(peer.Lines("close").size(), 0u);
  LetTheLinkAge();
  auto reply = testing::DoPage(*bridge, "action=1");
  EXPECT_EQ(reply.body, R"({"code":0,"msg":"\u8BF7\u6C42\u65AD\u7EBF\u6210\u529F!"})");
  ASSERT_TRUE(Eventually([&] { return bridge->ConnN() == 2 && bridge->Client()->IsConnected(); }));
  ASSERT_TRUE(Eventually([&] { return peer.Lines("open ").size() >= 2u; }));
  EXPECT_EQ(peer.Lines("open ").size(), 2u);

  auto status = bridge->StatusDoc();
  const char* keys[] = {"send-info", "recv-info",    "conn-n",    "pub-err-n",
                        "drop-n",    "pub-worker",   "lastwarn",  "ex",
                        "ws-host",   "ws-sub-topic", "connected", "lastdis"};
  ASSERT_EQ(status.Count(), static_cast<std::int64_t>(std::size(keys)));
  for (std::size_t i = 0; i < std::size(keys); ++i)
    EXPECT_EQ(status.KeyNameByIndex(static_cast<std::int64_t>(i)), keys[i]);
  // The client's time of the disconnect, then the time inside the reason.
  const std::string lastdis = status.StringByName("lastdis", "");
  EXPECT_TRUE(IsStamp(lastdis.substr(0, 21)) && IsStamp(lastdis.substr(21, 21)) &&
              lastdis.substr(42) == "HttpDo请求断线!")
      << lastdis;
  EXPECT_TRUE(status.BoolByName("connected", false));
  EXPECT_EQ(status.AsInt64("conn-n", 0), 2);
  auto page = testing::Status(*bridge, "type=99&json=1").body;
  EXPECT_NE(page.find("ws-sub-topic"), std::string::npos) << page;  // always the table page

  testing::Unload("wsclt-do");
  ASSERT_TRUE(Eventually([&] { return peer.Lines("close").size() == 2; }));
  EXPECT_TRUE(bridge->Client()->GetTerminated());
  EXPECT_TRUE(bridge->IsRelease());
  EXPECT_EQ(bridge->Client()->LastDisreason().substr(21), "停止服务");
}

TEST(WsCltExPlug, WarnsOnEveryFailedConnect) {
  myproj::prjhttpws::testing::ScopedCapture capture;
  int port = 0;
  {
    PyTopicPeer gone;  // a port that nobody listens on any more
    port = gone.Port();
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  auto bridge = testing::Load<ProjWsCltExPlug>("wsclt-fail", "net.wsclt.ex",
                                               ostrel::Sprintf(R"({"url":"%s"})", url));
  ASSERT_TRUE(bridge);
  const std::string line =
      ostrel::Sprintf("5|wsclt-fail|[%d]连接服务器(%s)异常:", bridge->CheckDNA(), url);
  EXPECT_TRUE(Eventually([&] { return capture.log->Has(line); }));
  testing::Unload("wsclt-fail");
}

// Ten bridges dial a wss:// peer that accepts and then never answers the TLS hello: each
// handshake ends at the dial time-out, and once a TLS peer answers on that port every bridge
// connects after the usual wait before a redial, while the silent connections stay open.
TEST(WsCltExPlug, EveryBridgeDialsAgainAfterASilentTlsPeer) {
  testutil::TempFolder dir;
  const std::string cert = dir.Path("cert.pem"), key = dir.Path("key.pem");
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                         "-nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                         "-keyout " +
                         key + " -out " + cert + " >/dev/null 2>&1")
                            .c_str()),
            0);
  // The process's TLS client trusts the test's certificate (read when its first wss:// dial
  // makes the TLS context; no other test of this executable dials one).
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  // SO_REUSEADDR, which the accepted connections inherit: the TLS peer binds the port while
  // they are still open.
  const int port = testutil::FreePort();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  const sockaddr_in addr = testutil::servers_detail::Loopback(port);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  std::mutex mu;
  std::vector<int> silent;
  std::thread acceptor([&] {
    for (int fd; (fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      std::lock_guard lock(mu);
      silent.push_back(fd);
    }
  });
  const std::string url = ostrel::Sprintf("wss://127.0.0.1:%d/", port);
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back("wsclt-tls" + std::to_string(i));
    ASSERT_TRUE(testing::Load<ProjWsCltExPlug>(ids.back(), "net.wsclt.ex",
                                               ostrel::Sprintf(R"({"url":"%s"})", url)));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return silent.size() == 10;
  }));
  ::shutdown(listener, SHUT_RDWR);  // ends the accept loop; the accepted stay open and silent
  acceptor.join();
  ::close(listener);

  PyTopicPeer peer({std::to_string(port), cert, key});
  ASSERT_EQ(peer.Port(), port);
  // The dial time-out (30 s), the wait before a redial (10 s), and room for a loaded machine.
  EXPECT_TRUE(Eventually([&] { return peer.Lines("open ").size() == 10; }, std::chrono::minutes(2)))
      << peer.Lines("open ").size() << " of 10 connected";
  for (const std::string& id : ids)
    testing::Unload(id);
  for (int fd : silent)
    ::close(fd);
}

TEST(WsCltExPlug, RelaysBetweenTwoBridgesThroughTheTopicService) {
  auto mux = std::make_shared<goutils::gohttp::GoHttpServeMux>("/");
  auto svc = myproj::prjhttpws::NewWsHttpServiceHandleEx(
      [mux](std::string_view p, goutils::gohttp::HandlerRef h) { mux->RegisterHandler(p, h); },
      [mux](std::string_view p) { mux->UnRegisterHandleFunc(p); });
  ASSERT_TRUE(svc->ConfigServiceUrl("/ws"));
  goutils::gohttp::testing::TestServer server(mux);
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.Port()) + "/ws";
  auto sub = testing::Load<ProjWsCltExPlug>(
      "wsclt-svc-sub", "net.wsclt.ex", ostrel::Sprintf(R"({"url":"%s","request-attach":1})", url));
  auto pub = testing::Load<ProjWsCltExPlug>("wsclt-svc-pub", "net.wsclt.ex",
                                            ostrel::Sprintf(R"({"url":"%s"})", url));
  ASSERT_TRUE(sub && pub);
  LocalSub got;
  got.bridge = sub;
  sub->SubscribeChannel("relay", ostrel::Value("g"), got.Callback());
  ASSERT_TRUE(Eventually([&] { return svc->Online() == 2 && pub->Client()->IsConnected(); }));

  // Published until the service has taken the subscription (the command races the first).
  const ostrel::Value probe[] = {ostrel::Value("probe")};
  ASSERT_TRUE(Eventually([&] {
    if (!got.Got().empty()) return true;
    (void)pub->SendKVs("relay", probe);
    return false;
  }));
  const ostrel::Value kv[] = {ostrel::Value("x"), ostrel::Value(1)};
  EXPECT_FALSE(pub->SendKVs("relay", kv));
  ASSERT_TRUE(Eventually([&] { return got.Got().back() != "relay|probe"; }));
  const std::string last = got.Got().back();
  EXPECT_TRUE(last.starts_with(R"(relay|{"x":1,"info":{"from-addr":"127.0.0.1:)")) << last;
  EXPECT_TRUE(got.senders_ok);
  EXPECT_EQ(pub->PubErrN(), 0);
  EXPECT_EQ(sub->StatusDoc().StringByName("ws-sub-topic", ""), "relay,");
  testing::Unload("wsclt-svc-sub");
  testing::Unload("wsclt-svc-pub");
  EXPECT_TRUE(Eventually([&] { return svc->Online() == 0; }));
  svc->Close();
}

}  // namespace
}  // namespace plg::plgnet
