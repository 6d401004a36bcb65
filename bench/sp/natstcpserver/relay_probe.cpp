// The relay processes and the probe of the relay benchmark.
#include "sp/natstcpserver/relay_probe.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

extern char** environ;

namespace relaybench {
namespace {

constexpr char kMarker[8] = {'P', 'E', 'X', 'R', 'E', 'L', 'A', 'Y'};
// Stamp and marker at the start of every message.
constexpr std::size_t kHead = 16;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A non-blocking dial that gives up after `ms`: a relay that stops accepting leaves the
// kernel's accept queue full, and a blocking connect would wait for minutes. Rovers come from
// 64 loopback addresses in turn, as from many in the field: a relay lets one address hold
// only a share of its connections.
int DialWithin(int port, int ms) {
  static std::atomic<std::uint32_t> next{0};
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in from = Loopback(0);
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + next.fetch_add(1) % 64);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (errno != EINPROGRESS || ::poll(&p, 1, ms) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kOurs:
      return "ours";
    case Kind::kBare:
      return "bare";
    case Kind::kStr2Str:
      return "str2str";
    case Kind::kBefore:
      return "before";
  }
  return "?";
}

void PinProbe() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  // On a machine of two cores or fewer the probe shares the relays' cores.
  for (int c = cores > 2 ? 2 : 0; c < cores; ++c)
    CPU_SET(c, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

void RaiseFileLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool WaitListening(int port, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    const int fd = DialWithin(port, 1000);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// --- relay processes ---

RelayProcess::RelayProcess(Kind kind, int src_port, int out_port, const std::string& cores) {
  std::vector<std::string> args = {"taskset", "-c", cores};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    env.emplace_back(*e);
  if (kind == Kind::kStr2Str) {
    args.insert(args.end(), {"str2str", "-in", "tcpcli://127.0.0.1:" + std::to_string(src_port),
                             "-out", "tcpsvr://:" + std::to_string(out_port)});
  } else {
    // The relay roles run as a benchmark of this executable, after main has begun.
    char exe[4096];
    const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) return;
    std::string path(exe, static_cast<std::size_t>(len));
    if (kind == Kind::kBefore && std::getenv("PEX_RELAY_BEFORE_EXE") != nullptr)
      path = std::getenv("PEX_RELAY_BEFORE_EXE");
    args.insert(args.end(), {path, "--benchmark_filter=^RelayChild/"});
    env.push_back(std::string("PEX_RELAY_ROLE=") + (kind == Kind::kBare ? "bare" : "ours"));
    env.push_back("PEX_RELAY_PORTS=" + std::to_string(src_port) + " " + std::to_string(out_port));
  }
  std::vector<char*> argv, envp;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (kind == Kind::kStr2Str) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid_, "taskset", &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  stdin_fd_ = in[1];
}

RelayProcess::~RelayProcess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);
  for (int i = 0; i < 300; ++i) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
}

double RelayProcess::CpuSeconds() const {
  // The first field of each thread's schedstat: nanoseconds on a CPU.
  const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
  double ns = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name + "/schedstat");
      double t = 0;
      in >> t;
      ns += t;
    }
    ::closedir(d);
  }
  return ns / 1e9;
}

double RelayProcess::RssBytes() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) * 1024.0;
  }
  return 0;
}

// --- source ---

Source::Source() {
  ls_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  ::bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls_, 4);
  socklen_t len = sizeof a;
  ::getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Source::~Source() {
  if (fd_ >= 0) ::close(fd_);
  ::close(ls_);
}

bool Source::Accept(int seconds) {
  pollfd p{ls_, POLLIN, 0};
  if (::poll(&p, 1, seconds * 1000) != 1) return false;
  fd_ = ::accept(ls_, nullptr, nullptr);
  // Each message leaves at once, never held back for the relay's acknowledgement.
  const int one = 1;
  if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd_ >= 0;
}

