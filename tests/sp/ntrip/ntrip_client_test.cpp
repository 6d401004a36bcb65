// The NTRIP client engine against scripted casters on loopback: the request's bytes, the
// reply judgement over a socket, the dial gate, disconnects, stops, ordered writes with a
// deadline, and the stream handed on in order.
#include "sp/ntrip/ntrip_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "caster_fixture.h"
#include "node_test_util.h"
#include "ostrel/io.h"
#include "testutil/threads.h"

namespace sp::ntrip {
namespace {

using namespace std::chrono_literals;
using testing::CasterConn;
using testing::ScriptedCaster;
using testutil::Eventually;

// What the hooks saw.
struct Seen {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> auths;  // (state, text)
  std::vector<std::string> auth_errs;
  std::vector<std::string> disconnects;
  std::vector<std::string> fails;
  std::string data;
  int connected = 0;

  template <class T>
  T Get(T Seen::*field) {
    std::lock_guard lock(mu);
    return this->*field;
  }
};

// Stops the engine and waits for its loop to end, failing the test if it hangs.
void StopWithin(NtripClient& engine) {
  testing::CallWithin(30s, "StopAndWait", [&engine] { engine.StopAndWait(); });
}

// Short enough for tests, long enough that a loaded machine does not miss the reply.
NtripTimeouts Short() {
  NtripTimeouts t;
  t.reply = 5s;
  t.dial = 2s;
  t.write = 2s;
  return t;
}

std::shared_ptr<NtripClient> Engine(const std::string& connstr, const std::shared_ptr<Seen>& seen,
                                    ostrel::Duration interval = 200ms) {
  auto c = NewNtripClient();
  (void)c->ConfigConnectString(connstr);
  c->ConfigReconnectMinInterval(interval);
  c->SetTimeouts(Short());
  c->OnConnected = [seen](NtripClient&) {
    std::lock_guard lock(seen->mu);
    seen->connected++;
  };
  c->OnResponseAuth = [seen](NtripClient& e, std::string_view text, const ostrel::Error& err) {
    std::lock_guard lock(seen->mu);
    seen->auths.emplace_back(e.AuthState(), std::string(text));
    seen->auth_errs.push_back(err ? err->Error() : "");
  };
  c->OnRecvBuf = [seen](NtripClient&, const ostrel::Bytes& b) {
    std::lock_guard lock(seen->mu);
    seen->data += b.view();
  };
  c->OnDisconnected = [seen](NtripClient&, std::string_view reason) {
    std::lock_guard lock(seen->mu);
    seen->disconnects.emplace_back(reason);
  };
  c->OnConnectFail = [seen](NtripClient&, const ostrel::Error& err) {
    std::lock_guard lock(seen->mu);
    seen->fails.push_back(err->Error());
  };
  return c;
}

TEST(NtripClientEngine, RequestBytes) {
  struct Case {
    std::string connstr;
    std::string agent;
    bool extra;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"u:p@%s/MP1", "", false,
       "GET /MP1 HTTP/1.0\r\nUser-Agent: NTRIP Marrowdeck\r\nAuthorization: Basic dTpw\r\n\r\n"},
      {"ntrip://%s/MP2/ignored", "Rover/2", false,
       "GET /MP2 HTTP/1.0\r\nUser-Agent: NTRIP Rover/2\r\n\r\n"},
      {"u:@%s/M", "", true,
       "GET /M HTTP/1.0\r\nUser-Agent: NTRIP Marrowdeck\r\nAuthorization: Basic dTo=\r\nNtrip-GGA: "
       "x\r\n\r\n"},
  };
  for (const Case& c : cases) {
    ScriptedCaster caster([&](CasterConn& conn) {
      caster.Record(conn.ReadHead());
      conn.Send("ICY 200 OK\r\n");
      conn.WaitPeerClose(20s);
    });
    auto seen = std::make_shared<Seen>();
    std::string connstr = c.connstr;
    connstr.replace(connstr.find("%s"), 2, caster.Addr());
    auto engine = Engine(connstr, seen);
    (void)engine->ConfigUserAgent(c.agent);
    if (c.extra)
      engine->OnBuildRequestHead = [](NtripClient&, ostrel::BytesBuilder& b) {
        b.AppendStr("Ntrip-GGA: x\r\n");
      };
    ASSERT_EQ(engine->CheckStart(), 1);
    EXPECT_EQ(engine->CheckStart(), 0);
    ASSERT_TRUE(Eventually([&] { return caster.Heads().size() == 1; }));
    EXPECT_EQ(caster.Heads()[0], c.want);
    ASSERT_TRUE(Eventually([&] { return engine->AuthState() == 1; }));
    EXPECT_EQ(engine->GetLatestRequestRawHead(), c.want);
    EXPECT_TRUE(engine->Connected());
    EXPECT_TRUE(engine->Started());
    StopWithin(*engine);
    EXPECT_FALSE(engine->Started());
    EXPECT_FALSE(engine->Connected());
  }
}

// A script that reads the request and then plays the reply.
ScriptedCaster::Script Reply(std::string reply, bool by_byte, bool close_after) {
  return [=](CasterConn& conn) {
    (void)conn.ReadHead();
    if (by_byte) {
      conn.SendByteByByte(reply);
    } else {
      conn.Send(reply);
    }
    if (close_after) return conn.Close();
    conn.WaitPeerClose(20s);
  };
}

TEST(NtripClientEngine, JudgesRepliesOverTheSocket) {
  struct Case {
    const char* name;
    std::string reply;
    bool close_after;
    int state;
    std::string text;
    std::string data;
    bool ends_at_deadline = false;  // judged when the reply deadline passes
  };
  const std::string refusal = "HTTP/1.0 401 Unauthorized\r\n";
  const Case cases[] = {
      {"accepted with data", "ICY 200 OK\r\n\r\nRTCM", false, 1, "ICY 200 OK\r\n", "RTCM"},
      {"leading CR LF", "\r\nICY 200 OK\r\nRTCM", false, 1, "\r\n", "ICY 200 OK\r\nRTCM"},
      {"no line in 600 bytes", std::string(600, 'z'), false, 0, std::string(600, 'z'), ""},
      {"unauthorized and closed", refusal, true, -1, refusal, ""},
      {"bad password", "ERROR - Bad Password\r\n", true, -1, "ERROR - Bad Password\r\n", ""},
      {"source table", "SOURCETABLE 200 OK\r\nSTR;X;\r\nENDSOURCETABLE\r\n", true, 0,
       "SOURCETABLE 200 OK\r\nSTR;X;\r\nENDSOURCETABLE\r\n", ""},
      {"closed at once", "", true, 0, "服务端直接断开了连接", ""},
      {"silent", "", false, 0, "等待认证结果响应超时", "", true},
      {"refused, kept open", refusal, false, -1, refusal, "", true},
  };
  for (const Case& c : cases) {
    for (bool by_byte : {false, true}) {
      if (by_byte && c.reply.size() > 100) continue;
      ScriptedCaster caster(Reply(c.reply, by_byte, c.close_after));
      auto seen = std::make_shared<Seen>();
      auto engine = Engine("u:p@" + caster.Addr() + "/MP", seen, 1h);
      if (c.ends_at_deadline) {
        NtripTimeouts t = Short();
        // A reply sent a byte at a time must all be out before the deadline, also on a
        // loaded machine.
        t.reply = by_byte && !c.reply.empty() ? 5s : 1s;
        engine->SetTimeouts(t);
      }
      ASSERT_EQ(engine->CheckStart(), 1);
      ASSERT_TRUE(Eventually([&] { return !seen->Get(&Seen::auths).empty(); })) << c.name;
      const auto auth = seen->Get(&Seen::auths)[0];
      EXPECT_EQ(auth.first, c.state) << c.name << " by byte " << by_byte;
      if (!by_byte || c.state != 1) {
        EXPECT_EQ(auth.second, c.text) << c.name << " by byte " << by_byte;
      }
      if (c.state == 1) {
        ASSERT_TRUE(Eventually([&] { return seen->Get(&Seen::data).size() >= 4; }));
        if (!by_byte) {
          EXPECT_EQ(seen->Get(&Seen::data), c.data) << c.name;
        }
        EXPECT_TRUE(engine->Connected());
      } else {
        ASSERT_TRUE(Eventually([&] { return !seen->Get(&Seen::disconnects).empty(); }));
        EXPECT_EQ(seen->Get(&Seen::disconnects)[0], c.text) << c.name;
        EXPECT_EQ(engine->GetDisReason(), c.text);
      }
      EXPECT_EQ(engine->GetResponseAuth(), auth.second);
      StopWithin(*engine);
    }
  }
}

TEST(NtripClientEngine, RefusingCasterIsDialledNoSoonerThanTheInterval) {
  ScriptedCaster caster(Reply("HTTP/1.0 401 Unauthorized\r\n", false, true));
  auto seen = std::make_shared<Seen>();
  auto engine = Engine("u:p@" + caster.Addr() + "/MP", seen, 300ms);
  // The start of the previous dial as the engine took it; the gate waits for this hook, so no
  // dial starts while it runs.
  std::mutex dials_mu;
  std::vector<ostrel::Time> dials;
  engine->OnBeforeConnect = [&](NtripClient&, ostrel::Time last) {
    std::lock_guard lock(dials_mu);
    if (!last.IsZero()) dials.push_back(last);
    return true;
  };
  ASSERT_EQ(engine->CheckStart(), 1);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(dials_mu);
    return dials.size() >= 4;
  }));
  StopWithin(*engine);
  // Dials start at least the interval apart (less a little for the wall clock, which takes
  // the times, against the steady one, which the gate counts on).
  for (std::size_t i = 1; i < dials.size(); ++i)
    EXPECT_GE(dials[i].Sub(dials[i - 1]), 290ms) << i;
  // Accepts lag their dials on a busy machine, but the span of them all holds.
  const auto times = caster.AcceptTimes();
  ASSERT_GE(times.size(), 4u);
  EXPECT_GE(times.back() - times.front(), 300ms * static_cast<int>(times.size() - 1) - 100ms);
  // The hook reads the engine's current state, which the next dial may already have reset to
  // "not judged" (0) on a loaded machine; none may ever be an acceptance.
  const auto auths = seen->Get(&Seen::auths);
  ASSERT_FALSE(auths.empty());
  for (const auto& auth : auths)
    EXPECT_LE(auth.first, 0) << auth.second;
}

