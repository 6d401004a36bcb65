// The HTTP server against curl and raw sockets: implicit status and content type, buffered
// and streamed replies, HEAD, keep-alive, redirects, limits on what a client sends, bodies
// read on demand, failing handlers, slow clients, deadlines and closing.
#include "goutils/gohttp/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "MyProj/PrjHttpUtils/httprec.h"
#include "goutils/dnet/memory_budget.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/server_internal.h"
#include "goutils/gohttp/test_server.h"
#include "goutils/utils/app_hooks.h"
#include "ostrel/format.h"
#include "ostrel/gotask/task_pool.h"
#include "ostrel/panic.h"
#include "testutil/loopback.h"
#include "testutil/threads.h"

namespace goutils::gohttp {
namespace {

namespace fs = std::filesystem;
using testing::Curl;
using testing::RunCommand;
using testing::TestServer;

// The handlers of the tests on a root mux mounted on a standard multiplexer of its own.
std::shared_ptr<StdServeMux> Mux() {
  auto std_mux = std::make_shared<StdServeMux>();
  auto mux = NewGoHttpServeMux("/", *std_mux);
  mux->RegisterHandleFunc("/small", [](ResponseWriter& w, Request&) { (void)w.Write("<html>hi"); });
  mux->RegisterHandleFunc("/json", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"a":1})");
  });
  mux->RegisterHandleFunc("/big", [](ResponseWriter& w, Request&) {
    std::string block(1000, 'x');
    for (int i = 0; i < 100; ++i) {
      block[0] = static_cast<char>('a' + i % 26);
      (void)w.Write(block);
    }
  });
  mux->RegisterHandleFunc("/nothing", [](ResponseWriter&, Request&) {});
  mux->RegisterHandleFunc("/compute", [](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // work that takes its time
    (void)w.Write("done");
  });
  mux->RegisterHandleFunc("/echo", [](ResponseWriter& w, Request& r) {
    auto [body, err] = r.ReadAll();
    if (err) return;  // the server answers for a body that broke its limit
    (void)w.Write(ostrel::Sprintf("%d %s %d", body.size(), r.method, r.content_length));
  });
  mux->RegisterHandleFunc("/ignore-body", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  mux->RegisterHandleFunc("/boom", [](ResponseWriter&, Request&) { throw ostrel::Panic("boom"); });
  mux->RegisterHandleFunc("/race", [](ResponseWriter& w, Request& r) {
    myproj::prjhttputils::HttpRec rec(&w, &r);
    std::thread a([&] { rec.ResponseText("text"); });
    std::thread b([&] { rec.ResponseCodeAndMsg(0, "json"); });
    a.join();
    b.join();
  });
  mux->RegisterHandleFunc("/sub/",
                          [](ResponseWriter& w, Request& r) { (void)w.Write(r.url.Path); });
  // The standard multiplexer holds the mounted mux's handler, which holds the mux weakly.
  std::shared_ptr<StdServeMux> keep(std_mux.get(), [std_mux, mux](StdServeMux*) {});
  return keep;
}

