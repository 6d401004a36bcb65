// The MQTT v5 client connection over the library's asynchronous client: dialing until the
// first connection is up, the connection state that requests wait on, and handler guards.
#include "sp/mqttv5/mqtt_conn.h"

#include <dirent.h>
#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/go.h"
#include "ostrel/mutex.h"
#include "ostrel/numconv.h"
#include "ostrel/panic_record.h"
#include "ostrel/thread_annotations.h"

namespace sp::mqttv5 {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Whether a handler of some connection runs on this thread.
thread_local bool tl_in_mqtt_handler = false;

// Reason codes from here up say a request failed.
constexpr int kMqttFailureReasonCode = 0x80;

ostrel::Error NoAnswerError(std::string_view op, ostrel::Duration d) {
  return ostrel::NewError(
      ostrel::Sprintf("mqtt %s: no answer within %s", op, ostrel::DurationString(d)));
}

ostrel::Error ReasonCodeError(std::string_view op, std::string_view topic, int code) {
  if (topic.empty()) return ostrel::NewError(ostrel::Sprintf("mqtt %s: reason code %d", op, code));
  return ostrel::NewError(ostrel::Sprintf("mqtt %s %s: reason code %d", op, topic, code));
}

// The TCP port of a broker URL ("mqtt://host:1883", "ws://[::1]:80/mqtt"), by its scheme
// when it names none.
int BrokerPort(std::string_view url) {
  const std::size_t sep = url.find("://");
  const std::string_view scheme = sep == std::string_view::npos ? "" : url.substr(0, sep);
  std::string_view authority = sep == std::string_view::npos ? url : url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos)
    return static_cast<int>(ostrel::StrToIntDef(authority.substr(colon + 1), 0));
  if (scheme == "ssl" || scheme == "mqtts") return 8883;
  if (scheme == "ws") return 80;
  if (scheme == "wss") return 443;
  return 1883;
}

// The client library leaves Nagle's algorithm on, and offers no hook to its socket. A client
// that acknowledges what it receives and publishes meanwhile then waits for the broker's
// delayed ACK (tens of milliseconds) between two small packets. So the TCP connections to
// the broker's port get TCP_NODELAY once connected (others to that port too: harmless).
void SetNoDelayTowardsPort(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    const int fd = static_cast<int>(ostrel::StrToIntDef(e->d_name, -1));
    if (fd < 0 || fd == ::dirfd(dir)) continue;
    int type = 0;
    socklen_t len = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage peer{};
    len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int peer_port = -1;
    if (peer.ss_family == AF_INET)
      peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (peer.ss_family == AF_INET6)
      peer_port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    if (peer_port != port) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  ::closedir(dir);
}