bool Source::Send(std::size_t size) {
  if (msg_.size() != size) {
    msg_.assign(std::max(size, kHead), 'r');
    std::memcpy(msg_.data() + 8, kMarker, sizeof kMarker);
  }
  const std::int64_t now = NowNs();
  std::memcpy(msg_.data(), &now, sizeof now);
  for (std::size_t off = 0; off < msg_.size();) {
    const ssize_t n = ::send(fd_, msg_.data() + off, msg_.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// --- rovers ---

struct Rovers::Rover {
  int fd = -1;
  std::atomic<std::int64_t> got{0};
  // Offset in this rover's stream where messages begin, once the first whole head was seen:
  // a relay may take a rover on in the middle of a message.
  std::int64_t align = -1;
  // The current message's first bytes.
  char head[kHead];
};

struct Rovers::Lat {
  std::mutex mu;
  std::vector<std::int64_t> ns;
};

namespace {

int ReaderThreads(int asked, int rovers) {
  cpu_set_t set;
  const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(asked > 0 ? asked : cores, 1, std::max(rovers, 1));
}

}  // namespace

Rovers::Rovers(int port, int n, std::size_t msg, int threads)
    : msg_(msg), threads_n_(ReaderThreads(threads, n)) {
  for (int i = 0; i < n; ++i) {
    auto r = std::make_unique<Rover>();
    // Once the relay stops accepting, the rovers left stay unconnected.
    if (i == 0 || rovers_.back()->fd >= 0) r->fd = DialWithin(port, 2000);
    rovers_.push_back(std::move(r));
  }
  for (int t = 0; t < threads_n_; ++t)
    lat_.push_back(std::make_unique<Lat>());
  for (int t = 0; t < threads_n_; ++t)
    threads_.emplace_back([this, t] { Run(t); });
}

Rovers::~Rovers() {
  stop_ = true;
  for (std::thread& th : threads_)
    th.join();
  for (auto& r : rovers_)
    if (r->fd >= 0) ::close(r->fd);
}

int Rovers::Connected() const {
  return static_cast<int>(
      std::count_if(rovers_.begin(), rovers_.end(), [](const auto& r) { return r->fd >= 0; }));
}

int Rovers::WithAtLeast(std::int64_t bytes) const {
  return static_cast<int>(std::count_if(rovers_.begin(), rovers_.end(),
                                        [&](const auto& r) { return r->got.load() >= bytes; }));
}

std::vector<std::int64_t> Rovers::Got() const {
  std::vector<std::int64_t> out;
  for (const auto& r : rovers_)
    out.push_back(r->got.load());
  return out;
}

std::int64_t Rovers::Sum() const {
  std::int64_t s = 0;
  for (const auto& r : rovers_)
    s += r->got.load();
  return s;
}

void Rovers::ClearLatencies() {
  for (auto& l : lat_) {
    std::lock_guard lock(l->mu);
    l->ns.clear();
  }
}

double Rovers::PercentileMs(double p) {
  std::vector<std::int64_t> v;
  for (auto& l : lat_) {
    std::lock_guard lock(l->mu);
    v.insert(v.end(), l->ns.begin(), l->ns.end());
  }
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

void Rovers::Run(int t) {
  const int ep = ::epoll_create1(0);
  for (std::size_t i = static_cast<std::size_t>(t); i < rovers_.size();
       i += static_cast<std::size_t>(threads_n_)) {
    if (rovers_[i]->fd < 0) continue;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.ptr = rovers_[i].get();
    ::epoll_ctl(ep, EPOLL_CTL_ADD, rovers_[i]->fd, &e);
  }
  std::vector<char> buf(1 << 16);
  std::vector<epoll_event> evs(512);
  std::vector<std::int64_t> seen;
  while (!stop_) {
    const int k = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
    for (int j = 0; j < k; ++j) {
      auto* r = static_cast<Rover*>(evs[static_cast<std::size_t>(j)].data.ptr);
      const ssize_t n = ::recv(r->fd, buf.data(), buf.size(), MSG_DONTWAIT);
      const std::int64_t now = NowNs();
      if (n <= 0) {
        if (n == 0 || errno != EAGAIN) ::epoll_ctl(ep, EPOLL_CTL_DEL, r->fd, nullptr);
        continue;
      }
      const std::int64_t at = r->got.load();
      std::size_t p = 0;
      if (r->align < 0) {
        const auto len = static_cast<std::size_t>(n);
        const void* m =
            len > 8 ? ::memmem(buf.data() + 8, len - 8, kMarker, sizeof kMarker) : nullptr;
        p = m == nullptr ? len
                         : static_cast<std::size_t>(static_cast<const char*>(m) - buf.data()) - 8;
        if (m != nullptr)
          r->align = (at + static_cast<std::int64_t>(p)) % static_cast<std::int64_t>(msg_);
      }
      // Every message head in this read: its stamp once the whole head is in.
      for (; p < static_cast<std::size_t>(n);) {
        const std::size_t in_msg =
            static_cast<std::size_t>(at + static_cast<std::int64_t>(p) - r->align) % msg_;
        if (in_msg >= kHead) {
          p += std::min(msg_ - in_msg, static_cast<std::size_t>(n) - p);
          continue;
        }
        const std::size_t take = std::min(kHead - in_msg, static_cast<std::size_t>(n) - p);
        std::memcpy(r->head + in_msg, buf.data() + p, take);
        p += take;
        if (in_msg + take < kHead) continue;
        // Only heads where a message head is expected: a relay that loses bytes (str2str)
        // shifts the rest of its stream, whose stamps would be filler.
        if (std::memcmp(r->head + 8, kMarker, sizeof kMarker) == 0) {
          std::int64_t sent = 0;
          std::memcpy(&sent, r->head, sizeof sent);
          seen.push_back(now - sent);
        }
      }
      r->got.store(at + n);
    }
    if (!seen.empty()) {
      Lat& mine = *lat_[static_cast<std::size_t>(t)];
      std::lock_guard lock(mine.mu);
      mine.ns.insert(mine.ns.end(), seen.begin(), seen.end());
      seen.clear();
    }
  }
  ::close(ep);
}

void SendWindow(Source& src, const Rovers& rovers, const std::vector<std::int64_t>& base,
                std::size_t msg, int hz, int n, std::chrono::steady_clock::time_point t0) {
  using namespace std::chrono_literals;
  for (int i = 0; i < n; ++i) {
    std::this_thread::sleep_until(t0 + std::chrono::nanoseconds(1'000'000'000LL * i / hz));
    if (!src.Send(msg)) break;
  }
  const auto window = static_cast<std::int64_t>(msg) * n;
  std::int64_t last = -1;
  auto moved = std::chrono::steady_clock::now();
  for (;;) {
    const std::vector<std::int64_t> got = rovers.Got();
    bool all = true;
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      sum += got[i];
      if (base[i] >= static_cast<std::int64_t>(msg) && got[i] - base[i] < window) all = false;
    }
    if (all) break;
    if (sum != last) {
      last = sum;
      moved = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - moved > 3s) {
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Reps() {
  const char* r = std::getenv("PEX_RELAY_REPS");
  return r != nullptr && std::atoi(r) > 0 ? std::atoi(r) : 3;
}

}  // namespace relaybench
