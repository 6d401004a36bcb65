// The process-wide I/O context, its threads, the hand-over of blocking work to the blocking
// executor, and listen-address resolution.
#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "goutils/dnet/asio_runtime.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/panic_handler.h"
#include "ostrel/executor.h"
#include "ostrel/mutex.h"
#include "ostrel/numconv.h"

namespace goutils::dnet {

namespace asio = boost::asio;

namespace {

class NetRuntime {
 public:
  asio::io_context& Context() {
    std::call_once(started_, [this] { Start(); });
    return ioc_;
  }

  // Final: the close path joins the pools and background jobs after this, so a handler, timer
  // or post that came later and started the threads again would keep running beside (and
  // posting into) what is being joined. Later work queues on the stopped context and never runs.
  void Shutdown() {
    std::vector<std::thread> threads;
    {
      ostrel::MutexLock lock(mu_);
      shut_down_ = true;
      guard_.reset();
      ioc_.stop();
      threads.swap(threads_);
    }
    for (auto& t : threads)
      t.join();
  }

 private:
  void Start() {
    ostrel::MutexLock lock(mu_);
    if (!shut_down_) StartThreads();
  }

  void StartThreads() PEX_REQUIRES(mu_) {
    guard_.emplace(ioc_.get_executor());
    for (int i = 0; i < NetRuntimeThreads(); ++i)
      threads_.emplace_back([this] { Run(); });
  }

  // What a completion handler throws is recorded and the thread goes on serving: the
  // handler's connection ends as its state unwinds, every other one is untouched.
  void Run() {
    ostrel::MarkNoWaitThread();
    for (;;) {
      if (utils::PanicHandlerWithDebugString("network runtime I/O thread", [this] { ioc_.run(); }))
        return;
    }
  }

  asio::io_context ioc_{NetRuntimeThreads()};
  std::once_flag started_;
  ostrel::Mutex mu_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_
      PEX_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ PEX_GUARDED_BY(mu_);
  bool shut_down_ PEX_GUARDED_BY(mu_) = false;
};

NetRuntime& Runtime() {
  static auto* rt = new NetRuntime();
  return *rt;
}

// Blocking work the executor had no room for, waiting in order for room.
class BlockingOverflow {
 public:
  static constexpr std::size_t kMaxWaiting = 16384;
  static constexpr auto kFirstRetry = std::chrono::milliseconds(5);
  static constexpr auto kLastRetry = std::chrono::milliseconds(200);

  void Post(ostrel::Closure fn) {
    ostrel::MutexLock lock(mu_);
    // Work that comes while older work waits queues behind it.
    if (waiting_.empty()) {
      ostrel::Error err = ostrel::TryPostBlocking(fn);
      if (!err) return;
      if (err == ostrel::ErrExecutorStopped()) return DropLocked(1, "the executor has stopped");
      utils::GlobalLogger().Warnf("blocking executor full: network work waits for room");
    }
    if (waiting_.size() >= kMaxWaiting) return DropLocked(1, "too many jobs wait for room");
    waiting_.push_back(std::move(fn));
    if (!timer_) timer_.emplace(IoContext());
    if (!armed_) Arm(kFirstRetry);
  }

  std::uint64_t Dropped() const { return dropped_.load(); }

 private:
  void Arm(std::chrono::milliseconds delay) PEX_REQUIRES(mu_) {
    armed_ = true;
    delay_ = delay;
    timer_->expires_after(delay);
    timer_->async_wait([this](boost::system::error_code) { Retry(); });
  }

  void Retry() {
    ostrel::MutexLock lock(mu_);
    armed_ = false;
    while (!waiting_.empty()) {
      ostrel::Error err = ostrel::TryPostBlocking(waiting_.front());
      if (err == ostrel::ErrExecutorStopped()) {
        DropLocked(waiting_.size(), "the executor has stopped");
        waiting_.clear();
        break;
      }
      if (err) return Arm(std::min(delay_ * 2, kLastRetry));
      waiting_.pop_front();
    }
    if (burst_dropped_ > 1) {
      utils::GlobalLogger().Errf("network work dropped while the blocking executor was full: %d",
                                 burst_dropped_);
    }
    burst_dropped_ = 0;
  }

