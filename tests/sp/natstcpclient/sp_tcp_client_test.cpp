// The TCP client connection objects: factory and sharing keys, the raw stream's events and
// data both ways, the borrowed read buffer, and the 0xF2 sender's frames and counters.
#include "sp/natstcpclient/sp_tcp_client.h"

#include <gtest/gtest.h>

#include <string>

#include "ostrel/binpack/binpack.h"
#include "ostrel/factory/factory.h"
#include "sp/mqttv5/recorder.h"
#include "sp/natstcpclient/tcp_peer.h"
#include "testutil/threads.h"

namespace sp::natstcpclient {
namespace {

using tcptest::Listener;
using tcptest::Sock;

std::shared_ptr<ostrel::ObjectInnerRef> Get(std::string_view type, ostrel::StrMap conf) {
  auto [v, err] = ostrel::factory::CreateInstance(type, std::make_shared<ostrel::StrMap>(conf));
  EXPECT_EQ(err, nullptr);
  return v.As<ostrel::ObjectInnerRef>();
}

TEST(SpTcpClientFactory, RefusesAnythingButAMapAndSharesOneObjectPerKey) {
  Register();
  for (const char* type : {"sp.natstcpclient", "sp.binpackstr.pubtcpclient"}) {
    auto [v, err] = ostrel::factory::CreateInstance(type, ostrel::Value(5));
    EXPECT_EQ(ostrel::ErrText(err), "无效的参数");
  }
  const ostrel::StrMap conf{{"addr", "127.0.0.1:1"}, {"copybuf", "0"}};
  ostrel::StrMap extra = conf;
  extra.Set("topic", "not part of the key");
  ostrel::StrMap rand = conf;
  rand.Set("connrand", "7");
  ostrel::StrMap net = conf;
  net.Set("network", "tcp");
  auto a = Get("sp.binpackstr.pubtcpclient", conf);
  auto b = Get("sp.binpackstr.pubtcpclient", extra);
  auto c = Get("sp.binpackstr.pubtcpclient", rand);
  auto d = Get("sp.binpackstr.pubtcpclient", net);
  auto raw = Get("sp.natstcpclient", rand);
  auto raw2 = Get("sp.natstcpclient", conf);
  ASSERT_TRUE(a && b && c && d && raw && raw2);
  EXPECT_EQ(a->GetObject(), b->GetObject());
  EXPECT_NE(a->GetObject(), c->GetObject());
  EXPECT_NE(a->GetObject(), d->GetObject());
  EXPECT_EQ(raw->GetObject(), raw2->GetObject());  // connrand is not a key of the raw type
  EXPECT_TRUE(std::dynamic_pointer_cast<SpTcpClient>(raw->GetObject()));
  for (const auto& h : {a, b, c, d, raw, raw2})
    h->Owner()->ReleaseRef(h);
}

TEST(SpTcpClient, RawStreamBothWaysWithItsEvents) {
  Listener l;
  // A network of "udp" still dials TCP.
  auto obj = std::make_shared<SpTcpClient>("addr=" + l.addr() + "&network=udp");
  testservers::Recorder rec;
  obj->Sub("t", "#", rec.Fn());
  EXPECT_EQ(obj->Pub("x", 0, {ostrel::Value("early")}), -1);
  ASSERT_EQ(obj->CheckStart(), nullptr);
  Sock peer = l.Accept();
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(rec.WaitPrefix("evt/notify:2|"));
  const std::string up = rec.Lines().front();
  const std::string engine = up.substr(13, up.find('|', 13) - 13);
  EXPECT_TRUE(engine.starts_with("0x")) << up;
  EXPECT_EQ(up, "evt/notify:2|" + engine + "|" + l.addr());

  EXPECT_EQ(obj->Pub("ignored", 0, {ostrel::Value("hello ")}), 1);
  EXPECT_EQ(obj->Pub("ignored", 0, {ostrel::Value(ostrel::Bytes::Copy(std::string_view("world")))}),
            1);
  EXPECT_EQ(obj->Pub("ignored", 0, {ostrel::Value(12)}), -1);
  EXPECT_EQ(obj->Pub("ignored", 0, {}), -1);
  EXPECT_EQ(peer.Read(11), "hello world");

  ASSERT_TRUE(peer.Send("from the peer"));
  ASSERT_TRUE(rec.WaitPrefix("DATA:0|from the peer|"));
  std::string data_line;
  for (const std::string& line : rec.Lines())
    if (line.starts_with("DATA:")) data_line = line;
  // The session id: the local time and the package's session number.
  const std::string sid = obj->SessionID();
  EXPECT_EQ(data_line, "DATA:0|from the peer|" + sid);
  EXPECT_GT(sid.rfind('-'), 0u);
  EXPECT_GT(std::stoi(sid.substr(sid.rfind('-') + 1)), 0);
  // The sent blocks are reported on the extension topic.
  EXPECT_TRUE(rec.WaitPrefix("evt/notifyext:9|"));

  ASSERT_EQ(obj->Close(), nullptr);
  EXPECT_TRUE(rec.Wait("evt/notify:3|" + engine + "|RequestClose"));
  EXPECT_TRUE(peer.WaitClosed());
}

TEST(SpTcpClient, CopybufZeroLendsTheReadBufferAndOneCopies) {
  for (int copybuf : {0, 1}) {
    Listener l;
    auto obj =
        std::make_shared<SpTcpClient>("addr=" + l.addr() + "&copybuf=" + std::to_string(copybuf));
    std::mutex mu;
    std::vector<const std::uint8_t*> ptrs;
    std::vector<bool> owned;
    obj->Sub("t", "DATA", [&](std::string_view, std::string_view, const ostrel::Args& a) {
      std::lock_guard lock(mu);
      ptrs.push_back(a[1].AsBytes().data());
      owned.push_back(a[1].AsBytes().owned());
      return true;
    });
    ASSERT_EQ(obj->CheckStart(), nullptr);
    Sock peer = l.Accept();
    ASSERT_TRUE(peer.Send("one"));
    ASSERT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(mu);
      return ptrs.size() == 1;
    }));
    ASSERT_TRUE(peer.Send("two"));
    ASSERT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(mu);
      return ptrs.size() == 2;
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(owned[0], copybuf == 1);
    if (copybuf == 0) {
      EXPECT_EQ(ptrs[0], ptrs[1]) << "the read buffer is reused";
    }
    ASSERT_EQ(obj->Close(), nullptr);
  }
}

