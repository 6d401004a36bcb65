// The MQTT v5 client connection over the library's asynchronous client: dialing until the
// first connection is up, the connection state that requests wait on, and handler guards.
#include "sp/mqttv5/mqtt_conn.h"

#include <mqtt/async_client.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include "goutils/dnet/silent_path.h"
#include "ostrel/format.h"
#include "ostrel/go.h"
#include "ostrel/mutex.h"
#include "ostrel/numconv.h"
#include "ostrel/panic_record.h"
#include "ostrel/thread_annotations.h"
#include "sp/mqttv5/mqtt_dial_waker.h"

// The client library makes its disconnect options of the C structure's first version, which
// carries no reason code: every DISCONNECT it sends says 0. Its header admits a class of this
// name to the structure.
namespace mqtt {
class disconnect_options_test {
 public:
  static disconnect_options WithReason(ReasonCode code) {
    disconnect_options opts;
    opts.opts_.struct_version = 1;
    opts.set_reason_code(code);
    return opts;
  }
};
}  // namespace mqtt

namespace sp::mqttv5 {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Whether a handler of some connection runs on this thread.
thread_local bool tl_in_mqtt_handler = false;

// Reason codes from here up say a request failed.
constexpr int kMqttFailureReasonCode = 0x80;

// The receive maximum of a broker that names none.
constexpr std::uint16_t kMqttDefaultReceiveMaximum = 65535;

// Gaps between the wakes of the library's receive thread while a dial is under way: a
// connect on the same network is done within the first, one across the world within a few.
constexpr std::chrono::milliseconds kFirstWakeGap{5};
constexpr std::chrono::milliseconds kLastWakeGap{100};

// A link cut for a packet too large waits this long at most for its DISCONNECT to go out.
constexpr std::chrono::seconds kCutDeadline{1};

ostrel::Error NoAnswerError(std::string text) {
  return std::make_shared<const MqttNoAnswerError>(std::move(text));
}

ostrel::Error NoAnswerError(std::string_view op, ostrel::Duration d) {
  return NoAnswerError(
      ostrel::Sprintf("mqtt %s: no answer within %s", op, ostrel::DurationString(d)));
}

// "mqtt <op> <topic>: reason code <n> (<its name>)".
ostrel::Error ReasonCodeError(std::string_view op, std::string_view topic, int code) {
  std::string text = ostrel::Sprintf("mqtt %s", op);
  if (!topic.empty()) text += ostrel::Sprintf(" %s", topic);
  text += ostrel::Sprintf(": reason code %d", code);
  if (const char* name = ::MQTTReasonCode_toString(static_cast<MQTTReasonCodes>(code)))
    text += ostrel::Sprintf(" (%s)", name);
  return std::make_shared<const MqttRefusedError>(std::move(text));
}

// The client library leaves Nagle's algorithm on and offers no hook to its socket. A client
// that acknowledges what it receives and publishes meanwhile then waits for the broker's
// delayed ACK (tens of milliseconds) between two small packets. The library traces every
// socket it makes ("New socket <fd> for <host>, port <port>") on the thread that made it,
// before connecting it: that socket, and no other of the process, gets TCP_NODELAY, and the
// keep-alive probes and time-out on unacknowledged data that find a silent path (the library's
// PINGREQ is left to a broker that answers TCP and not MQTT).
void TuneNewSocket(enum MQTTASYNC_TRACE_LEVELS, char* message) {
  constexpr std::string_view kMark = "New socket ";
  const std::string_view text(message);
  const std::size_t at = text.find(kMark);
  if (at == std::string_view::npos) return;
  const std::string_view rest = text.substr(at + kMark.size());
  const int fd = static_cast<int>(ostrel::StrToIntDef(rest.substr(0, rest.find(' ')), -1));
  if (fd < 0) return;
  const int one = 1;
  // A socket that refuses the option keeps Nagle's algorithm: slower, never wrong.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // An option refused keeps the system's default: a silent path is found later, never wrongly.
  (void)goutils::dnet::GuardSilentPath(fd);
}

// The library's trace, which names new sockets, also traces every function it enters: it is
// on only while some connection of the process dials.
class DialTrace {
 public:
  DialTrace() {
    ostrel::MutexLock lock(Mu());
    if (Dialing()++ == 0) {
      MQTTAsync_setTraceCallback(&TuneNewSocket);
      MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_MINIMUM);
    }
  }
  ~DialTrace() {
    ostrel::MutexLock lock(Mu());
    if (--Dialing() == 0) MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_FATAL);
  }
  DialTrace(const DialTrace&) = delete;
  DialTrace& operator=(const DialTrace&) = delete;

 private:
  static ostrel::Mutex& Mu() {
    static auto* mu = new ostrel::Mutex;
    return *mu;
  }
  static int& Dialing() {
    static int n = 0;
    return n;
  }
};