  // The first drop of a burst is logged at once, the count once the queue has drained.
  void DropLocked(std::size_t n, const char* why) PEX_REQUIRES(mu_) {
    dropped_.fetch_add(n);
    if (burst_dropped_ == 0) utils::GlobalLogger().Errf("network work dropped: %s", why);
    burst_dropped_ += n;
  }

  ostrel::Mutex mu_;
  std::deque<ostrel::Closure> waiting_ PEX_GUARDED_BY(mu_);
  std::optional<asio::steady_timer> timer_ PEX_GUARDED_BY(mu_);
  bool armed_ PEX_GUARDED_BY(mu_) = false;
  std::chrono::milliseconds delay_ PEX_GUARDED_BY(mu_){0};
  std::uint64_t burst_dropped_ PEX_GUARDED_BY(mu_) = 0;
  std::atomic<std::uint64_t> dropped_{0};
};

BlockingOverflow& Overflow() {
  static auto* overflow = new BlockingOverflow();
  return *overflow;
}

}  // namespace

void PostBlockingWork(ostrel::Closure fn) {
  Overflow().Post(std::move(fn));
}

std::uint64_t DroppedBlockingWork() {
  return Overflow().Dropped();
}

int NetRuntimeThreads() {
  cpu_set_t set;
  int cores = ::sched_getaffinity(0, sizeof set, &set) == 0
                  ? CPU_COUNT(&set)
                  : static_cast<int>(std::thread::hardware_concurrency());
  return std::max(2, std::min(cores, 4));
}

asio::io_context& IoContext() {
  return Runtime().Context();
}

void ShutdownNetRuntime() {
  Runtime().Shutdown();
}

ostrel::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto missing = [&](const char* what) {
    return ostrel::Result<std::pair<std::string, std::string>>{
        {}, ostrel::NewError("address " + std::string(addr) + ": " + what)};
  };
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return missing("missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (host.starts_with("[")) {
    if (!host.ends_with("]")) return missing("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return missing("too many colons in address");
  }
  return {{std::string(host), std::string(port)}, nullptr};
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

ostrel::Result<asio::ip::tcp::endpoint> ResolveListenAddr(std::string_view network,
                                                          std::string_view addr) {
  auto [hp, err] = SplitHostPort(addr);
  if (err) return {{}, ostrel::NewError("listen " + std::string(network) + " " + err->Error())};
  auto [host, port_text] = hp;
  std::int64_t port = ostrel::StrToIntDef(port_text, -1);
  if (port_text.empty()) port = 0;
  if (port < 0 || port > 65535) {
    return {{},
            ostrel::NewError("listen " + std::string(network) + ": address " + port_text +
                             ": invalid port")};
  }
  bool v4_only = network == "tcp4";
  if (host.empty()) {
    return {asio::ip::tcp::endpoint(
                v4_only || network == "tcp" ? asio::ip::tcp::v4() : asio::ip::tcp::v6(),
                static_cast<unsigned short>(port)),
            nullptr};
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) {
    if (v4_only && !ip.is_v4()) {
      return {{}, ostrel::NewError("listen tcp4: address " + host + ": no suitable address")};
    }
    return {asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port)), nullptr};
  }
  asio::ip::tcp::resolver resolver(IoContext());
  // Names are listened on by their IPv4 address, as the console's "tcp4" does.
  auto results = resolver.resolve(asio::ip::tcp::v4(), host, port_text, ec);
  if (ec || results.empty()) {
    return {{},
            ostrel::NewError("listen " + std::string(network) + ": lookup " + host + ": " +
                             AsioErrorText(ec))};
  }
  return {results.begin()->endpoint(), nullptr};
}

std::string EndpointText(const asio::ip::tcp::endpoint& ep) {
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  return JoinHostPort(ip.to_string(), ep.port());
}

bool IsResourceShortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

std::string AsioErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace goutils::dnet