TEST(NtripClientEngine, UnreachableCasterFailsAndRetriesAtTheInterval) {
  const int port = testing::FreePort();  // nothing listens there
  auto seen = std::make_shared<Seen>();
  auto engine = Engine("u:p@127.0.0.1:" + std::to_string(port) + "/MP", seen, 200ms);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(engine->CheckStart(), 1);
  ASSERT_TRUE(Eventually([&] { return seen->Get(&Seen::fails).size() >= 3; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 390ms);  // three dials: two intervals
  EXPECT_NE(seen->Get(&Seen::fails)[0].find("dial tcp 127.0.0.1:" + std::to_string(port)),
            std::string::npos);
  EXPECT_EQ(engine->ConnString(true), "u:***@127.0.0.1:" + std::to_string(port) + "/MP");
  EXPECT_EQ(engine->ConnString(false), "u:p@127.0.0.1:" + std::to_string(port) + "/MP");
  StopWithin(*engine);
  EXPECT_EQ(seen->Get(&Seen::connected), 0);
}

TEST(NtripClientEngine, StopEndsAWaitAtTheGateAndAPendingDial) {
  auto seen = std::make_shared<Seen>();
  auto engine = Engine("u:p@127.0.0.1:" + std::to_string(testing::FreePort()) + "/MP", seen, 1h);
  ASSERT_EQ(engine->CheckStart(), 1);
  ASSERT_TRUE(Eventually([&] { return seen->Get(&Seen::fails).size() == 1; }));
  StopWithin(*engine);  // waiting an hour at the gate
  EXPECT_FALSE(engine->Started());
  engine->Reset();
  EXPECT_EQ(engine->GetRemoteAddr(), "");
  EXPECT_EQ(engine->StartedFlag(), 0);
}

TEST(NtripClientEngine, RequestedDisconnectKeepsItsReasonAndReconnects) {
  std::atomic<int> logins{0};
  ScriptedCaster caster([&](CasterConn& conn) {
    (void)conn.ReadHead();
    conn.Send("ICY 200 OK\r\n");
    logins++;
    conn.WaitPeerClose(20s);
  });
  auto seen = std::make_shared<Seen>();
  auto engine = Engine("u:p@" + caster.Addr() + "/MP", seen, 200ms);
  ASSERT_EQ(engine->CheckStart(), 1);
  ASSERT_TRUE(Eventually([&] { return engine->AuthState() == 1; }));
  engine->RequestDis("first");
  engine->RequestDis("second");
  ASSERT_TRUE(Eventually([&] { return logins.load() == 2 && engine->AuthState() == 1; }));
  EXPECT_EQ(seen->Get(&Seen::disconnects), std::vector<std::string>{"first"});
  StopWithin(*engine);
  EXPECT_EQ(seen->Get(&Seen::disconnects).back(), "Stop");
}

TEST(NtripClientEngine, WritesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8, kEach = 20;
  constexpr std::size_t kSize = 3000;
  std::string got;
  std::mutex got_mu;
  ScriptedCaster caster([&](CasterConn& conn) {
    (void)conn.ReadHead();
    conn.Send("ICY 200 OK\r\n");
    std::string all = conn.ReadN(kThreads * kEach * kSize, 30s);
    {
      std::lock_guard lock(got_mu);
      got = std::move(all);
    }
    conn.WaitPeerClose(30s);  // a hang-up here would make the engine dial and write again
  });
  auto seen = std::make_shared<Seen>();
  auto engine = Engine("u:p@" + caster.Addr() + "/MP", seen);
  std::atomic<int> written{0};
  engine->OnWriteBuf = [&](NtripClient&, const ostrel::Bytes&) { written++; };
  ASSERT_EQ(engine->CheckStart(), 1);
  ASSERT_TRUE(Eventually([&] { return engine->AuthState() == 1; }));
  // The hooks run in order: once the judgement's has run, the request's write hook has too.
  ASSERT_TRUE(Eventually([&] { return !seen->Get(&Seen::auths).empty(); }));
  const int base_writes = written.load();
  EXPECT_EQ(base_writes, 1);  // the request
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_EQ(engine->WriteBuf(ostrel::Bytes::Own(std::string(kSize, 'a' + t))), nullptr);
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(written.load() - base_writes, kThreads * kEach);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(got_mu);
    return got.size() == kThreads * kEach * kSize;
  }));
  std::lock_guard lock(got_mu);
  for (std::size_t i = 0; i < got.size(); i += kSize) {
    EXPECT_EQ(got.substr(i, kSize), std::string(kSize, got[i])) << "write cut at " << i;
  }
  StopWithin(*engine);
}

