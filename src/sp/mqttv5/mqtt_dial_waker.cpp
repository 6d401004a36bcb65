// The wake-up connection of the MQTT client library: a client of the library connected to a
// listener of this process that answers its CONNECT and then sends it a PINGRESP per wake.
#include "sp/mqttv5/mqtt_dial_waker.h"

#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "goutils/utils/logger.h"

namespace sp::mqttv5 {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Each step of making the connection waits this long at most.
constexpr auto kStepDeadline = std::chrono::seconds(2);
// An MQTT CONNECT of the library is a few dozen bytes.
constexpr std::size_t kMaxConnect = 4096;

// Waits until fd is readable, at most until the deadline.
bool Readable(int fd, SteadyClock::time_point until) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Reads one whole CONNECT packet: its type byte, its remaining length (one to four bytes of
// seven bits each) and that many bytes.
bool ReadConnect(int fd, SteadyClock::time_point until) {
  std::array<std::uint8_t, kMaxConnect> buf{};
  std::size_t got = 0;
  for (;;) {
    if (got > 0 && buf[0] != 0x10) return false;
    std::size_t len = 0;
    std::size_t total = 0;  // 0 while the length is not whole
    for (std::size_t i = 1; i < got && i <= 4 && total == 0; ++i) {
      len |= static_cast<std::size_t>(buf[i] & 0x7F) << (7 * (i - 1));
      if ((buf[i] & 0x80) == 0) total = i + 1 + len;
    }
    if (total == 0 && got >= 5) return false;  // a fifth length byte
    if (total > kMaxConnect) return false;
    if (total != 0 && got >= total) return true;
    if (got == buf.size() || !Readable(fd, until)) return false;
    const ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
}

class DialWaker {
 public:
  static DialWaker& Get() {
    static auto* waker = new DialWaker;  // never destroyed: its connection lasts as the process
    return *waker;
  }

  void Wake() const {
    const int fd = fd_.load();
    if (fd < 0) return;
    static constexpr std::array<std::uint8_t, 2> kPingResp = {0xD0, 0x00};
    // The library reads what comes at once; a send it could not take would mean it has
    // wakes to read already.
    (void)::send(fd, kPingResp.data(), kPingResp.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

 private:
  DialWaker() {
    if (!Connect()) {
      cli_.reset();
      goutils::utils::GlobalLogger().WarnTypef("mqtt", "%s",
                                               "唤醒连接建立失败, 连接服务器可能多等待1秒");
    }
  }

  bool Connect() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    const bool listening =
        ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    int fd = -1;
    bool up = false;
    if (listening) {
      try {
        cli_ = std::make_unique<mqtt::async_client>(
            "mqtt://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "pexhost-mqtt-waker",
            mqtt::create_options(MQTTVERSION_5), nullptr);
        // No keep-alive: the library never sends anything once connected.
        mqtt::token_ptr tok = cli_->connect(mqtt::connect_options_builder()
                                                .mqtt_version(MQTTVERSION_5)
                                                .clean_start(true)
                                                .keep_alive_interval(std::chrono::seconds(0))
                                                .finalize());
        const auto until = SteadyClock::now() + kStepDeadline;
        if (Readable(listener, until)) fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // CONNACK: no session present, reason 0, no properties.
        static constexpr std::array<std::uint8_t, 5> kConnack = {0x20, 0x03, 0x00, 0x00, 0x00};
        up = fd >= 0 && ReadConnect(fd, SteadyClock::now() + kStepDeadline) &&
             ::send(fd, kConnack.data(), kConnack.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(kConnack.size()) &&
             tok->wait_for(kStepDeadline);
      } catch (const mqtt::exception&) {
        up = false;
      }
    }
    ::close(listener);
    if (!up) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    fd_.store(fd);
    return true;
  }

  std::atomic<int> fd_{-1};
  std::unique_ptr<mqtt::async_client> cli_;
};

}  // namespace

void WakeMqttReceiver() {
  DialWaker::Get().Wake();
}

}  // namespace sp::mqttv5
