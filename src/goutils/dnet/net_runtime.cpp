// The process-wide I/O context, its threads, and listen-address resolution.
#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "goutils/dnet/asio_runtime.h"
#include "goutils/utils/logger.h"
#include "ostrel/executor.h"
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

  void Shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      guard_.reset();
      ioc_.stop();
      threads.swap(threads_);
    }
    for (auto& t : threads)
      t.join();
    std::lock_guard lock(mu_);
    ioc_.restart();
    guard_.emplace(ioc_.get_executor());
    for (int i = 0; i < NetRuntimeThreads(); ++i)
      threads_.emplace_back([this] { ioc_.run(); });
  }

 private:
  void Start() {
    std::lock_guard lock(mu_);
    guard_.emplace(ioc_.get_executor());
    for (int i = 0; i < NetRuntimeThreads(); ++i)
      threads_.emplace_back([this] { ioc_.run(); });
  }

  asio::io_context ioc_{NetRuntimeThreads()};
  std::once_flag started_;
  std::mutex mu_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

NetRuntime& Runtime() {
  static auto* rt = new NetRuntime();
  return *rt;
}

}  // namespace

void PostBlockingWork(std::function<void()> fn) {
  auto work = std::make_shared<std::function<void()>>(std::move(fn));
  // Refused only after the executor stayed full for its post time-out (or once it stopped):
  // running the work here holds this thread but loses nothing.
  if (ostrel::Error err = ostrel::BlockingExecutor().Post([work] { (*work)(); })) {
    utils::GlobalLogger().Warnf("blocking executor refused network work: %s", err->Error());
    (*work)();
  }
}

int NetRuntimeThreads() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(2, std::min(cores, 4));
}

asio::io_context& IoContext() {
  return Runtime().Context();
}

void ShutdownNetRuntime() {
  (void)IoContext();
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

std::string AsioErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace goutils::dnet
