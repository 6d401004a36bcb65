// Dialling WebSocket servers: ws:// over TCP, wss:// over TLS with SNI and host-name
// verification against the system's certificate store, the Origin in the handshake; the
// connections' limits and the errors that say why one was cut.
#include <openssl/x509v3.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/ssl.hpp>
#include <future>

#include "goutils/dnet/asio_runtime.h"
#include "goutils/dnet/guarded_connect.h"
#include "goutils/gohttp/websocket_impl.h"

namespace goutils::gohttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

struct WsTarget {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;
};

ostrel::Result<WsTarget> ParseWsUrl(std::string_view url) {
  WsTarget t;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
    t.port = "80";
  } else if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    t.tls = true;
    t.port = "443";
  } else {
    return {{}, ostrel::NewError("malformed ws or wss URL")};
  }
  std::size_t slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (t.path.starts_with("?")) t.path = "/" + t.path;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {{}, ostrel::NewError("malformed ws or wss URL")};
    t.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      t.port = authority.substr(close + 2);
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(authority.substr(0, colon));
    t.port = std::string(authority.substr(colon + 1));
  } else {
    t.host = std::string(authority);
  }
  if (t.host.empty()) return {{}, ostrel::NewError("malformed ws or wss URL")};
  return {std::move(t), nullptr};
}

asio::ssl::context& TlsContext() {
  static auto* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    // The TLS library fills a certificate's cache of its extensions on its first use, under
    // the certificate's lock, and later reads it through a flag it checks without the lock.
    // Parallel dials verify against the same trusted certificates: filled here, once, before
    // any dial, the handshakes only read them.
    STACK_OF(X509_OBJECT)* trusted =
        X509_STORE_get0_objects(SSL_CTX_get_cert_store(c->native_handle()));
    for (int i = 0; i < sk_X509_OBJECT_num(trusted); ++i) {
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(trusted, i)))
        (void)X509_check_purpose(cert, -1, 0);
    }
    return c;
  }();
  return *ctx;
}

// A connect that failed; one past the dial's time-out, or whose SYN nobody answered, says so as
// the later steps' time-outs do.
ostrel::Error ConnectError(const boost::system::error_code& ec) {
  const beast::error_code why = ec == asio::error::timed_out ? beast::error::timeout : ec;
  return ostrel::NewError("dial tcp: " + why.message());
}

// The dial's last step, on the WebSocket stream's own handshake time-out: the time-outs of
// the layer below are off from here on.
template <class Stream>
void Handshake(const std::shared_ptr<WsConnImpl<Stream>>& conn, const WsTarget& t,
               std::string origin, const WsOptions& options,
               const std::shared_ptr<WsDialDone>& done) {
  beast::get_lowest_layer(conn->Stream()).expires_never();
  ws::stream_base::timeout timeouts;
  conn->Stream().get_option(timeouts);
  timeouts.handshake_timeout =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.dial_timeout);
  conn->Stream().set_option(timeouts);
  conn->Stream().set_option(ws::stream_base::decorator([origin](ws::request_type& req) {
    if (!origin.empty()) req.set(beast::http::field::origin, origin);
  }));
  std::string host = t.host + ":" + t.port;
  conn->Stream().async_handshake(host, t.path, [conn, done](beast::error_code ec) {
    if (ec) return (*done)({nullptr, ostrel::NewError(ec.message())});
    conn->CountUnacked();
    (*done)({conn, nullptr});
  });
}

}  // namespace

WsOptions WsServerOptions() {
  WsOptions o;
  o.write_timeout = std::chrono::seconds(60);
  o.idle_timeout = std::chrono::seconds(120);
  o.budget = &dnet::PeerMemoryBudget();
  o.send_budget = &dnet::PeerSendBudget();
  return o;
}

const ostrel::Error& ErrWsSendQueueFull() {
  static const auto* err = new ostrel::Error(ostrel::NewError("websocket: send queue full"));
  return *err;
}

const ostrel::Error& ErrWsWriteTimeout() {
  static const auto* err = new ostrel::Error(ostrel::NewError("websocket: write timeout"));
  return *err;
}

const ostrel::Error& ErrWsIdleTimeout() {
  static const auto* err = new ostrel::Error(ostrel::NewError("websocket: idle timeout"));
  return *err;
}

