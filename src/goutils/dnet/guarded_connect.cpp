// Connecting to a resolver's endpoints in turn, each socket guarded against a silent path before
// its connect.
#include "goutils/dnet/guarded_connect.h"

#include <boost/asio/error.hpp>
#include <memory>
#include <utility>

#include "goutils/dnet/silent_path.h"

namespace goutils::dnet {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

class GuardedConnect : public std::enable_shared_from_this<GuardedConnect> {
 public:
  GuardedConnect(tcp::socket& s, const tcp::resolver::results_type& endpoints,
                 std::function<void(const boost::system::error_code&)> done)
      : s_(s), endpoints_(endpoints), next_(endpoints_.begin()), done_(std::move(done)) {}

  // Tries the next endpoint after `last` failed (none failed yet: not_found when none is left).
  void Next(boost::system::error_code last) {
    if (next_ == endpoints_.end()) return done_(last ? last : asio::error::not_found);
    const tcp::endpoint ep = *next_++;
    boost::system::error_code ec;
    s_.close(ec);
    s_.open(ep.protocol(), ec);
    if (ec) return Next(ec);
    // An option refused keeps the system's default: a silent path is found later, never wrongly.
    (void)GuardSilentPath(s_.native_handle());
    s_.async_connect(ep, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) return self->done_(ec);
      // Closed by its owner meanwhile: the dial was cancelled, not failed.
      if (!self->s_.is_open()) return self->done_(asio::error::operation_aborted);
      self->Next(ec);
    });
  }

 private:
  tcp::socket& s_;
  const tcp::resolver::results_type endpoints_;
  tcp::resolver::results_type::const_iterator next_;
  const std::function<void(const boost::system::error_code&)> done_;
};

}  // namespace

void AsyncConnectGuarded(tcp::socket& s, const tcp::resolver::results_type& endpoints,
                         std::function<void(const boost::system::error_code&)> done) {
  std::make_shared<GuardedConnect>(s, endpoints, std::move(done))->Next({});
}

}  // namespace goutils::dnet