ostrel::Error LinkLostError(const mqtt::exception& e, std::uint64_t link, bool handed) {
  return std::make_shared<const MqttLinkLostError>(
      ostrel::Sprintf("mqtt publish: lost with the link (%s)", e.what()), link, handed);
}

int Seconds(ostrel::Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::size_t VarIntSize(std::size_t n) {
  std::size_t size = 1;
  for (; n >= 128; n >>= 7)
    ++size;
  return size;
}

// The size of the PUBLISH packet that brought the message: fixed header, topic, packet
// identifier, properties and payload.
std::size_t PublishPacketSize(const mqtt::message& msg) {
  const auto props = static_cast<std::size_t>(msg.get_properties().c_struct().length);
  const std::size_t rest = 2 + msg.get_topic().size() + (msg.get_qos() > 0 ? 2 : 0) +
                           VarIntSize(props) + props + msg.get_payload().size();
  return 1 + VarIntSize(rest) + rest;
}

}  // namespace

struct MqttConn::Impl {
  Impl(MqttConnConfig c, MqttConnHandlers h) : cfg(std::move(c)), handlers(std::move(h)) {}
  ~Impl();

  // Runs a handler unless the connection is being torn down; nothing it throws reaches the
  // client library's threads.
  template <class F>
  void Guarded(F&& fn) {
    ostrel::ReaderLock lock(handlers_mu);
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

  // No handler runs once it returns. Inside a handler it cannot wait for the running ones.
  void HandlersOff() {
    handlers_off = true;
    if (!tl_in_mqtt_handler) {
      ostrel::WriterLock wait_running(handlers_mu);
    }
  }

  // A loss also asks the dialer for a new connection, and notes how long the link lived.
  void SetConnected(bool on) {
    {
      ostrel::MutexLock lock(mu);
      const SteadyTime now = std::chrono::steady_clock::now();
      if (on && !connected) {
        up_at = now;
        ++links;
      }
      if (!on && connected) {
        link_ended = true;
        link_lived = now - up_at;
      }
      connected = on;
      if (!on) redial = true;
    }
    cv.notify_all();
  }

  // A link that is up: its number and the client that carries it.
  struct LinkRef {
    std::uint64_t n = 0;
    std::shared_ptr<mqtt::async_client> cli;
  };

  // Waits until a link numbered above `after_link` is up and notes it in `link`; an error
  // once the deadline has passed.
  ostrel::Error WaitConnected(std::string_view op, SteadyTime deadline, LinkRef& link,
                              std::uint64_t after_link = 0) {
    ostrel::MutexLock lock(mu);
    auto up = [&] {
      mu.AssertHeld();
      return connected && links > after_link;
    };
    cv.wait_until(lock.Native(), deadline, [&] {
      mu.AssertHeld();
      return up() || stopping;
    });
    if (!up()) {
      return std::make_shared<const MqttNotConnectedError>(
          ostrel::Sprintf("mqtt %s: not connected", op));
    }
    link = {links, cli};
    return nullptr;
  }

  // Notes link `n` in `link` while it is up; once it went, a publication meant for it is
  // lost with it, never handed to a later link.
  ostrel::Error LinkUp(std::uint64_t n, LinkRef& link) {
    ostrel::MutexLock lock(mu);
    if (!connected || links != n) {
      return std::make_shared<const MqttLinkLostError>(
          ostrel::Sprintf("mqtt publish: link %d went before the hand-over", n), n, false);
    }
    link = {n, cli};
    return nullptr;
  }

  std::shared_ptr<mqtt::async_client> Client() {
    ostrel::MutexLock lock(mu);
    return cli;
  }

  // Takes the broker's receive maximum from its CONNACK; the library calls it before the
  // connected handler, so a publisher that sees the connection up sees its limit.
  struct ConnectListener final : mqtt::iaction_listener {
    explicit ConnectListener(Impl& i) : impl(i) {}
    void on_success(const mqtt::token& tok) override;
    void on_failure(const mqtt::token&) override {}
    Impl& impl;
  };

  // A client of the library for the next link, with the handlers installed.
  std::shared_ptr<mqtt::async_client> NewClient();
  void InstallHandlers(mqtt::async_client& c);
  // Dials at first and after every loss, retry_min after a failed dial or a link that lived
  // less than that and twice as long after each further one up to retry_max, until the
  // connection goes; the client library's own redials stay off, so each dial is known (for
  // the socket trace) and bounded here.
  void Dial();
  // Waits until `until` unless the connection goes first (false).
  bool HoldUntil(SteadyTime until);
  // Asks the dialer to end the link for `why`; the next dial follows as after a loss.
  void AskCut(std::string why);
  // Ends the link with DISCONNECT "Packet too large", the only cause of a cut, and reports
  // it as a loss.
  void Cut(const std::string& why);

  const MqttConnConfig cfg;
  const MqttConnHandlers handlers;
  mqtt::connect_options opts;

  ostrel::Mutex mu;
  std::condition_variable cv;
  // The client of the link up or being dialled; one per link. Made by the dialer, which alone
  // replaces it: when the link goes, its client goes too, and with it whatever it was handed
  // and had not written (it would write that first on its next link, ahead of the blocks lost
  // with the link, which the publisher hands over once more).
  std::shared_ptr<mqtt::async_client> cli PEX_GUARDED_BY(mu);
  bool connected PEX_GUARDED_BY(mu) = false;
  bool stopping PEX_GUARDED_BY(mu) = false;
  // The dialer is to connect: at first and after every loss or failed dial.
  bool redial PEX_GUARDED_BY(mu) = true;
  // Links that came up.
  std::uint64_t links PEX_GUARDED_BY(mu) = 0;
  // The link came up then; once it ended, how long it had lived (not yet acted on).
  SteadyTime up_at PEX_GUARDED_BY(mu);
  bool link_ended PEX_GUARDED_BY(mu) = false;
  std::chrono::steady_clock::duration link_lived PEX_GUARDED_BY(mu){};
  // Why the dialer is to end the link; empty when it is not.
  std::string cut_why PEX_GUARDED_BY(mu);

  // Handlers hold it shared while they run; the teardown takes it once to wait them out.
  ostrel::SharedMutex handlers_mu;
  std::atomic<bool> handlers_off{false};
  std::atomic<std::uint16_t> receive_max{kMqttDefaultReceiveMaximum};
  ConnectListener on_connect{*this};
  std::jthread dialer;
};

void MqttConn::Impl::ConnectListener::on_success(const mqtt::token& tok) {
  try {
    const mqtt::connect_response rsp = tok.get_connect_response();
    const mqtt::properties& props = rsp.get_properties();
    impl.receive_max = props.contains(mqtt::property::RECEIVE_MAXIMUM)
                           ? mqtt::get<std::uint16_t>(props, mqtt::property::RECEIVE_MAXIMUM)
                           : kMqttDefaultReceiveMaximum;
  } catch (...) {
    ostrel::HandleCaughtPanic();
  }
}

std::shared_ptr<mqtt::async_client> MqttConn::Impl::NewClient() {
  // No persistence and no buffering: a request made while the connection is down waits for
  // it within its own deadline instead.
  auto c = std::make_shared<mqtt::async_client>(cfg.url, cfg.client_id,
                                                mqtt::create_options(MQTTVERSION_5), nullptr);
  InstallHandlers(*c);
  return c;
}

void MqttConn::Impl::InstallHandlers(mqtt::async_client& c) {
  c.set_connected_handler([this](const std::string&) {
    SetConnected(true);
    Guarded([&] {
      if (handlers.up) handlers.up();
    });
  });
  c.set_connection_lost_handler([this](const std::string& cause) {
    SetConnected(false);
    Guarded([&] {
      if (handlers.client_error) handlers.client_error(cause.empty() ? "connection lost" : cause);
    });
  });
  c.set_disconnected_handler([this](const mqtt::properties& props, mqtt::ReasonCode code) {
    SetConnected(false);
    std::string reason;
    if (props.contains(mqtt::property::REASON_STRING))
      reason = mqtt::get<std::string>(props, mqtt::property::REASON_STRING);
    Guarded([&] {
      if (handlers.server_disconnect) handlers.server_disconnect(static_cast<int>(code), reason);
    });
  });
  c.set_message_callback([this](mqtt::const_message_ptr msg) {
    // The client library takes in whatever the broker sends; one that ignores the maximum
    // announced costs the packet, which goes no further, and the link.
    if (const std::size_t size = PublishPacketSize(*msg); size > cfg.max_packet) {
      AskCut(ostrel::Sprintf("mqtt: packet of %d bytes on %s exceeds the maximum of %d", size,
                             msg->get_topic(), cfg.max_packet));
      return;
    }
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

void MqttConn::Impl::AskCut(std::string why) {
  {
    ostrel::MutexLock lock(mu);
    if (!connected || !cut_why.empty()) return;
    cut_why = std::move(why);
  }
  cv.notify_all();
}

void MqttConn::Impl::Cut(const std::string& why) {
  SetConnected(false);
  try {
    // "Packet too large", as a client that receives a packet over its maximum ends the link.
    // Not waited for beyond the deadline: the next dial makes a new connection anyway.
    // Only the dialer, which runs this, replaces the client.
    (void)Client()
        ->disconnect(mqtt::disconnect_options_test::WithReason(mqtt::ReasonCode::PACKET_TOO_LARGE))
        ->wait_for(kCutDeadline);
  } catch (const mqtt::exception&) {
    // the link is gone already
  }
  Guarded([&] {
    if (handlers.client_error) handlers.client_error(why);
  });
}

bool MqttConn::Impl::HoldUntil(SteadyTime until) {
  ostrel::MutexLock lock(mu);
  return !cv.wait_until(lock.Native(), until, [this] {
    mu.AssertHeld();
    return stopping;
  });
}

void MqttConn::Impl::Dial() {
  ostrel::Duration delay = cfg.retry_min;
  std::shared_ptr<mqtt::async_client> client = Client();
  while (true) {
    std::string cut;
    SteadyTime hold{};
    bool lost = false;
    {
      ostrel::MutexLock lock(mu);
      cv.wait(lock.Native(), [this] {
        mu.AssertHeld();
        return stopping || redial || !cut_why.empty();
      });
      if (stopping) return;
      cut = std::exchange(cut_why, {});
      if (cut.empty()) {
        // Cleared before the attempt: a loss while it runs asks for the next one.
        redial = false;
        if (std::exchange(link_ended, false)) {
          lost = true;
          cli.reset();
          if (link_lived >= cfg.retry_min) {
            delay = cfg.retry_min;
          } else {
            hold = up_at + link_lived + delay;
            delay = std::min(delay * 2, cfg.retry_max);
          }
        }
      }
    }
    if (!cut.empty()) {
      Cut(cut);
      continue;
    }
    // The lost link's client goes at once, outside any handler (the library runs them under
    // its lock, which its teardown waits for): what it still holds fails as lost with its link.
    if (lost) client.reset();
    if (!HoldUntil(hold)) return;
    // On for as long as a dial may be under way in the library, a failed one included.
    DialTrace trace;
    std::string err;
    try {
      if (!client) {
        client = NewClient();
        ostrel::MutexLock lock(mu);
        cli = client;
      }
      // The library sends the CONNECT only once its receive thread sees the TCP connect
      // done, which it looks at when its wait for input ends: after a second at most, and
      // that wait, begun when the last dial failed, would end just as this one starts, with
      // no input, which costs it a pause of 100 ms more. Woken before the dial and, with
      // growing gaps, during it, the thread takes the connection up within a few ms.
      WakeMqttReceiver();
      mqtt::token_ptr tok = client->connect(opts, nullptr, on_connect);
      auto wake_gap = kFirstWakeGap;
      while (!tok->wait_for(wake_gap)) {
        {
          ostrel::MutexLock lock(mu);
          if (stopping) return;
        }
        WakeMqttReceiver();
        wake_gap = std::min(wake_gap * 2, kLastWakeGap);
      }
      // The delay goes back to retry_min once the link has lived that long.
      continue;
    } catch (const mqtt::exception& e) {
      err = e.what();
    }
    Guarded([&] {
      if (handlers.client_error) handlers.client_error(err);
    });
    // A dial asked for right after a loss can be failed by the library's handling of that
    // loss, which then makes the connection all the same: it is taken up if it comes before
    // the next dial, the receive thread woken meanwhile as for any dial.
    const auto next_dial = std::chrono::steady_clock::now() + delay;
    bool up = false;
    while (!up) {
      {
        ostrel::MutexLock lock(mu);
        if (stopping) return;
        up = connected;
        redial = !up;
        const auto now = std::chrono::steady_clock::now();
        if (up || now >= next_dial) break;
        (void)cv.wait_until(lock.Native(), std::min(next_dial, now + kLastWakeGap));
      }
      WakeMqttReceiver();
    }
    delay = up ? cfg.retry_min : std::min(delay * 2, cfg.retry_max);
  }
}

MqttConn::Impl::~Impl() {
  {
    ostrel::MutexLock lock(mu);
    stopping = true;
  }
  cv.notify_all();
  if (dialer.joinable()) dialer.join();
  HandlersOff();
  // Dropped outside the lock: its teardown waits for the library's threads.
  std::shared_ptr<mqtt::async_client> last;
  {
    ostrel::MutexLock lock(mu);
    last = std::move(cli);
  }
}

ostrel::Result<std::shared_ptr<MqttConn>> MqttConn::Make(MqttConnConfig cfg,
                                                         MqttConnHandlers handlers) {
  auto impl = std::make_shared<Impl>(std::move(cfg), std::move(handlers));
  const MqttConnConfig& c = impl->cfg;
  try {
    // The first client, which also finds a configuration the library refuses.
    std::shared_ptr<mqtt::async_client> first = impl->NewClient();
    {
      ostrel::MutexLock lock(impl->mu);
      impl->cli = std::move(first);
    }
    mqtt::connect_options_builder b;
    b.mqtt_version(MQTTVERSION_5)
        .clean_start(false)
        .keep_alive_interval(std::chrono::seconds(Seconds(c.keep_alive)));
    // No session expiry property: absent, it is 0, and the library's copies of connect
    // options do not carry properties safely.
    if (!c.user.empty()) b.user_name(c.user);
    if (!c.pass.empty()) b.password(c.pass);
    impl->opts = b.finalize();
    // Set on the options kept, which every dial hands on: a copy of connect options points
    // at the properties of the one it was copied from.
    impl->opts.set_properties(
        {{mqtt::property::MAXIMUM_PACKET_SIZE, static_cast<int>(c.max_packet)}});
  } catch (const mqtt::exception& e) {
    return {nullptr, ostrel::NewError(e.what())};
  }
  // Joined by the teardown, which stops it first.
  impl->dialer = std::jthread([raw = impl.get()] { raw->Dial(); });
  return {std::shared_ptr<MqttConn>(new MqttConn(std::move(impl))), nullptr};
}

MqttConn::~MqttConn() {
  // Tearing down waits for running handlers, so it cannot run inside one: a handler that
  // let go of the last reference leaves the teardown to a background job.
  if (tl_in_mqtt_handler) ostrel::Go([impl = std::move(impl_)] {});
}

bool MqttConn::InHandler() {
  return tl_in_mqtt_handler;
}

bool MqttConn::Connected() const {
  ostrel::MutexLock lock(impl_->mu);
  return impl_->connected;
}

std::size_t MqttConn::ReceiveMaximum() const {
  return impl_->receive_max.load();
}

ostrel::Error MqttConn::Subscribe(std::span<const MqttTopicQos> filters,
                                  ostrel::Duration deadline) {
  const SteadyTime until = std::chrono::steady_clock::now() + deadline;
  Impl::LinkRef link;
  if (ostrel::Error err = impl_->WaitConnected("subscribe", until, link)) return err;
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
    mqtt::token_ptr tok = link.cli->subscribe(topics, qos);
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
  Impl::LinkRef link;
  if (ostrel::Error err = impl_->WaitConnected("unsubscribe", until, link)) return err;
  try {
    auto topics =
        mqtt::string_collection::create(std::vector<std::string>(filters.begin(), filters.end()));
    mqtt::token_ptr tok = link.cli->unsubscribe(topics);
    if (!tok->wait_until(until)) return NoAnswerError("unsubscribe", deadline);
    const auto codes = tok->get_unsubscribe_response().get_reason_codes();
    for (std::size_t i = 0; i < codes.size() && i < filters.size(); ++i) {
      if (codes[i] >= kMqttFailureReasonCode)
        return ReasonCodeError("unsubscribe", filters[i], codes[i]);
    }
  } catch (const mqtt::exception& e) {
    // The filter is not subscribed, as asked: a request sent again after an answer that came
    // past its deadline finds the first one done.
    if (e.get_reason_code() == mqtt::ReasonCode::NO_SUBSCRIPTION_FOUND) return nullptr;
    return ostrel::NewError(e.what());
  }
  return nullptr;
}

struct MqttPublication {
  mqtt::delivery_token_ptr token;
  std::string topic;
  std::uint64_t link = 0;
};

std::uint64_t MqttConn::LinkOf(const MqttPublication& pub) {
  return pub.link;
}

std::uint64_t MqttConn::Link() const {
  ostrel::MutexLock lock(impl_->mu);
  return impl_->connected ? impl_->links : 0;
}

ostrel::Error MqttConn::Publish(std::string_view topic, std::uint8_t qos, std::uint32_t expiry,
                                std::span<const std::uint8_t> payload, ostrel::Duration deadline) {
  const SteadyTime until = std::chrono::steady_clock::now() + deadline;
  auto [pub, err] = StartPublish(topic, qos, expiry, payload, until);
  if (err) return err;
  return AwaitPublish(*pub, until);
}

ostrel::Result<MqttPublicationRef> MqttConn::StartPublish(std::string_view topic, std::uint8_t qos,
                                                          std::uint32_t expiry,
                                                          std::span<const std::uint8_t> payload,
                                                          SteadyTime until,
                                                          std::uint64_t after_link,
                                                          std::uint64_t on_link) {
  Impl::LinkRef link;
  if (ostrel::Error err = on_link != 0 ? impl_->LinkUp(on_link, link)
                                       : impl_->WaitConnected("publish", until, link, after_link))
    return {nullptr, err};
  try {
    mqtt::message_ptr msg =
        mqtt::message::create(std::string(topic), payload.data(), payload.size(), qos, false);
    // A present expiry of 0 would let brokers drop the message at once when it is queued.
    if (expiry != 0) {
      msg->set_properties(
          {{mqtt::property::MESSAGE_EXPIRY_INTERVAL, static_cast<std::int32_t>(expiry)}});
    }
    auto pub = std::make_shared<MqttPublication>();
    pub->topic = std::string(topic);
    pub->link = link.n;
    pub->token = link.cli->publish(std::move(msg));
    return {std::move(pub), nullptr};
  } catch (const mqtt::exception& e) {
    // The client saw the link go before this connection did, and took nothing.
    if (e.get_return_code() == MQTTASYNC_DISCONNECTED)
      return {nullptr, LinkLostError(e, link.n, false)};
    return {nullptr, ostrel::NewError(e.what())};
  }
}

ostrel::Error MqttConn::AwaitPublish(const MqttPublication& pub, SteadyTime until) {
  try {
    if (!pub.token->wait_until(until)) return NoAnswerError("mqtt publish: no answer in time");
    if (pub.token->get_reason_code() >= kMqttFailureReasonCode)
      return ReasonCodeError("publish", pub.topic, pub.token->get_reason_code());
  } catch (const mqtt::exception& e) {
    // A refusal reaches the token as a failure carrying the broker's reason code.
    const int code = e.get_reason_code();
    if (code >= kMqttFailureReasonCode) return ReasonCodeError("publish", pub.topic, code);
    // Discarded with the link that was to carry it, unanswered when the link went or not yet
    // written when its client went after it, or failed as its write found the link gone:
    // nothing sends it any more.
    const int rc = e.get_return_code();
    if (rc == MQTTASYNC_OPERATION_INCOMPLETE || rc == MQTTASYNC_DISCONNECTED ||
        rc == MQTTASYNC_FAILURE)
      return LinkLostError(e, pub.link, true);
    return ostrel::NewError(e.what());
  }
  return nullptr;
}

ostrel::Error MqttConn::Disconnect(ostrel::Duration deadline) {
  const SteadyTime until = std::chrono::steady_clock::now() + deadline;
  bool was_connected;
  std::shared_ptr<mqtt::async_client> client;
  {
    ostrel::MutexLock lock(impl_->mu);
    impl_->stopping = true;
    was_connected = impl_->connected;
    client = impl_->cli;
  }
  impl_->cv.notify_all();
  // A dial that fails or succeeds meanwhile says nothing after the close.
  impl_->HandlersOff();
  // Without a connection there is nothing to end; dropping the client stops its redials.
  if (!was_connected) return nullptr;
  try {
    mqtt::token_ptr tok = client->disconnect();
    if (!tok->wait_until(until)) return NoAnswerError("disconnect", deadline);
  } catch (const mqtt::exception& e) {
    return ostrel::NewError(e.what());
  }
  return nullptr;
}

}  // namespace sp::mqttv5