// A small receive window (set before connecting) keeps an unread reply from fitting into
// the kernel's buffers.
int Connect(int port, bool small_window = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (small_window) {
    int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Dials the server with 30 s socket limits and sends all of `bytes` it reads (the server may
// stop reading early); the socket, -1 when the dial failed.
int DialAndSend(int port, const std::string& bytes) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return fd;
}

// Whether all of `bytes` went out (a peer that closed makes no signal).
bool SendAll(int fd, const std::string& bytes) {
  return fd >= 0 &&
         ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One reply with a Content-Length read from a kept-alive connection: its status and body
// (status 0 when the connection ended first).
struct RawReply {
  int status = 0;
  std::string body;
};
RawReply ReadReply(int fd) {
  std::string in;
  char buf[4096];
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    in.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t cl = in.find("Content-Length: ");
  const std::size_t length = cl < end ? std::strtoul(in.c_str() + cl + 16, nullptr, 10) : 0;
  while (in.size() < end + 4 + length) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    in.append(buf, static_cast<std::size_t>(n));
  }
  return {std::atoi(in.c_str() + 9), in.substr(end + 4, length)};
}

// Sends all of `head` (the server may stop reading early) and gives the status of the reply.
int RawStatus(int port, const std::string& head) {
  int fd = DialAndSend(port, head);
  if (fd < 0) return -1;
  std::string reply;
  char buf[4096];
  ssize_t n;
  while (reply.find("\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0)
    reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

TEST(GoHttpServ, BufferedRepliesGetLengthAndSniffedType) {
  TestServer s(Mux());
  auto r = Curl({s.Url("/small")});
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "<html>hi");
  EXPECT_EQ(r.Get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.Get("content-length"), "8");
  EXPECT_TRUE(r.Has("date"));
  auto j = Curl({s.Url("/json")});
  EXPECT_EQ(j.Get("content-type"), "application/json");
  auto empty = Curl({s.Url("/nothing")});
  EXPECT_EQ(empty.code, 200);
  EXPECT_EQ(empty.Get("content-length"), "0");
  EXPECT_FALSE(empty.Has("content-type"));
  auto head = Curl({"-I", s.Url("/small")});
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.Get("content-length"), "8");
  EXPECT_EQ(head.Get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");
}

TEST(GoHttpServ, StreamedRepliesAreChunked) {
  TestServer s(Mux());
  auto r = Curl({s.Url("/big")});
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.Get("transfer-encoding"), "chunked");
  ASSERT_EQ(r.body.size(), 100000u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(r.body[i * 1000], 'a' + i % 26);
  auto head = Curl({"-I", s.Url("/big")});
  EXPECT_EQ(head.code, 200);
  EXPECT_FALSE(head.Has("content-length"));
  EXPECT_EQ(head.body, "");
  auto v10 = Curl({"--http1.0", s.Url("/big")});
  EXPECT_EQ(v10.body.size(), 100000u);
  EXPECT_EQ(v10.Get("connection"), "close");
}

TEST(GoHttpServ, KeepsConnectionsAlive) {
  TestServer s(Mux());
  std::string err = RunCommand("curl -sS -v -o /dev/null -o /dev/null " + s.Url("/small") + " " +
                               s.Url("/big") + " 2>&1");
  EXPECT_NE(err.find("Re-using existing connection"), std::string::npos) << err;
  EXPECT_EQ(err.find("Connection #0 to host 127.0.0.1 left intact\n* Closing"), std::string::npos);
}

TEST(GoHttpServ, NotFoundAndCleanPathRedirects) {
  TestServer s(Mux());
  auto nf = Curl({s.Url("/none")});
  EXPECT_EQ(nf.code, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.Get("x-content-type-options"), "nosniff");
  auto r = Curl({"--path-as-is", s.Url("/a/../sub/x?q=1")});
  EXPECT_EQ(r.code, 301);
  EXPECT_EQ(r.Get("location"), "/sub/x?q=1");
  // Subtrees of the prefix mux are not redirected to: "/sub" is not under "/sub/".
  EXPECT_EQ(Curl({s.Url("/sub")}).code, 404);
  EXPECT_EQ(Curl({s.Url("/sub/a%20b")}).body, "/sub/a b");
}

TEST(GoHttpServ, BodiesAreReadOnDemandAndUnreadOnesDrained) {
  TestServer s(Mux());
  std::string file = ::testing::TempDir() + "/upload_" + std::to_string(::getpid());
  RunCommand("head -c 3000000 /dev/urandom > " + file);
  auto up = Curl({"--data-binary", "@" + file, s.Url("/echo")});
  EXPECT_EQ(up.body, "3000000 POST 3000000");
  auto chunked =
      Curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + file, s.Url("/echo")});
  EXPECT_EQ(chunked.body, "3000000 POST -1");
  // A small unread body is drained and the connection stays usable.
  std::string err = RunCommand("curl -sS -v -o /dev/null -o /dev/null --data abc " +
                               s.Url("/ignore-body") + " " + s.Url("/small") + " 2>&1");
  EXPECT_NE(err.find("Re-using existing connection"), std::string::npos) << err;
  fs::remove(file);
}

TEST(GoHttpServ, HeaderAndBodyLimitsAnswer431And413) {
  TestServer s(Mux(), [](GoHttpServ& g) {
    g.MaxHeaderBytes = 4096;
    g.MaxBodyBytes = 1000;
  });
  auto big_header = Curl({"-H", "X-Big: " + std::string(8000, 'h'), s.Url("/small")});
  EXPECT_EQ(big_header.code, 431);
  auto declared = Curl({"--data-binary", std::string(2000, 'b'), s.Url("/echo")});
  EXPECT_EQ(declared.code, 413);
  auto streamed = Curl({"-H", "Transfer-Encoding: chunked", "--data-binary", std::string(2000, 'b'),
                        s.Url("/echo")});
  EXPECT_EQ(streamed.code, 413);
  auto unread = Curl({"-H", "Transfer-Encoding: chunked", "--data-binary", std::string(2000, 'b'),
                      s.Url("/nothing")});
  EXPECT_EQ(unread.code, 200);
  auto fits = Curl({"--data-binary", std::string(1000, 'b'), s.Url("/echo")});
  EXPECT_EQ(fits.body, "1000 POST 1000");
}

// curl posting n bytes, with a length or chunked, from a file of its own: one argument holds
// at most 128 KiB, and posts may run at once.
testing::CurlReply PostBytes(const std::string& url, std::size_t n, bool chunked = false) {
  static std::atomic<int> serial{0};
  std::string file =
      ::testing::TempDir() + "/post_" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
  RunCommand("head -c " + std::to_string(n) + " /dev/zero | tr '\\0' b > " + file);
  std::vector<std::string> args{"--data-binary", "@" + file, url};
  if (chunked) args.insert(args.begin(), {"-H", "Transfer-Encoding: chunked"});
  auto reply = Curl(args);
  fs::remove(file);
  return reply;
}

// A handler that answers with the size of the body it read whole, counting its runs.
auto BodySizeHandler(std::atomic<int>* runs = nullptr) {
  return [runs](ResponseWriter& w, Request& r) {
    if (runs != nullptr) (*runs)++;
    auto [body, err] = r.ReadAll();
    if (err) return;  // the server answers for a body that broke its cap
    (void)w.Write(ostrel::Sprintf("%d", body.size()));
  };
}

TEST(GoHttpServ, ARouteCapGovernsItsPathsAndTheServerCapTheRest) {
  auto std_mux = std::make_shared<StdServeMux>();
  auto mux = NewGoHttpServeMux("/", *std_mux);
  std::atomic<int> runs{0};
  mux->RegisterHandleFunc("/echo", BodySizeHandler(&runs));
  ASSERT_TRUE(mux->RegisterHandleFunc("/up/", BodySizeHandler(&runs), {.max_body_bytes = 5000}));
  TestServer s(std_mux, [](GoHttpServ& g) { g.MaxBodyBytes = 1000; });
  auto post = [&](const std::string& path, std::size_t n, bool chunked = false) {
    return PostBytes(s.Url(path), n, chunked);
  };
  EXPECT_EQ(post("/up/a", 3000).body, "3000") << "beyond the server's cap, within the route's";
  EXPECT_EQ(post("/up/a", 3000, true).body, "3000");
  EXPECT_EQ(post("/up/a", 6000).code, 413);
  EXPECT_EQ(post("/up/a", 6000, true).code, 413);
  EXPECT_EQ(runs.load(), 4) << "the route's handler judges a declared length itself";
  EXPECT_EQ(post("/echo", 3000).code, 413);
  EXPECT_EQ(runs.load(), 4) << "under the server's cap the handler never runs";
  EXPECT_EQ(post("/echo", 1000).body, "1000");
  ASSERT_TRUE(mux->SetRouteOptions("/up/", {.max_body_bytes = 2000}));
  EXPECT_EQ(post("/up/a", 3000).code, 413);
  EXPECT_EQ(post("/up/a", 2000).body, "2000");
  EXPECT_FALSE(mux->SetRouteOptions("/none", {.max_body_bytes = 2000}));
}

TEST(GoHttpServ, ARouteCapBelowTheServersGovernsItsPaths) {
  auto std_mux = std::make_shared<StdServeMux>();
  auto mux = NewGoHttpServeMux("/", *std_mux);
  mux->RegisterHandleFunc("/echo", BodySizeHandler());
  ASSERT_TRUE(mux->RegisterHandleFunc("/low/", BodySizeHandler(), {.max_body_bytes = 2000}));
  TestServer s(std_mux, [](GoHttpServ& g) { g.MaxBodyBytes = 10000; });
  struct Case {
    const char* path;
    std::size_t size;
    bool chunked;
    int status;
  } cases[] = {
      {"/low/a", 3000, false, 413}, {"/low/a", 3000, true, 413}, {"/low/a", 2000, false, 200},
      {"/low/a", 2000, true, 200},  {"/echo", 3000, false, 200}, {"/echo", 3000, true, 200},
  };
  for (const auto& c : cases) {
    auto r = PostBytes(s.Url(c.path), c.size, c.chunked);
    EXPECT_EQ(r.code, c.status) << c.path << " " << c.size << (c.chunked ? " chunked" : "");
    if (c.status == 200) {
      EXPECT_EQ(r.body, std::to_string(c.size)) << c.path;
    }
  }
}

std::string Fields(std::size_t n, std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i)
    out += line;
  return out;
}

TEST(GoHttpServ, OversizedHeadsAnswerTheirStatusAndServingGoesOn) {
  TestServer s(Mux());
  const std::string kHost = "Host: x\r\n";
  const std::string kMiB(1 << 20, 'a');
  struct Case {
    const char* shape;
    std::string head;
    int status;
  } cases[] = {
      {"one 64 KiB value",
       "GET /small HTTP/1.1\r\n" + kHost + "X-A: " + std::string(65536, 'a') + "\r\n\r\n", 431},
      {"one 1 MiB value", "GET /small HTTP/1.1\r\n" + kHost + "X-A: " + kMiB + "\r\n\r\n", 431},
      {"a 40 KiB name", "GET /small HTTP/1.1\r\n" + kHost + std::string(40960, 'n') + ": v\r\n\r\n",
       431},
      {"5000 small fields", "GET /small HTTP/1.1\r\n" + kHost + Fields(5000, "X-N: 1\r\n") + "\r\n",
       431},
      {"1 MiB of small fields",
       "GET /small HTTP/1.1\r\n" + kHost + Fields(150000, "X-N: 1\r\n") + "\r\n", 431},
      {"a 100 KiB target",
       "GET /small?q=" + std::string(102400, 'q') + " HTTP/1.1\r\n" + kHost + "\r\n", 414},
      {"a 1 MiB target", "GET /small?q=" + kMiB + " HTTP/1.1\r\n" + kHost + "\r\n", 431},
      {"a broken request line", "GET\r\n" + kHost + "\r\n", 400},
      {"a target of 64 KiB",
       "GET /small?q=" + std::string(65536 - 9, 'q') + " HTTP/1.1\r\n" + kHost + "\r\n", 200},
      {"a target a byte longer",
       "GET /small?q=" + std::string(65536 - 8, 'q') + " HTTP/1.1\r\n" + kHost + "\r\n", 414},
      {"1000 fields", "GET /small HTTP/1.1\r\n" + kHost + Fields(999, "X-N: 1\r\n") + "\r\n", 200},
      {"1001 fields", "GET /small HTTP/1.1\r\n" + kHost + Fields(1000, "X-N: 1\r\n") + "\r\n", 431},
      {"a field of 32 KiB (name and value)",
       "GET /small HTTP/1.1\r\n" + kHost + "X-A: " + std::string(32768 - 3, 'a') + "\r\n\r\n", 200},
      {"a field a byte longer",
       "GET /small HTTP/1.1\r\n" + kHost + "X-A: " + std::string(32768 - 2, 'a') + "\r\n\r\n", 431},
      {"just inside the bounds",
       "GET /small?q=" + std::string(60000, 'q') + " HTTP/1.1\r\n" + kHost +
           Fields(990, "X-N: 1\r\n") + "X-A: " + std::string(30000, 'a') + "\r\n\r\n",
       200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RawStatus(s.Port(), c.head), c.status) << c.shape;
    EXPECT_EQ(Curl({s.Url("/small")}).body, "<html>hi") << "after " << c.shape;
  }
}

// Sends all of `request` and gives the reply up to the server's close.
std::string RawExchange(int port, const std::string& request) {
  int fd = DialAndSend(port, request);
  if (fd < 0) return "";
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

TEST(GoHttpServ, ChunkLinesAndTrailersHaveTheBoundsOfAHead) {
  TestServer s(Mux());
  const std::string kHead =
      "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string kChunk = "1\r\na\r\n";
  struct Case {
    const char* shape;
    std::string body;
    const char* status_line;
  } cases[] = {
      {"extensions of 32 KiB", "1;" + std::string(32767, 'e') + "\r\na\r\n0\r\n\r\n",
       "HTTP/1.1 200 "},
      {"extensions a byte longer", "1;" + std::string(32768, 'e') + "\r\na\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"1000 trailer fields", kChunk + "0\r\n" + Fields(1000, "X-T: 1\r\n") + "\r\n",
       "HTTP/1.1 200 "},
      {"1001 trailer fields", kChunk + "0\r\n" + Fields(1001, "X-T: 1\r\n") + "\r\n",
       "HTTP/1.1 431 "},
      {"a trailer field of 32 KiB",
       kChunk + "0\r\nX-T: " + std::string(32768 - 3, 't') + "\r\n\r\n", "HTTP/1.1 200 "},
      {"a trailer field a byte longer",
       kChunk + "0\r\nX-T: " + std::string(32768 - 2, 't') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"a broken chunk size", "1x\r\na\r\n0\r\n\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    std::string reply = RawExchange(s.Port(), kHead + c.body);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.shape << ": " << reply.substr(0, 40);
    if (std::string_view(c.status_line).find("200") != std::string_view::npos) {
      EXPECT_TRUE(reply.ends_with("1 POST -1")) << c.shape;
    }
    EXPECT_EQ(Curl({s.Url("/small")}).body, "<html>hi") << "after " << c.shape;
  }
}

// A client that sends `head`, then `filler` again and again, up to `limit` bytes in all.
struct Flood {
  int status = 0;       // of the reply
  bool closed = false;  // the server ended the connection
  std::size_t sent = 0;
};

Flood SendFlood(int port, const std::string& head, const std::string& filler, std::size_t limit) {
  Flood out;
  int fd = Connect(port);
  if (fd < 0) return out;
  timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    auto send_all = [&](const std::string& bytes) {
      for (std::size_t off = 0; off < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
        sent += static_cast<std::size_t>(n);
      }
      return true;
    };
    if (!send_all(head)) return;
    while (sent.load() < limit && send_all(filler)) {
    }
  });
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    reply.append(buf, static_cast<std::size_t>(n));
  out.closed = n == 0 || errno == ECONNRESET;
  ::shutdown(fd, SHUT_RDWR);  // a sender still blocked ends
  sender.join();
  ::close(fd);
  out.status = reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
  out.sent = sent.load();
  return out;
}

// Chunk lines and trailers that never end, read by a handler or drained after its reply: the
// request is answered and the connection closed after a bounded read, long before the client
// has sent what it would.
TEST(GoHttpServ, EndlessChunkFramingIsCutAfterABoundedRead) {
  TestServer s(Mux(), [](GoHttpServ& g) { g.ReadIdleTimeout = std::chrono::seconds(5); });
  constexpr std::size_t kLimit = 64 << 20;
  auto head = [](const char* path) {
    return std::string("POST ") + path +
           " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  };
  struct Case {
    const char* shape;
    const char* path;
    std::string start;
    std::string filler;
    int status;
  } cases[] = {
      {"endless extensions", "/echo", "1;", std::string(4096, 'e'), 400},
      {"endless size digits", "/echo", "", std::string(4096, '0'), 400},
      {"an endless trailer line", "/echo", "1\r\na\r\n0\r\nX-T: ", std::string(4096, 't'), 431},
      {"endless extensions after the reply", "/ignore-body", "1;", std::string(4096, 'e'), 200},
      {"one-byte chunks with 30 KB extensions after the reply", "/ignore-body", "",
       "1;" + std::string(30000, 'e') + "\r\na\r\n", 200},
  };
  for (const auto& c : cases) {
    Flood f = SendFlood(s.Port(), head(c.path) + c.start, c.filler, kLimit);
    EXPECT_EQ(f.status, c.status) << c.shape;
    EXPECT_TRUE(f.closed) << c.shape;
    // What the server read is at most its buffers and the drop after a closing reply; the
    // rest sat in the two kernels' socket buffers.
    EXPECT_LT(f.sent, kLimit / 2) << c.shape;
    EXPECT_EQ(Curl({s.Url("/small")}).body, "<html>hi") << "after " << c.shape;
  }
}

// Sets the process's peer memory budget for a test, and the share of one address: all of it
// unless given (0: the default, half).
class BudgetLimit {
 public:
  explicit BudgetLimit(std::int64_t limit, std::int64_t share = -1)
      : saved_(dnet::PeerMemoryBudget().Limit()) {
    dnet::PeerMemoryBudget().SetLimit(limit);
    dnet::PeerMemoryBudget().SetAddressShare(share < 0 ? limit : share);
  }
  ~BudgetLimit() {
    dnet::PeerMemoryBudget().SetLimit(saved_);
    dnet::PeerMemoryBudget().SetAddressShare(0);
  }

 private:
  std::int64_t saved_;
};

// Sends the request on a connection that stays open and reads the reply: the budget then holds
// nothing while the connection waits idle, and the connection takes the next request.
void ExpectRoomBackWhileKeptAlive(int port, const std::string& request, const std::string& body) {
  int kept = Connect(port);
  ASSERT_TRUE(SendAll(kept, request));
  EXPECT_EQ(ReadReply(kept).body, body);
  EXPECT_TRUE(testutil::Eventually([] { return dnet::PeerMemoryBudget().InUse() == 0; }))
      << dnet::PeerMemoryBudget().InUse();
  EXPECT_TRUE(SendAll(kept, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ReadReply(kept).status, 200) << "the connection was kept";
  ::close(kept);
}

// Bodies a handler buffers whole hold their bytes from the budget until it returns; a body
// the budget has no room for is answered 503, and other requests go on.
TEST(GoHttpServ, BufferedBodiesHoldTheirBytesFromTheBudget) {
  dnet::MemoryBudget& budget = dnet::PeerMemoryBudget();
  ASSERT_TRUE(testutil::Eventually([&] { return budget.InUse() == 0; }));
  BudgetLimit limit(64 << 10);
  auto std_mux = Mux();
  auto mux = NewGoHttpServeMux("/held", *std_mux);
  testutil::Gate gate;
  std::atomic<std::int64_t> held{0};
  mux->RegisterHandleFunc("/", [&](ResponseWriter& w, Request& r) {
    auto [body, err] = r.ReadAll();
    if (err) return;
    held = budget.InUse();
    gate.Wait();
    (void)w.Write(std::to_string(body.size()));
  });
  TestServer s(std_mux);
  auto post = [&](const std::string& path, std::size_t n, bool chunked = false) {
    return PostBytes(s.Url(path), n, chunked);
  };
  std::uint64_t refused = budget.Refused();
  EXPECT_EQ(post("/echo", 200000).code, 503);
  EXPECT_EQ(post("/echo", 200000, true).code, 503);
  EXPECT_EQ(budget.Refused(), refused + 2);
  EXPECT_EQ(post("/echo", 50000).body, "50000 POST 50000");
  // A chunked body's room doubles as it grows: 30 KB may take up to 60 KB.
  EXPECT_EQ(post("/echo", 30000, true).body, "30000 POST -1");
  EXPECT_EQ(Curl({s.Url("/small")}).body, "<html>hi");
  // One handler holds 50 KB: a second such body finds no room until it has returned.
  auto first = std::async(std::launch::async, [&] { return post("/held/a", 50000); });
  ASSERT_TRUE(testutil::Eventually([&] { return held.load() >= 50000; }));
  EXPECT_EQ(post("/echo", 50000).code, 503);
  gate.Open();
  EXPECT_EQ(first.get().body, "50000");
  EXPECT_TRUE(testutil::Eventually([&] { return budget.InUse() == 0; }));
  EXPECT_EQ(post("/echo", 50000).body, "50000 POST 50000");
  // On a kept-alive connection the body's room goes back when the handler returns.
  ExpectRoomBackWhileKeptAlive(
      s.Port(),
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\n" + std::string(50000, 'b'),
      "50000 POST 50000");
}

// A head past the kept read buffer holds its room from the budget while it arrives: heads
// being sent on many connections cannot add up past it. Without room: 503, and the room of a
// head that was answered is given back.
TEST(GoHttpServ, LargeHeadsHoldTheirRoomFromTheBudget) {
  dnet::MemoryBudget& budget = dnet::PeerMemoryBudget();
  ASSERT_TRUE(testutil::Eventually([&] { return budget.InUse() == 0; }));
  BudgetLimit limit(256 << 10);
  TestServer s(Mux());
  const std::string kHost = "Host: x\r\n";
  // 400 KB of fields, each within the field bound, all within the head bound.
  const std::string big =
      "GET /small HTTP/1.1\r\n" + kHost + Fields(20, "X-A: " + std::string(20000, 'a') + "\r\n");
  // A head in progress holds its room; a second one finds none.
  int held = Connect(s.Port());
  ASSERT_GE(held, 0);
  // 120 KB: its buffer, doubling as it grows, stays within the budget however the reads come
  // (200 KB in 64 KiB reads on one core doubled past it).
  const std::string part = big.substr(0, 120000);
  ASSERT_EQ(::write(held, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  ASSERT_TRUE(testutil::Eventually([&] { return budget.InUse() >= 100000; }));
  std::uint64_t refused = budget.Refused();
  EXPECT_EQ(RawStatus(s.Port(), big + "\r\n"), 503);
  EXPECT_GT(budget.Refused(), refused);
  EXPECT_EQ(Curl({s.Url("/small")}).body, "<html>hi") << "small heads take nothing";
  ::close(held);
  ASSERT_TRUE(testutil::Eventually([&] { return budget.InUse() == 0; }));
  // 100 KB: its buffer, doubling as it grows, has room in the budget.
  const std::string head100k = "GET /small HTTP/1.1\r\n" + kHost +
                               Fields(5, "X-A: " + std::string(20000, 'a') + "\r\n") + "\r\n";
  EXPECT_EQ(RawStatus(s.Port(), head100k), 200);
  EXPECT_TRUE(testutil::Eventually([&] { return budget.InUse() == 0; }));
  // On a kept-alive connection its room goes back before the next request, not at the end.
  ExpectRoomBackWhileKeptAlive(s.Port(), head100k, "<html>hi");
}

// A body whose bytes are all in belongs to its handler: while the handler works, however long
// (a minute of the budget's clock), another address's take that needs the room is refused
// rather than cut it, and the client gets its answer. The same body short of its last KiB has
// stopped coming, and yields to that take: its connection closes unanswered.
TEST(GoHttpServ, ABodyAllInIsNeverCutWhileItsHandlerWorks) {
  using namespace std::chrono_literals;
  constexpr std::size_t kBody = 900 << 10;
  ostrel::ManualClock clock;
  dnet::MemoryBudget budget(1 << 20, clock);
  budget.SetAddressShare(1 << 20);
  auto std_mux = Mux();
  auto mux = NewGoHttpServeMux("/work", *std_mux);
  std::atomic<int> reading{0};
  testutil::Gate worked;
  mux->RegisterHandleFunc("/", [&](ResponseWriter& w, Request& r) {
    ++reading;
    auto [body, err] = r.ReadAll();
    if (err) return;
    worked.Wait();
    (void)w.Write(std::to_string(body.size()));
  });
  TestServer s(std_mux, [&](GoHttpServ& srv) { srv.Budget = &budget; });
  const auto client = dnet::PeerAddress::Of("127.0.0.2:1");
  const auto stranger = dnet::PeerAddress::Of("10.9.9.9:1");
  struct Case {
    const char* what;
    std::size_t held_back;
    bool answered;
  };
  for (const Case& c : {Case{"all in", 0, true}, Case{"its last KiB held back", 1024, false}}) {
    const int fd = testutil::DialFrom("127.0.0.2", s.Port());
    ASSERT_GE(fd, 0);
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const int before = reading.load();
    ASSERT_TRUE(SendAll(fd, ostrel::Sprintf("POST /work/ HTTP/1.1\r\nHost: x\r\n"
                                            "Content-Length: %d\r\n\r\n",
                                            kBody) +
                                std::string(kBody - c.held_back, 'b')));
    // The handler holds the body's room (ReadAll reserves the whole announced length once past
    // half of it), and has it all or waits for the rest.
    ASSERT_TRUE(testutil::Eventually([&] {
      return reading > before && budget.HeldBy(client) == static_cast<std::int64_t>(kBody);
    })) << c.what;
    ASSERT_TRUE(c.held_back > 0 || testutil::Eventually([&] { return worked.Waiting() == 1; }));
    clock.Advance(60s);
    // Past the limit, and lighter than the client keeps: served only by a buffer yielding.
    const bool served = budget.TryTake(200 << 10, "a stranger's buffer", stranger);
    EXPECT_EQ(served, !c.answered) << c.what;
    if (served) budget.Give(200 << 10, stranger);
    if (c.answered) worked.Open();
    const RawReply reply = ReadReply(fd);
    ::close(fd);
    EXPECT_EQ(reply.status, c.answered ? 200 : 0) << c.what;
    if (c.answered) {
      EXPECT_EQ(reply.body, std::to_string(kBody));
    }
  }
  EXPECT_TRUE(testutil::Eventually([&] { return budget.InUse() == 0; })) << budget.InUse();
}

// One address holds at most half the budget: a second large head of the address that holds
// a head in progress finds no room, while the same head of another address does.
TEST(GoHttpServ, AnAddressHoldsAtMostItsShareOfTheBudget) {
  dnet::MemoryBudget& budget = dnet::PeerMemoryBudget();
  ASSERT_TRUE(testutil::Eventually([&] { return budget.InUse() == 0; }));
  BudgetLimit limit(512 << 10, 0);
  TestServer s(Mux());
  const std::string kHost = "Host: x\r\n";
  const std::string big =
      "GET /small HTTP/1.1\r\n" + kHost + Fields(5, "X-A: " + std::string(20000, 'a') + "\r\n");
  int held = testutil::DialFrom("127.0.0.2", s.Port());
  ASSERT_GE(held, 0);
  const std::string part = big + Fields(3, "X-B: " + std::string(20000, 'b') + "\r\n");
  ASSERT_EQ(::write(held, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  const auto a2 = dnet::PeerAddress::Of("127.0.0.2:1");
  ASSERT_TRUE(testutil::Eventually([&] { return budget.HeldBy(a2) >= 150000; }));
  auto status_from = [&](const std::string& source) {
    int fd = testutil::DialFrom(source, s.Port());
    const int status = SendAll(fd, big + "\r\n") ? ReadReply(fd).status : -1;
    if (fd >= 0) ::close(fd);
    return status;
  };
  std::uint64_t refused = budget.Refused();
  EXPECT_EQ(status_from("127.0.0.2"), 503);
  EXPECT_EQ(budget.Refused(), refused + 1);
  EXPECT_EQ(status_from("127.0.0.3"), 200) << "another address has a share of its own";
  ::close(held);
  EXPECT_TRUE(testutil::Eventually([&] { return budget.InUse() == 0; }));
  EXPECT_EQ(status_from("127.0.0.2"), 200);
}

// Handlers that hold their thread until their client goes: one reads a body that never
// comes, the other writes 8 MB that nobody reads. The counts live as long as the handlers,
// which may still be ending when a test is over.
struct SlowHandlers {
  struct Counts {
    std::atomic<int> entered{0};
    std::atomic<int> reads_ended{0};
    std::atomic<int> writes_ended{0};
  };
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  std::atomic<int>& entered = counts->entered;
  std::atomic<int>& reads_ended = counts->reads_ended;
  std::atomic<int>& writes_ended = counts->writes_ended;

  std::shared_ptr<StdServeMux> Mux() {
    auto std_mux = std::make_shared<StdServeMux>();
    auto mux = NewGoHttpServeMux("/", *std_mux);
    mux->RegisterHandleFunc("/slow-body", [counts = counts](ResponseWriter&, Request& r) {
      counts->entered++;
      (void)r.ReadAll();  // ends when the client goes
      counts->reads_ended++;
    });
    mux->RegisterHandleFunc("/download", [counts = counts](ResponseWriter& w, Request&) {
      counts->entered++;
      std::string block(64 * 1024, 'd');
      for (int i = 0; i < 128 && !w.Write(block).err; ++i) {
      }
      counts->writes_ended++;
    });
    mux->RegisterHandleFunc("/json", [](ResponseWriter& w, Request& r) {
      myproj::prjhttputils::HttpRec(&w, &r).ResponseCodeAndMsg(0, "ok");
    });
    std::shared_ptr<StdServeMux> keep(std_mux.get(), [std_mux, mux](StdServeMux*) {});
    return keep;
  }
};

TEST(GoHttpServ, SlowBodiesAndUnreadDownloadsDoNotHoldBackOtherRequests) {
  SlowHandlers slow;
  TestServer s(slow.Mux(), [](GoHttpServ& g) {
    g.ReadIdleTimeout = std::chrono::seconds(120);
    g.WriteIdleTimeout = std::chrono::seconds(120);
  });
  constexpr int kEach = 140;
  std::vector<int> clients;
  for (int i = 0; i < kEach; ++i) {
    // From four addresses: one holds at most a share of the handlers.
    const std::string from = testutil::LoopbackAddress(i, 4);
    int body = testutil::DialFrom(from, s.Port());
    int download = testutil::DialFrom(from, s.Port(), 4096);
    ASSERT_GE(body, 0);
    ASSERT_GE(download, 0);
    std::string post = "POST /slow-body HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
    std::string get = "GET /download HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(body, post.data(), post.size()), static_cast<ssize_t>(post.size()));
    ASSERT_EQ(::write(download, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    clients.push_back(body);
    clients.push_back(download);
  }
  // Every slow client holds a handler of its own; none waits for a thread.
  EXPECT_TRUE(testutil::Eventually([&] { return slow.entered.load() == 2 * kEach; },
                                   std::chrono::seconds(60)))
      << slow.entered.load();
  auto console = Curl({s.Url("/json")});
  EXPECT_EQ(console.code, 200);
  EXPECT_EQ(console.body, R"({"code":0,"msg":"ok"})");
  EXPECT_EQ(slow.reads_ended.load(), 0) << "the slow bodies were still being waited for";
  EXPECT_EQ(slow.writes_ended.load(), 0) << "the downloads were still being written";
  for (int fd : clients)
    ::close(fd);
  EXPECT_TRUE(testutil::Eventually([&] { return slow.reads_ended.load() == kEach; },
                                   std::chrono::seconds(60)));
}

TEST(GoHttpServ, IdleBodyReadsAndReplyWritesEndAfterTheirDeadline) {
  SlowHandlers slow;
  TestServer s(slow.Mux(), [](GoHttpServ& g) {
    g.ReadIdleTimeout = std::chrono::milliseconds(300);
    g.WriteIdleTimeout = std::chrono::milliseconds(300);
  });
  int body = Connect(s.Port());
  int download = Connect(s.Port(), true);
  ASSERT_GE(body, 0);
  ASSERT_GE(download, 0);
  std::string post = "POST /slow-body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc";
  std::string get = "GET /download HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(body, post.data(), post.size()), static_cast<ssize_t>(post.size()));
  ASSERT_EQ(::write(download, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  // The totals (120 s) are far off: the idle deadlines end the read and the write.
  EXPECT_TRUE(testutil::Eventually([&] { return slow.reads_ended.load() == 1; }));
  EXPECT_TRUE(testutil::Eventually([&] { return slow.writes_ended.load() == 1; }));
  ::close(body);
  ::close(download);
}

// A pool of one worker and four queued handlers that refuses at once what its queue cannot
// take.
std::unique_ptr<ostrel::gotask::TaskPool> OneWorkerPool() {
  ostrel::gotask::TaskPoolOptions options;
  options.post_timeout = ostrel::Duration::zero();
  auto pool = std::make_unique<ostrel::gotask::TaskPool>(1, options);
  pool->SetWorkMin(0);
  pool->SetWorkMax(1);
  pool->RunMinWorkers();
  return pool;
}

TEST(GoHttpServ, ARequestThePoolCannotTakeGets503) {
  auto owned_pool = OneWorkerPool();
  ostrel::gotask::TaskPool& pool = *owned_pool;
  SlowHandlers slow;
  TestServer s(slow.Mux(), [&](GoHttpServ& g) { g.Handlers = &pool; });
  std::vector<int> clients;
  std::string post = "POST /slow-body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
  for (int i = 0; i < 5; ++i) {
    int fd = Connect(s.Port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, post.data(), post.size()), static_cast<ssize_t>(post.size()));
    clients.push_back(fd);
    // The worker takes the first before the others come: else the fifth finds the queue full.
    if (i == 0) {
      ASSERT_TRUE(testutil::Eventually([&] { return slow.entered.load() == 1; }));
    }
  }
  ASSERT_TRUE(
      testutil::Eventually([&] { return slow.entered.load() == 1 && pool.GetTaskNum() == 4; }));
  EXPECT_EQ(RawStatus(s.Port(), "GET /json HTTP/1.1\r\nHost: x\r\n\r\n"), 503);
  for (int fd : clients)
    ::close(fd);
  EXPECT_TRUE(testutil::Eventually([&] { return slow.reads_ended.load() == 5; }));
  EXPECT_EQ(Curl({s.Url("/json")}).code, 200);
}

// Connections past an address's share are refused at accept (503 if the socket takes it at
// once), those of other addresses are not, and a place given back is taken again.
TEST(GoHttpServ, ConnectionsPastAnAddressShareAreRefusedAndOthersServed) {
  TestServer s(Mux(), [](GoHttpServ& g) { g.MaxConnsPerAddress = 3; });
  const std::string get = "GET /small HTTP/1.1\r\nHost: x\r\n\r\n";
  auto served = [&](int fd) { return SendAll(fd, get) && ReadReply(fd).status == 200; };
  std::vector<int> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(testutil::DialFrom("127.0.0.2", s.Port()));
    ASSERT_TRUE(served(kept.back())) << i;
  }
  int over = testutil::DialFrom("127.0.0.2", s.Port());
  EXPECT_FALSE(served(over));
  EXPECT_EQ(s.Serv().RefusedConns(), 1u);
  ::close(over);
  int other = testutil::DialFrom("127.0.0.3", s.Port());
  EXPECT_TRUE(served(other)) << "another address";
  ::close(other);
  EXPECT_TRUE(served(kept[0])) << "connected clients go on";
  ::close(kept[0]);
  // The server sees the close a little later.
  EXPECT_TRUE(testutil::Eventually([&] {
    int again = testutil::DialFrom("127.0.0.2", s.Port());
    const bool ok = served(again);
    ::close(again);
    return ok;
  }));
  for (int fd : kept)
    ::close(fd);
}

// Requests of one address hold at most their share of the handlers: past it 503, while
// another address is served; a handler that returns gives its place back.
TEST(GoHttpServ, HandlersPastAnAddressShareGet503AndOthersAreServed) {
  SlowHandlers slow;
  TestServer s(slow.Mux(), [](GoHttpServ& g) { g.MaxHandlersPerAddress = 2; });
  const std::string post = "POST /slow-body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
  std::vector<int> slow_clients;
  for (int i = 0; i < 2; ++i) {
    slow_clients.push_back(testutil::DialFrom("127.0.0.2", s.Port()));
    ASSERT_EQ(::write(slow_clients.back(), post.data(), post.size()),
              static_cast<ssize_t>(post.size()));
  }
  ASSERT_TRUE(testutil::Eventually([&] { return slow.entered.load() == 2; }));
  auto status_from = [&](const std::string& source) {
    int fd = testutil::DialFrom(source, s.Port());
    const int status =
        SendAll(fd, "GET /json HTTP/1.1\r\nHost: x\r\n\r\n") ? ReadReply(fd).status : -1;
    if (fd >= 0) ::close(fd);
    return status;
  };
  EXPECT_EQ(status_from("127.0.0.2"), 503);
  EXPECT_EQ(status_from("127.0.0.3"), 200);
  ::close(slow_clients[0]);
  ASSERT_TRUE(testutil::Eventually([&] { return slow.reads_ended.load() == 1; }));
  EXPECT_TRUE(testutil::Eventually([&] { return status_from("127.0.0.2") == 200; }));
  ::close(slow_clients[1]);
  // The handler threads' shares are the process's: this row's handlers end within it.
  EXPECT_TRUE(testutil::Eventually([&] { return slow.reads_ended.load() == 2; }));
}

// A handler that returns gives its place back at once, though its connection is kept alive:
// with a share of one, a second connection of the address is served beside an idle first.
// The address is its own: the handler threads' shares are the process's.
TEST(GoHttpServ, AHandlerOnAKeptAliveConnectionGivesItsPlaceBackWhenItReturns) {
  TestServer s(Mux(), [](GoHttpServ& g) { g.MaxHandlersPerAddress = 1; });
  const std::string get = "GET /json HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(testutil::DialFrom("127.0.0.4", s.Port()));
    ASSERT_TRUE(SendAll(kept.back(), get));
    EXPECT_EQ(ReadReply(kept.back()).status, 200) << i;
  }
  ASSERT_TRUE(SendAll(kept[0], get));
  EXPECT_EQ(ReadReply(kept[0]).status, 200) << "again on the first";
  for (int fd : kept)
    ::close(fd);
}

// The shared pool's room at 1024 threads: none from 320 in all, but an address that holds none
// is served up to 384; other executors are bounded by their own queues.
TEST(GoHttpServ, HandlerRoomKeepsASixteenthForAddressesThatHoldNone) {
  ASSERT_EQ(static_cast<const ostrel::gotask::TaskPool&>(HandlerExecutor()).WorkMax(), 1024);
  struct Case {
    std::int64_t total, held;
    dnet::Room room;
  };
  for (const Case& c : {Case{319, 5, dnet::Room::kPlenty}, Case{320, 5, dnet::Room::kNone},
                        Case{320, 0, dnet::Room::kPlenty}, Case{383, 0, dnet::Room::kPlenty},
                        Case{384, 0, dnet::Room::kNone}}) {
    EXPECT_EQ(HandlerRoom(&HandlerExecutor(), c.total, c.held), c.room)
        << c.total << " in all, " << c.held << " held";
  }
  ostrel::gotask::TaskPool lane(4);
  EXPECT_EQ(HandlerRoom(&lane, 1000, 5), dnet::Room::kPlenty);
}

// A route on a lane of its own is served while the server's pool takes no more requests.
TEST(GoHttpServ, ARouteOnALaneIsServedWhileThePoolIsFull) {
  auto owned_pool = OneWorkerPool();
  ostrel::gotask::TaskPool& pool = *owned_pool;
  auto lane_pool = OneWorkerPool();
  SlowHandlers slow;
  auto std_mux = slow.Mux();
  // On a prefix mux, as a plug-in would mount one.
  auto lane_mux = NewGoHttpServeMux("/console", *std_mux);
  ASSERT_TRUE(lane_mux->RegisterHandleFunc(
      "/page", [](ResponseWriter& w, Request&) { (void)w.Write("page"); },
      {.lane = lane_pool.get()}));
  TestServer s(std_mux, [&](GoHttpServ& g) { g.Handlers = &pool; });
  std::vector<int> clients;
  const std::string post = "POST /slow-body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
  for (int i = 0; i < 5; ++i) {
    clients.push_back(testutil::DialFrom(testutil::LoopbackAddress(i, 4), s.Port()));
    ASSERT_EQ(::write(clients.back(), post.data(), post.size()), static_cast<ssize_t>(post.size()));
    // The worker takes the first before the others come: else the fifth finds the queue full.
    if (i == 0) {
      ASSERT_TRUE(testutil::Eventually([&] { return slow.entered.load() == 1; }));
    }
  }
  ASSERT_TRUE(testutil::Eventually([&] { return pool.GetTaskNum() == 4; }));
  EXPECT_EQ(RawStatus(s.Port(), "GET /json HTTP/1.1\r\nHost: x\r\n\r\n"), 503);
  auto page = Curl({s.Url("/console/page")});
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.body, "page");
  for (int fd : clients)
    ::close(fd);
  EXPECT_TRUE(testutil::Eventually([&] { return slow.reads_ended.load() == 5; }));
}

// A route's screen answers what it refuses on the I/O thread: with the route's lane taken (its
// worker held, its queue full), refused requests pipelined on one connection are all answered,
// while an admitted one still finds the lane full. The mux's entry hook sees every request
// once, a refused one too.
TEST(GoHttpServ, ARouteScreenAnswersWhatItRefusesWithoutItsLane) {
  auto lane = OneWorkerPool();
  auto std_mux = std::make_shared<StdServeMux>();
  auto mux = NewGoHttpServeMux("/console", *std_mux);
  std::atomic<int> hooked{0};
  std::atomic<int> entered{0};
  testutil::Gate gate;
  mux->SetOnHttpRequestEntry([&](ResponseWriter&, Request&) {
    ++hooked;
    return true;
  });
  RouteOptions options{.lane = lane.get(), .screen = [](ResponseWriter& w, Request& r) {
                         if (r.header.Get("X-Key") == "ok") return true;
                         Error(w, "Unauthorized", 401);
                         return false;
                       }};
  ASSERT_TRUE(mux->RegisterHandleFunc(
      "/page",
      [&](ResponseWriter& w, Request&) {
        ++entered;
        gate.Wait();
        (void)w.Write("page");
      },
      options));
  TestServer s(std_mux);
  const std::string admitted = "GET /console/page HTTP/1.1\r\nHost: x\r\nX-Key: ok\r\n\r\n";
  const int running = DialAndSend(s.Port(), admitted);
  ASSERT_TRUE(testutil::Eventually([&] { return entered.load() == 1; }));
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i)
    queued.push_back(DialAndSend(s.Port(), admitted));
  ASSERT_TRUE(testutil::Eventually([&] { return lane->GetTaskNum() == 4; }));
  EXPECT_EQ(RawStatus(s.Port(), admitted), 503) << "the lane takes no more";
  std::string refused;
  for (int i = 0; i < 20; ++i)
    refused += "GET /console/page HTTP/1.1\r\nHost: x\r\n\r\n";
  const int fd = DialAndSend(s.Port(), refused);
  std::string got;
  char buf[4096];
  auto answers = [&] {
    std::size_t n = 0;
    for (std::size_t at = got.find("HTTP/1.1 401"); at != std::string::npos;
         at = got.find("HTTP/1.1 401", at + 1))
      ++n;
    return n;
  };
  while (answers() < 20) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(answers(), 20u) << got;
  EXPECT_EQ(hooked.load(), 26);
  gate.Open();
  queued.push_back(running);
  queued.push_back(fd);
  for (int c : queued)
    ::close(c);
  EXPECT_TRUE(testutil::Eventually([&] { return entered.load() == 5; }));
  EXPECT_EQ(hooked.load(), 26) << "the hook ran again in the handler";
}

class ServerPanicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("srv_dump_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    saved_ = utils::LogDir();
    utils::SetLogDir(dir_.string() + "/");
  }
  void TearDown() override {
    utils::SetLogDir(saved_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string saved_;
};

TEST_F(ServerPanicTest, FailingHandlersGive500AndRacingRepliesOne) {
  TestServer s(Mux());
  auto r = Curl({s.Url("/boom")});
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body, "Internal Server Error\n");
  EXPECT_TRUE(fs::exists(dir_) && !fs::is_empty(dir_));
  // A bare handler without the mux is guarded by the server itself.
  TestServer bare(MakeHandler([](ResponseWriter&, Request&) { throw std::runtime_error("bare"); }));
  EXPECT_EQ(Curl({bare.Url("/")}).code, 500);
  for (int i = 0; i < 5; ++i) {
    auto race = Curl({s.Url("/race")});
    EXPECT_TRUE(race.body == "text" || race.body == R"({"code":0,"msg":"json"})") << race.body;
  }
}

TEST(GoHttpServ, ReadDeadlineClosesSilentClients) {
  TestServer s(Mux(), [](GoHttpServ& g) { g.ReadTimeout = std::chrono::milliseconds(200); });
  int fd = Connect(s.Port());
  ASSERT_GE(fd, 0);
  std::string partial = "GET /small HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  char buf[64];
  // The server closes the connection; the read ends with end of file, no reply.
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
}

// The read deadline counts while the server waits on its client, from each new request on.
TEST(GoHttpServ, ReadDeadlineMovesOnWithEachRequestAndSparesHandlers) {
  TestServer s(Mux(), [](GoHttpServ& g) { g.ReadTimeout = std::chrono::milliseconds(200); });
  int fd = Connect(s.Port());
  ASSERT_GE(fd, 0);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto exchange = [&](const std::string& path, std::string_view body) {
    std::string get = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::write(fd, get.data(), get.size()) != static_cast<ssize_t>(get.size())) return false;
    std::string reply;
    char buf[4096];
    ssize_t n;
    while (!reply.ends_with(body) && (n = ::read(fd, buf, sizeof buf)) > 0)
      reply.append(buf, static_cast<std::size_t>(n));
    return reply.starts_with("HTTP/1.1 200") && reply.ends_with(body);
  };
  // A client that asks again at once is served well past the first deadline.
  auto start = std::chrono::steady_clock::now();
  int served = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    ASSERT_TRUE(exchange("/small", "<html>hi")) << "after " << served << " replies";
    ++served;
  }
  // A handler that works longer than the deadline still gets its reply out.
  EXPECT_TRUE(exchange("/compute", "done"));
  char buf[64];
  EXPECT_EQ(::read(fd, buf, sizeof buf), 0) << "a silent client is closed";
  ::close(fd);
}

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The listening socket of a port in this process.
int ListeningSocket(int port) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) {
      return fd;
    }
  }
  return -1;
}

// Accepts that keep failing (a listening socket shut down fails every accept at once, as a
// full descriptor table does for a waiting connection): the server waits before each new
// try instead of spinning an I/O thread.
TEST(GoHttpServ, AcceptErrorsBackOff) {
  TestServer s(Mux());
  int fd = ListeningSocket(s.Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  double before = CpuSeconds();
  // A real second: an accept loop that spins would use most of it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(CpuSeconds() - before, 0.3);
}

TEST(GoHttpServ, AcceptRetriesWaitLongerUpToASecond) {
  using std::chrono::milliseconds;
  const std::pair<int, int> steps[] = {{0, 5},     {5, 10},     {10, 20},
                                       {320, 640}, {640, 1000}, {1000, 1000}};
  for (auto [previous, next] : steps)
    EXPECT_EQ(NextAcceptDelay(milliseconds(previous)), milliseconds(next)) << previous;
}

TEST(GoHttpServ, ListenerReportsBoundPortAndUsedAddressFails) {
  TestServer s(Mux());
  EXPECT_GT(s.Port(), 0);
  auto second = NewGoHttpServ("127.0.0.1:" + std::to_string(s.Port()));
  bool called = false;
  second->OnListenSucc = [&](const Listener&) { called = true; };
  ostrel::Error err = second->ServeHttp("tcp4");
  ASSERT_TRUE(err);
  EXPECT_NE(err->Error().find("listen tcp4 127.0.0.1:"), std::string::npos) << err->Error();
  EXPECT_FALSE(called);
}

TEST(GoHttpServ, CloseEndsServeAndOpenConnections) {
  auto serv = NewGoHttpServ("127.0.0.1:0");
  serv->Handler = Mux();
  std::promise<int> port;
  serv->OnListenSucc = [&](const Listener& l) { port.set_value(l.port); };
  ostrel::Error result;
  std::thread t([&] { result = serv->ServeHttp("tcp4"); });
  int p = port.get_future().get();
  int fd = Connect(p);
  ASSERT_GE(fd, 0);
  serv->Close();
  t.join();
  EXPECT_EQ(result, ErrServerClosed());
  char buf[8];
  EXPECT_LE(::read(fd, buf, sizeof buf), 0);
  ::close(fd);
  EXPECT_LT(Connect(p), 0);
}

}  // namespace
}  // namespace goutils::gohttp