int Seconds(ostrel::Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

struct MqttConn::Impl {
  Impl(MqttConnConfig c, MqttConnHandlers h) : cfg(std::move(c)), handlers(std::move(h)) {}
  ~Impl();

  // Runs a handler unless the connection is being torn down; nothing it throws reaches the
  // client library's threads.
  template <class F>
  void Guarded(F&& fn) {
    std::shared_lock lock(handlers_mu);
    if (handlers_off.load()) return;
    const bool outer = tl_in_mqtt_handler;
    tl_in_mqtt_handler = true;
    try {
      fn();
    } catch (...) {
      ostrel::HandleCaughtPanic();
    }
    tl_in_mqtt_handler = outer;
  }

  void SetConnected(bool on) {
    {
      ostrel::MutexLock lock(mu);
      connected = on;
    }
    cv.notify_all();
  }

  // Waits until the connection is up; an error once the deadline has passed.
  ostrel::Error WaitConnected(std::string_view op, SteadyTime deadline) {
    ostrel::MutexLock lock(mu);
    cv.wait_until(lock.Native(), deadline, [this] {
      mu.AssertHeld();
      return connected || stopping;
    });
    if (connected) return nullptr;
    return ostrel::NewError(ostrel::Sprintf("mqtt %s: not connected", op));
  }

  void InstallHandlers();
  // Dials until a connection is accepted or the connection goes; the client redials by
  // itself after a loss, but not after a failed first dial.
  void Dial();

  const MqttConnConfig cfg;
  const MqttConnHandlers handlers;
  std::unique_ptr<mqtt::async_client> cli;
  mqtt::connect_options opts;

  ostrel::Mutex mu;
  std::condition_variable cv;
  bool connected PEX_GUARDED_BY(mu) = false;
  bool stopping PEX_GUARDED_BY(mu) = false;

  // Handlers hold it shared while they run; the teardown takes it once to wait them out.
  std::shared_mutex handlers_mu;
  std::atomic<bool> handlers_off{false};
  std::thread dialer;
};

void MqttConn::Impl::InstallHandlers() {
  cli->set_connected_handler([this](const std::string&) {
    SetNoDelayTowardsPort(BrokerPort(cfg.url));
    SetConnected(true);
    Guarded([&] {
      if (handlers.up) handlers.up();
    });
  });
  cli->set_connection_lost_handler([this](const std::string& cause) {
    SetConnected(false);
    Guarded([&] {
      if (handlers.client_error) handlers.client_error(cause.empty() ? "connection lost" : cause);
    });
  });
  cli->set_disconnected_handler([this](const mqtt::properties& props, mqtt::ReasonCode code) {
    SetConnected(false);
    std::string reason;
    if (props.contains(mqtt::property::REASON_STRING))
      reason = mqtt::get<std::string>(props, mqtt::property::REASON_STRING);
    Guarded([&] {
      if (handlers.server_disconnect) handlers.server_disconnect(static_cast<int>(code), reason);
    });
  });
  cli->set_message_callback([this](mqtt::const_message_ptr msg) {
    Guarded([&] {
      if (!handlers.message) return;
      const std::string& payload = msg->get_payload();
      // The view keeps the message, so subscribers may keep the bytes without a copy.
      const ostrel::Bytes bytes = ostrel::Bytes::Shared(
          msg, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
      handlers.message(msg->get_topic(), bytes);
    });
  });
}

void MqttConn::Impl::Dial() {
  ostrel::Duration delay = cfg.retry_min;
  while (true) {
    std::string err;
    try {
      mqtt::token_ptr tok = cli->connect(opts);
      while (!tok->wait_for(std::chrono::milliseconds(100))) {
        ostrel::MutexLock lock(mu);
        if (stopping) return;
      }
      return;
    } catch (const mqtt::exception& e) {
      err = e.what();
    }
    Guarded([&] {
      if (handlers.client_error) handlers.client_error(err);
    });
    ostrel::MutexLock lock(mu);
    if (cv.wait_for(lock.Native(), delay, [this] {
          mu.AssertHeld();
          return stopping;
        })) {
      return;
    }
    delay = std::min(delay * 2, cfg.retry_max);
  }
}

MqttConn::Impl::~Impl() {
  {
    ostrel::MutexLock lock(mu);
    stopping = true;
  }
  cv.notify_all();
  if (dialer.joinable()) dialer.join();
  handlers_off = true;
  { std::unique_lock wait_running(handlers_mu); }
  cli.reset();
}

ostrel::Result<std::shared_ptr<MqttConn>> MqttConn::Make(MqttConnConfig cfg,
                                                         MqttConnHandlers handlers) {
  auto impl = std::make_shared<Impl>(std::move(cfg), std::move(handlers));
  const MqttConnConfig& c = impl->cfg;
  try {
    // No persistence and no buffering: a request made while the connection is down waits
    // for it within its own deadline instead.
    impl->cli = std::make_unique<mqtt::async_client>(c.url, c.client_id,
                                                     mqtt::create_options(MQTTVERSION_5), nullptr);
    mqtt::connect_options_builder b;
    b.mqtt_version(MQTTVERSION_5)
        .clean_start(false)
        .keep_alive_interval(std::chrono::seconds(Seconds(c.keep_alive)))
        .automatic_reconnect(std::chrono::seconds(std::max(1, Seconds(c.retry_min))),
                             std::chrono::seconds(std::max(1, Seconds(c.retry_max))));
    // No session expiry property: absent, it is 0, and the library's copies of connect
    // options do not carry properties safely.
    if (!c.user.empty()) b.user_name(c.user);
    if (!c.pass.empty()) b.password(c.pass);
    impl->opts = b.finalize();
  } catch (const mqtt::exception& e) {
    return {nullptr, ostrel::NewError(e.what())};
  }
  impl->InstallHandlers();
  impl->dialer = std::thread([raw = impl.get()] { raw->Dial(); });
  return {std::shared_ptr<MqttConn>(new MqttConn(std::move(impl))), nullptr};
}

MqttConn::~MqttConn() {
  // Tearing down waits for running handlers, so it cannot run inside one: a handler that
  // let go of the last reference leaves the teardown to a background job.
  if (tl_in_mqtt_handler) ostrel::Go([impl = std::move(impl_)] {});
}

bool MqttConn::Connected() const {
  ostrel::MutexLock lock(impl_->mu);
  return impl_->connected;
}

ostrel::Error MqttConn::Subscribe(std::span<const MqttTopicQos> filters,
                                  ostrel::Duration deadline) {
  const SteadyTime until = std::chrono::steady_clock::now() + deadline;
  if (ostrel::Error err = impl_->WaitConnected("subscribe", until)) return err;
  try {
    std::vector<std::string> names;
    mqtt::iasync_client::qos_collection qos;
    for (const MqttTopicQos& f : filters) {
      names.push_back(f.topic);
      qos.push_back(f.qos);
    }
    auto topics = mqtt::string_collection::create(names);
    // The library's default options are the ones wanted (retain handling 0, no-local and
    // retain-as-published off); a list of options per filter is not handed on safely.
    mqtt::token_ptr tok = impl_->cli->subscribe(topics, qos);
    if (!tok->wait_until(until)) return NoAnswerError("subscribe", deadline);
    const auto codes = tok->get_subscribe_response().get_reason_codes();
    for (std::size_t i = 0; i < codes.size() && i < filters.size(); ++i) {
      if (codes[i] >= kMqttFailureReasonCode)
        return ReasonCodeError("subscribe", filters[i].topic, codes[i]);
    }
  } catch (const mqtt::exception& e) {
    return ostrel::NewError(e.what());
  }
  return nullptr;
}

ostrel::Error MqttConn::Unsubscribe(std::span<const std::string> filters,
                                    ostrel::Duration deadline) {
  const SteadyTime until = std::chrono::steady_clock::now() + deadline;
  if (ostrel::Error err = impl_->WaitConnected("unsubscribe", until)) return err;
  try {
    auto topics =
        mqtt::string_collection::create(std::vector<std::string>(filters.begin(), filters.end()));
    mqtt::token_ptr tok = impl_->cli->unsubscribe(topics);
    if (!tok->wait_until(until)) return NoAnswerError("unsubscribe", deadline);
    const auto codes = tok->get_unsubscribe_response().get_reason_codes();
    for (std::size_t i = 0; i < codes.size() && i < filters.size(); ++i) {
      if (codes[i] >= kMqttFailureReasonCode)
        return ReasonCodeError("unsubscribe", filters[i], codes[i]);
    }
  } catch (const mqtt::exception& e) {
    return ostrel::NewError(e.what());
  }
  return nullptr;
}

ostrel::Error MqttConn::Publish(std::string_view topic, std::uint8_t qos, std::uint32_t expiry,
                                std::span<const std::uint8_t> payload, ostrel::Duration deadline) {
  const SteadyTime until = std::chrono::steady_clock::now() + deadline;
  if (ostrel::Error err = impl_->WaitConnected("publish", until)) return err;
  try {
    mqtt::message_ptr msg =
        mqtt::message::create(std::string(topic), payload.data(), payload.size(), qos, false);
    // A present expiry of 0 would let brokers drop the message at once when it is queued.
    if (expiry != 0) {
      msg->set_properties(
          {{mqtt::property::MESSAGE_EXPIRY_INTERVAL, static_cast<std::int32_t>(expiry)}});
    }
    mqtt::delivery_token_ptr tok = impl_->cli->publish(std::move(msg));
    if (!tok->wait_until(until)) return NoAnswerError("publish", deadline);
    if (tok->get_reason_code() >= kMqttFailureReasonCode)
      return ReasonCodeError("publish", topic, tok->get_reason_code());
  } catch (const mqtt::exception& e) {
    return ostrel::NewError(e.what());
  }
  return nullptr;
}

ostrel::Error MqttConn::Disconnect(ostrel::Duration deadline) {
  const SteadyTime until = std::chrono::steady_clock::now() + deadline;
  bool was_connected;
  {
    ostrel::MutexLock lock(impl_->mu);
    impl_->stopping = true;
    was_connected = impl_->connected;
  }
  impl_->cv.notify_all();
  // Without a connection there is nothing to end; dropping the client stops its redials.
  if (!was_connected) return nullptr;
  try {
    mqtt::token_ptr tok = impl_->cli->disconnect();
    if (!tok->wait_until(until)) return NoAnswerError("disconnect", deadline);
  } catch (const mqtt::exception& e) {
    return ostrel::NewError(e.what());
  }
  return nullptr;
}

}  // namespace sp::mqttv5
