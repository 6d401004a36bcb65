// The SOCKS5 exchange (no authentication, CONNECT) as a chain of asynchronous steps on the
// dialling socket; every length read from the proxy is bounded by the reply's own format.
#include "sp/natstcpclient/socks5_dial.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <vector>

#include "goutils/dnet/asio_runtime.h"
#include "goutils/dnet/guarded_connect.h"
#include "ostrel/format.h"
#include "ostrel/numconv.h"

namespace sp::natstcpclient {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string ReplyText(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return ostrel::Sprintf("unknown code: %d", static_cast<int>(code));
  }
}

class Socks5Dial : public std::enable_shared_from_this<Socks5Dial> {
 public:
  Socks5Dial(tcp::socket& s, tcp::resolver& r, std::string proxy, std::string target,
             std::function<void(ostrel::Error)> done)
      : socket_(s),
        resolver_(r),
        proxy_(std::move(proxy)),
        target_(std::move(target)),
        done_(std::move(done)) {}

  void Run() {
    auto [hp, err] = goutils::dnet::SplitHostPort(proxy_);
    if (err) return Fail(ostrel::NewError("dial tcp " + err->Error()));
    if (ostrel::Error e = BuildRequest()) return Fail(e);
    resolver_.async_resolve(
        hp.first, hp.second,
        [self = shared_from_this()](boost::system::error_code ec, tcp::resolver::results_type rs) {
          if (ec) {
            return self->Fail(ostrel::NewError("dial tcp " + self->proxy_ +
                                               ": lookup: " + goutils::dnet::AsioErrorText(ec)));
          }
          goutils::dnet::AsyncConnectGuarded(
              self->socket_, rs, [self](const boost::system::error_code& ec) {
                if (ec) {
                  return self->Fail(ostrel::NewError("dial tcp " + self->proxy_ + ": " +
                                                     goutils::dnet::AsioErrorText(ec)));
                }
                self->Greet();
              });
        });
  }

 private:
  // VER 5, CMD CONNECT, RSV, then the target as an IPv4, IPv6 or domain address and port.
  ostrel::Error BuildRequest() {
    auto [hp, err] = goutils::dnet::SplitHostPort(target_);
    if (err) return ProxyError(err->Error());
    const std::int64_t port = ostrel::StrToIntDef(hp.second, -1);
    if (port < 0 || port > 65535) return ProxyError("invalid port " + hp.second);
    request_ = {5, 1, 0};
    boost::system::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(hp.first, ec);
    if (!ec && ip.is_v4()) {
      request_.push_back(1);
      for (std::uint8_t b : ip.to_v4().to_bytes())
        request_.push_back(b);
    } else if (!ec && ip.is_v6()) {
      request_.push_back(4);
      for (std::uint8_t b : ip.to_v6().to_bytes())
        request_.push_back(b);
    } else {
      if (hp.first.empty() || hp.first.size() > 255) return ProxyError("invalid host " + hp.first);
      request_.push_back(3);
      request_.push_back(static_cast<std::uint8_t>(hp.first.size()));
      request_.insert(request_.end(), hp.first.begin(), hp.first.end());
    }
    request_.push_back(static_cast<std::uint8_t>(port >> 8));
    request_.push_back(static_cast<std::uint8_t>(port & 0xFF));
    return nullptr;
  }

  void Greet() {
    static constexpr std::uint8_t kGreeting[] = {5, 1, 0};  // one method: no authentication
    asio::async_write(socket_, asio::buffer(kGreeting),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (ec) return self->IoFail(ec);
                        self->ReadMethod();
                      });
  }

  void ReadMethod() {
    asio::async_read(
        socket_, asio::buffer(reply_, 2),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
          if (ec) return self->IoFail(ec);
          if (self->reply_[0] != 5) {
            return self->Fail(self->ProxyError(ostrel::Sprintf("unexpected protocol version %d",
                                                               static_cast<int>(self->reply_[0]))));
          }
          if (self->reply_[1] != 0) {
            return self->Fail(self->ProxyError("no acceptable authentication methods"));
          }
          self->Connect();
        });
  }

  void Connect() {
    asio::async_write(socket_, asio::buffer(request_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (ec) return self->IoFail(ec);
                        self->ReadReplyHead();
                      });
  }

  void ReadReplyHead() {
    asio::async_read(socket_, asio::buffer(reply_, 4),
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       if (ec) return self->IoFail(ec);
                       const std::uint8_t* r = self->reply_;
                       if (r[0] != 5) {
                         return self->Fail(self->ProxyError(ostrel::Sprintf(
                             "unexpected protocol version %d", static_cast<int>(r[0]))));
                       }
                       if (r[1] != 0) return self->Fail(self->ProxyError(ReplyText(r[1])));
                       switch (r[3]) {
                         case 1:
                           return self->ReadBound(4 + 2);
                         case 4:
                           return self->ReadBound(16 + 2);
                         case 3:
                           return self->ReadDomainLength();
                         default:
                           return self->Fail(self->ProxyError(
                               ostrel::Sprintf("unknown address type %d", static_cast<int>(r[3]))));
                       }
                     });
  }

  void ReadDomainLength() {
    asio::async_read(socket_, asio::buffer(reply_, 1),
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       if (ec) return self->IoFail(ec);
                       self->ReadBound(static_cast<std::size_t>(self->reply_[0]) + 2);
                     });
  }

  // The bound address and port: read and dropped (at most 257 bytes).
  void ReadBound(std::size_t n) {
    asio::async_read(socket_, asio::buffer(reply_, n),
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       if (ec) return self->IoFail(ec);
                       self->done_(nullptr);
                     });
  }

  ostrel::Error ProxyError(const std::string& detail) const {
    return ostrel::NewError("socks connect tcp " + proxy_ + "->" + target_ + ": " + detail);
  }
  void IoFail(const boost::system::error_code& ec) {
    Fail(
        ProxyError(ec == asio::error::eof ? std::string("EOF") : goutils::dnet::AsioErrorText(ec)));
  }
  void Fail(ostrel::Error err) {
    boost::system::error_code ignored;
    socket_.close(ignored);
    done_(std::move(err));
  }

  tcp::socket& socket_;
  tcp::resolver& resolver_;
  const std::string proxy_;
  const std::string target_;
  std::function<void(ostrel::Error)> done_;
  std::vector<std::uint8_t> request_;
  std::uint8_t reply_[258] = {};
};

}  // namespace

void AsyncSocks5Dial(tcp::socket& socket, tcp::resolver& resolver, std::string proxy,
                     std::string target, std::function<void(ostrel::Error)> done) {
  std::make_shared<Socks5Dial>(socket, resolver, std::move(proxy), std::move(target),
                               std::move(done))
      ->Run();
}

}  // namespace sp::natstcpclient