TEST(NtripClientEngine, CasterThatStopsReadingFailsTheWriteAtItsDeadline) {
  std::atomic<int> logins{0};
  ScriptedCaster caster([&](CasterConn& conn) {
    conn.ShrinkReceiveBuffer();
    (void)conn.ReadHead();
    conn.Send("ICY 200 OK\r\n");
    logins++;
    conn.HoldUnreadUntilPeerClose(20s);
  });
  auto seen = std::make_shared<Seen>();
  auto engine = Engine("u:p@" + caster.Addr() + "/MP", seen, 200ms);
  NtripTimeouts t = Short();
  t.write = 300ms;
  engine->SetTimeouts(t);
  ASSERT_EQ(engine->CheckStart(), 1);
  ASSERT_TRUE(Eventually([&] { return engine->AuthState() == 1; }));
  ostrel::Error err;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 64 && !err; ++i)
    err = engine->WriteBuf(ostrel::Bytes::Own(std::string(1 << 20, 'g')));
  ASSERT_NE(err, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_NE(err->Error().find("i/o timeout"), std::string::npos) << err->Error();
  ASSERT_TRUE(Eventually([&] { return !seen->Get(&Seen::disconnects).empty(); }));
  EXPECT_EQ(seen->Get(&Seen::disconnects)[0], "write err:" + err->Error());
  ASSERT_TRUE(Eventually([&] { return logins.load() == 2; }));  // and it dials again
  StopWithin(*engine);
}