const ostrel::Error& ErrWsMessageTooBig() {
  static const auto* err = new ostrel::Error(ostrel::NewError("websocket: message too big"));
  return *err;
}

const ostrel::Error& ErrWsBudget() {
  static const auto* err =
      new ostrel::Error(ostrel::NewError("websocket: peer memory budget reached"));
  return *err;
}

const ostrel::Error& ErrWsSlowConsumer() {
  static const auto* err =
      new ostrel::Error(ostrel::NewError("websocket: slow consumer, peer send budget reached"));
  return *err;
}

bool WsCutByLimit(const ostrel::Error& err) {
  return err && (err == ErrWsWriteTimeout() || err == ErrWsIdleTimeout() ||
                 err == ErrWsMessageTooBig() || err == ErrWsBudget() || err == ErrWsSlowConsumer());
}

void WsDialAsync(std::string_view url, std::string_view origin, const WsOptions& options,
                 WsDialDone done_fn) {
  auto parsed = ParseWsUrl(url);
  if (parsed.err) return done_fn({nullptr, parsed.err});
  const WsTarget t = std::move(parsed.value);
  auto done = std::make_shared<WsDialDone>(std::move(done_fn));
  const auto step =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(options.dial_timeout);
  auto strand = asio::make_strand(dnet::IoContext());
  auto resolver = std::make_shared<tcp::resolver>(strand);
  std::string org(origin);
  resolver->async_resolve(
      t.host, t.port, [=](beast::error_code ec, tcp::resolver::results_type rs) {
        (void)resolver;  // lives until the lookup ends
        if (ec)
          return (*done)(
              {nullptr, ostrel::NewError("dial tcp: lookup " + t.host + ": " + ec.message())});
        if (!t.tls) {
          using Ws = ws::stream<beast::tcp_stream>;
          auto sock = std::make_shared<beast::tcp_stream>(strand);
          // Guarded as every link the host dials, a SYN nobody answers ends the dial then.
          dnet::AsyncConnectGuarded(
              sock->socket(), rs,
              [=](const boost::system::error_code& ec) {
                if (ec) return (*done)({nullptr, ConnectError(ec)});
                boost::system::error_code ignored;
                const tcp::endpoint ep = sock->socket().remote_endpoint(ignored);
                auto conn =
                    std::make_shared<WsConnImpl<Ws>>(dnet::EndpointText(ep), std::move(*sock));
                conn->Configure(options);
                Handshake(conn, t, org, options, done);
              },
              step);
          return;
        }
        using Ws = ws::stream<beast::ssl_stream<beast::tcp_stream>>;
        auto conn = std::make_shared<WsConnImpl<Ws>>("", beast::tcp_stream(strand), TlsContext());
        auto& tls = conn->Stream().next_layer();
        if (!SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
          return (*done)({nullptr, ostrel::NewError("tls: cannot set the server name")});
        }
        tls.set_verify_callback(asio::ssl::host_name_verification(t.host));
        auto& tcp_layer = beast::get_lowest_layer(conn->Stream());
        dnet::AsyncConnectGuarded(
            tcp_layer.socket(), rs,
            [=](const boost::system::error_code& ec) {
              if (ec) return (*done)({nullptr, ConnectError(ec)});
              boost::system::error_code ignored;
              conn->SetRemote(dnet::EndpointText(
                  beast::get_lowest_layer(conn->Stream()).socket().remote_endpoint(ignored)));
              // A peer that accepts and never answers the hello must not hold the dial for good.
              beast::get_lowest_layer(conn->Stream()).expires_after(step);
              conn->Stream().next_layer().async_handshake(
                  asio::ssl::stream_base::client, [=](beast::error_code ec) {
                    if (ec) return (*done)({nullptr, ostrel::NewError("tls: " + ec.message())});
                    conn->Configure(options);
                    Handshake(conn, t, org, options, done);
                  });
            },
            step);
      });
}

ostrel::Result<WsConnRef> WsDial(std::string_view url, std::string_view origin,
                                 const WsOptions& options) {
  auto result = std::make_shared<std::promise<ostrel::Result<WsConnRef>>>();
  auto fut = result->get_future();
  WsDialAsync(url, origin, options,
              [result](ostrel::Result<WsConnRef> r) { result->set_value(std::move(r)); });
  return fut.get();
}

}  // namespace goutils::gohttp
