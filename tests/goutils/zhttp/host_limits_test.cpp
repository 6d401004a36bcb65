// Per-host connection limits of the HTTP client: slots, deadlines and keep-alive tokens on
// their own, and a server of the test that counts the connections the client really opens.
#include "goutils/zhttp/host_limits.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>
#include <vector>

#include "goutils/zhttp/http_client.h"
#include "ostrel/mutex.h"
#include "testutil/threads.h"

namespace goutils::zhttp {
namespace {

using std::chrono::steady_clock;

TEST(HostConnLimitsTest, SlotsWaitUntilOneIsGivenBackOrTheDeadline) {
  HostConnLimits limits(2, 1);
  const auto far = steady_clock::now() + std::chrono::seconds(60);
  HostSlot a = limits.Acquire("http://h:80", far);
  HostSlot b = limits.Acquire("http://h:80", far);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a.Keep());
  EXPECT_FALSE(b.Keep()) << "one keep-alive token";
  HostSlot other = limits.Acquire("http://other:80", far);
  EXPECT_TRUE(other && other.Keep()) << "hosts are counted apart";

  // A deadline already passed gives no slot and leaves nothing waiting.
  EXPECT_FALSE(limits.Acquire("http://h:80", steady_clock::now()));
  EXPECT_EQ(limits.Waiting("http://h:80"), 0);

  HostSlot third;
  std::thread waiter([&] { third = limits.Acquire("http://h:80", far); });
  ASSERT_TRUE(testutil::Eventually([&] { return limits.Waiting("http://h:80") == 1; }));
  EXPECT_FALSE(third);
  a = HostSlot();  // gives the slot and its token back
  waiter.join();
  ASSERT_TRUE(third);
  EXPECT_TRUE(third.Keep()) << "the token given back is taken again";
  EXPECT_EQ(limits.Busy("http://h:80"), 2);
  b = HostSlot();
  third = HostSlot();
  EXPECT_EQ(limits.Busy("http://h:80"), 0);
}

TEST(HostConnLimitsTest, NoLimitAndNoTokens) {
  HostConnLimits limits(0, -1);
  std::vector<HostSlot> slots;
  for (int i = 0; i < 300; i++) {
    slots.push_back(limits.Acquire("http://h:80", steady_clock::now()));
    ASSERT_TRUE(slots.back());
    EXPECT_FALSE(slots.back().Keep());
  }
}

TEST(HostKeyTest, SchemeHostAndPort) {
  EXPECT_EQ(HostKey("http://Example.COM/x?y"), "http://example.com:80");
  EXPECT_EQ(HostKey("https://example.com:8443/"), "https://example.com:8443");
  EXPECT_EQ(HostKey("HTTPS://u:p@example.com/"), "https://example.com:443");
  EXPECT_EQ(HostKey("not a url"), "");
}

// A keep-alive HTTP/1.1 server on one poll loop that counts its connections and, while held,
// leaves requests unanswered, so a test sees exactly how many connections the client opens.
class HoldingServer {
 public:
  struct Stats {
    int accepted = 0;
    int open = 0;
    int pending = 0;
    int max_pending = 0;
  };

  HoldingServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listen_fd_, 64), 0);
    EXPECT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::pipe2(wake_, O_NONBLOCK | O_CLOEXEC), 0);
    thread_ = std::thread([this] { Loop(); });
  }
  ~HoldingServer() {
    stop_ = true;
    Wake();
    thread_.join();
    for (Conn& c : conns_)
      ::close(c.fd);
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Hold(bool hold) {
    {
      ostrel::MutexLock lock(mu_);
      hold_ = hold;
    }
    Wake();
  }
  Stats Snapshot() {
    ostrel::MutexLock lock(mu_);
    return stats_;
  }
  // Waits until the counts satisfy pred, at most 20 seconds.
  bool WaitFor(const std::function<bool(const Stats&)>& pred) {
    ostrel::MutexLock lock(mu_);
    return cv_.wait_for(lock.Native(), std::chrono::seconds(20), [&] {
      mu_.AssertHeld();
      return pred(stats_);
    });
  }

 private:
  struct Conn {
    int fd;
    std::string in;
    int waiting = 0;  // requests read and not answered
  };

  void Wake() { (void)!::write(wake_[1], "x", 1); }

  void Loop() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (const Conn& c : conns_)
        fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      // Reads (and so closes) first, then accepts, so a connection the client closed before
      // opening the next is not counted beside it.
      for (std::size_t i = conns_.size(); i-- > 0;) {
        if (fds[i + 2].revents) Read(i);
      }
      if (fds[0].revents & POLLIN) Accept();
      AnswerUnlessHeld();
    }
  }

  void Accept() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      conns_.push_back(Conn{fd, {}});
      Change([](Stats& s) {
        s.accepted++;
        s.open++;
      });
    }
  }

  void Read(std::size_t i) {
    Conn& c = conns_[i];
    char buf[4096];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      const int unanswered = c.waiting;
      ::close(c.fd);
      conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
      Change([&](Stats& s) {
        s.open--;
        s.pending -= unanswered;
      });
      return;
    }
    c.in.append(buf, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = c.in.find("\r\n\r\n")) != std::string::npos) {
      c.in.erase(0, end + 4);
      c.waiting++;
      Change([](Stats& s) {
        s.pending++;
        s.max_pending = std::max(s.max_pending, s.pending);
      });
    }
  }

  void AnswerUnlessHeld() {
    {
      ostrel::MutexLock lock(mu_);
      if (hold_) return;
    }
    static constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    for (Conn& c : conns_) {
      for (; c.waiting > 0; c.waiting--) {
        // The count drops before the reply leaves, so a client that has its reply never
        // finds itself still counted.
        Change([](Stats& s) { s.pending--; });
        (void)!::send(c.fd, kReply.data(), kReply.size(), MSG_NOSIGNAL);
      }
    }
  }

  void Change(const std::function<void(Stats&)>& fn) {
    ostrel::MutexLock lock(mu_);
    fn(stats_);
    cv_.notify_all();
  }

  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::vector<Conn> conns_;  // the loop's own
  ostrel::Mutex mu_;
  std::condition_variable cv_;
  bool hold_ PEX_GUARDED_BY(mu_) = false;
  Stats stats_ PEX_GUARDED_BY(mu_);
  std::thread thread_;
};

TEST(HttpClientHostLimits, AtMostTheCapOpenAndTwoKeptIdle) {
  HoldingServer srv;
  srv.Hold(true);
  HttpClientOptions o;
  o.max_conns_per_host = 3;
  o.max_idle_per_host = 2;
  HttpClient client(o);
  const std::string url = srv.Url("/x");
  const std::string key = HostKey(url);
  std::atomic<int> ok{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < 8; i++) {
    calls.emplace_back([&] {
      auto [reply, err] = client.Get(url);
      if (!err && reply.StatusCode == 200 && reply.Body == "ok") ok++;
    });
  }
  // Three requests reach the server and five wait for a slot: nothing else can connect.
  ASSERT_TRUE(srv.WaitFor([](const HoldingServer::Stats& s) { return s.pending == 3; }));
  ASSERT_TRUE(testutil::Eventually([&] { return client.HostLimits().Waiting(key) == 5; }));
  EXPECT_EQ(srv.Snapshot().accepted, 3);
  EXPECT_EQ(srv.Snapshot().open, 3);

  srv.Hold(false);
  for (std::thread& t : calls)
    t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(srv.Snapshot().max_pending, 3);
  EXPECT_EQ(client.HostLimits().Busy(key), 0);

  // Connections beyond the two kept idle are closed by the client.
  ASSERT_TRUE(srv.WaitFor([](const HoldingServer::Stats& s) { return s.open <= 2; }))
      << srv.Snapshot().open << " connections stay open";
  const HoldingServer::Stats idle = srv.Snapshot();
  EXPECT_GE(idle.open, 1);
  // A later call reuses a kept connection.
  auto [reply, err] = client.Get(url);
  ASSERT_EQ(err, nullptr) << ostrel::ErrText(err);
  EXPECT_EQ(srv.Snapshot().accepted, idle.accepted);
}

}  // namespace
}  // namespace goutils::zhttp