TEST(NtripClientEngine, WriteWithoutSocketAndTheWriteHook) {
  auto seen = std::make_shared<Seen>();
  auto engine = Engine("u:p@127.0.0.1:1/MP", seen);
  EXPECT_EQ(engine->WriteBuf(ostrel::Bytes::Copy("x")), ostrel::ErrClosedPipe());

  std::string got;
  std::mutex mu;
  ScriptedCaster caster([&](CasterConn& conn) {
    (void)conn.ReadHead();
    conn.Send("ICY 200 OK\r\n");
    std::string s = conn.ReadN(5, 20s);
    std::lock_guard lock(mu);
    got = s;
  });
  auto e2 = Engine("u:p@" + caster.Addr() + "/MP", seen);
  e2->OnBeforeWriteBuf = [](NtripClient&, ostrel::Bytes b) {
    if (b.view().starts_with("GET")) return b;
    return b.view() == "drop" ? ostrel::Bytes() : ostrel::Bytes::Copy("<" + b.str() + ">");
  };
  ASSERT_EQ(e2->CheckStart(), 1);
  ASSERT_TRUE(Eventually([&] { return e2->AuthState() == 1; }));
  EXPECT_EQ(e2->WriteBuf(ostrel::Bytes::Copy("drop")), nullptr);
  EXPECT_EQ(e2->WriteBuf(ostrel::Bytes::Copy("abc")), nullptr);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return got == "<abc>";
  }));
  StopWithin(*e2);
}