TEST(SpTcpClientBase, BothObjectsStartTheirEngineWithTheTenMebibytePendingLimit) {
  auto raw = std::make_shared<SpTcpClient>("addr=127.0.0.1:1");
  auto framed = std::make_shared<SpBinPackStrPubTcpClient>("addr=127.0.0.1:1");
  ASSERT_EQ(raw->CheckStart(), nullptr);
  ASSERT_EQ(framed->CheckStart(), nullptr);
  EXPECT_EQ(raw->Engine()->Options().MaxPending, 10485760);
  EXPECT_EQ(framed->Engine()->Options().MaxPending, 10485760);
  ASSERT_EQ(raw->Close(), nullptr);
  ASSERT_EQ(framed->Close(), nullptr);
}

// Blocks the engine dropped show on both objects' status, by why.
TEST(SpTcpClientBase, StatusCountsTheBlocksTheEngineDropped) {
  auto raw = std::make_shared<SpTcpClient>("addr=127.0.0.1:1");
  auto framed = std::make_shared<SpBinPackStrPubTcpClient>("addr=127.0.0.1:1");
  EXPECT_EQ(raw->GetStatus({}), "pub:0/0");
  ASSERT_EQ(raw->CheckStart(), nullptr);
  ASSERT_EQ(framed->CheckStart(), nullptr);
  // Nothing listens there: no link.
  EXPECT_EQ(raw->Pub("", 0, {ostrel::Value("abc")}), -1);
  EXPECT_EQ(framed->Pub("k", 0, {ostrel::Value("abc")}), -1);
  EXPECT_EQ(raw->GetStatus({}), "pub:1/1,pub-down:1,pub-full:0");
  EXPECT_EQ(framed->GetStatus({}), "pub:1/1,pub-down:1,pub-full:0");
  ASSERT_EQ(raw->Close(), nullptr);
  ASSERT_EQ(framed->Close(), nullptr);
}

TEST(SpBinPackStrPubTcpClient, FramesKeyedByTopicAndItsCounters) {
  Listener l;
  auto obj = std::make_shared<SpBinPackStrPubTcpClient>("addr=" + l.addr());
  testservers::Recorder rec;
  obj->Sub("t", "#", rec.Fn());
  EXPECT_EQ(obj->Pub("k", 0, {}), -1);
  EXPECT_EQ(obj->GetStatus({}), "pub:0/0");
  EXPECT_EQ(obj->Pub("k", 0, {ostrel::Value(3)}), -1);
  EXPECT_EQ(obj->GetStatus({}), "pub:1/1");
  ASSERT_EQ(obj->CheckStart(), nullptr);
  Sock peer = l.Accept();
  ASSERT_TRUE(rec.WaitPrefix("evt/notify:2|"));
  const std::string sid = obj->SessionID();
  EXPECT_EQ(rec.Lines().front(), "evt/notify:2|" + sid + "|" + l.addr());

  ASSERT_EQ(obj->Pub("a/b", 0, {ostrel::Value("xyz")}), 1);
  const std::string frame = peer.Read(3 + 3 + ostrel::binpack::kFrameOverhead);
  ostrel::binpack::BinPackStrDecode dec;
  int r = 0;
  for (char ch : frame)
    r = dec.InputByte(static_cast<std::uint8_t>(ch));
  ASSERT_EQ(r, ostrel::binpack::BinPackStrDecode::kFrame);
  auto [key, data] = dec.ExtractMsg();
  EXPECT_EQ(key, "a/b");
  EXPECT_EQ(data.str(), "xyz");

  EXPECT_EQ(obj->Pub(std::string(16384, 'k'), 0, {ostrel::Value("x")}), -1);
  EXPECT_TRUE(rec.Wait("evt/notify:7|key must less than 16383"));
  EXPECT_EQ(obj->GetStatus({}), "pub:3/2");
  ASSERT_EQ(obj->Close(), nullptr);
  EXPECT_TRUE(rec.Wait("evt/notify:3|" + sid + "|RequestClose"));
}

}  // namespace
}  // namespace sp::natstcpclient