TEST(NtripClientEngine, PostsTheSentenceWithTheCurrentTime) {
  std::string got;
  std::mutex mu;
  ScriptedCaster caster([&](CasterConn& conn) {
    (void)conn.ReadHead();
    conn.Send("ICY 200 OK\r\n");
    std::string s = conn.ReadN(82, 20s);
    std::lock_guard lock(mu);
    got = s;
  });
  auto seen = std::make_shared<Seen>();
  auto engine = Engine("u:p@" + caster.Addr() + "/MP", seen);
  ASSERT_EQ(engine->CheckStart(), 1);
  ASSERT_TRUE(Eventually([&] { return engine->AuthState() == 1; }));
  const std::string text = engine->PostNmeaTempl(
      "  $GNGGA,000000,3030.00000000,N,11415.00000000,E,1,12,0.9,20.000,M,0,M,1.0,0129*00\r\n");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == text.size() + 2;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(got, text + "\r\n");
  EXPECT_TRUE(text.starts_with("$GNGGA,"));
  EXPECT_NE(text.substr(7, 6), "000000");
  EXPECT_EQ(text.substr(13), ",3030.00000000,N,11415.00000000,E,1,12,0.9,20.000,M,0,M,1.0,0129" +
                                 text.substr(text.size() - 3));
  StopWithin(*engine);
}

TEST(NtripClientEngine, StreamArrivesWholeAndInOrder) {
  testing::RtcmCounterStream stream(300);
  std::string all;
  for (int i = 0; i < 3000; ++i)
    all += stream.Next();
  ScriptedCaster caster([&](CasterConn& conn) {
    (void)conn.ReadHead();
    conn.Send("ICY 200 OK\r\n");
    conn.Send(all);
    conn.WaitPeerClose(30s);
  });
  auto seen = std::make_shared<Seen>();
  auto engine = Engine("u:p@" + caster.Addr() + "/MP", seen);
  std::atomic<int> slow{0};
  auto inner = engine->OnRecvBuf;
  engine->OnRecvBuf = [&, inner](NtripClient& c, const ostrel::Bytes& b) {
    if (slow.fetch_add(1) % 50 == 0) std::this_thread::sleep_for(1ms);  // a slow subscriber
    inner(c, b);
  };
  ASSERT_EQ(engine->CheckStart(), 1);
  ASSERT_TRUE(Eventually([&] { return seen->Get(&Seen::data).size() == all.size(); }, 60s));
  EXPECT_TRUE(seen->Get(&Seen::data) == all);
  StopWithin(*engine);
}

// A receiver that holds the first block lets 16 blocks pile up and no more: no read starts
// while 16 wait. Once it lets go, reading resumes and every byte arrives in order.
TEST(NtripClientEngine, ReadingPausesWhileSixteenBlocksWait) {
  std::string all;
  for (int i = 0; i < 64 * 1024; ++i)
    all.push_back(static_cast<char>('a' + i % 26));
  ScriptedCaster caster([&](CasterConn& conn) {
    (void)conn.ReadHead();
    conn.Send("ICY 200 OK\r\n");
    conn.Send(all);
    conn.WaitPeerClose(30s);
  });
  auto seen = std::make_shared<Seen>();
  auto engine = Engine("u:p@" + caster.Addr() + "/MP", seen);
  NtripClient* const e = engine.get();
  std::atomic<int> reads_over_bound{0};
  engine->OnMakeRecvBlock = [e, &reads_over_bound] {
    if (e->PendingBlocks() >= kMaxPendingBlocks) reads_over_bound++;
    return std::vector<std::uint8_t>(1024);
  };
  ::testutil::Gate gate;
  std::atomic<bool> first{true};
  auto inner = engine->OnRecvBuf;
  engine->OnRecvBuf = [&, inner](NtripClient& c, const ostrel::Bytes& b) {
    if (first.exchange(false)) gate.Wait();
    inner(c, b);
  };
  ASSERT_EQ(engine->CheckStart(), 1);
  ASSERT_TRUE(Eventually(
      [&] { return engine->PendingBlocks() >= kMaxPendingBlocks || reads_over_bound > 0; }));
  EXPECT_EQ(engine->PendingBlocks(), kMaxPendingBlocks);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return seen->Get(&Seen::data).size() == all.size(); }));
  EXPECT_TRUE(seen->Get(&Seen::data) == all);
  EXPECT_EQ(reads_over_bound.load(), 0);
  EXPECT_TRUE(Eventually([&] { return engine->PendingBlocks() == 0; }));
  StopWithin(*engine);
}

}  // namespace
}  // namespace sp::ntrip
