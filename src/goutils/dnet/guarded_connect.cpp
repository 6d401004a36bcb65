// Connecting to a resolver's endpoints in turn, each socket guarded against a silent path before
// its connect, the whole within a caller's limit.
#include "goutils/dnet/guarded_connect.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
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

  // Closes the socket once `limit` has passed, which ends the dial as timed out.
  void Limit(std::chrono::steady_clock::duration limit) {
    timer_.emplace(s_.get_executor());
    timer_->expires_after(limit);
    timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->ended_) return;
      self->timed_out_ = true;
      boost::system::error_code ignored;
      self->s_.close(ignored);
    });
  }

  // Tries the next endpoint after `last` failed (none failed yet: not_found when none is left).
  void Next(boost::system::error_code last) {
    if (next_ == endpoints_.end()) return End(last ? last : asio::error::not_found);
    const tcp::endpoint ep = *next_++;
    boost::system::error_code ec;
    s_.close(ec);
    s_.open(ep.protocol(), ec);
    if (ec) return Next(ec);
    // An option refused keeps the system's default: a silent path is found later, never wrongly.
    (void)GuardSilentPath(s_.native_handle());
    s_.async_connect(ep, [self = shared_from_this()](const boost::system::error_code& ec) {
      // Closed meanwhile: by the limit (which may pass as the connect completes), or by its
      // owner (the dial was cancelled, not failed).
      if (self->timed_out_) return self->End(asio::error::timed_out);
      if (!ec) return self->End(ec);
      if (!self->s_.is_open()) return self->End(asio::error::operation_aborted);
      self->Next(ec);
    });
  }

 private:
  void End(const boost::system::error_code& ec) {
    ended_ = true;
    if (timer_) timer_->cancel();
    done_(ec);
  }

  tcp::socket& s_;
  const tcp::resolver::results_type endpoints_;
  tcp::resolver::results_type::const_iterator next_;
  const std::function<void(const boost::system::error_code&)> done_;
  std::optional<asio::steady_timer> timer_;
  bool timed_out_ = false;
  bool ended_ = false;
};

}  // namespace

void AsyncConnectGuarded(tcp::socket& s, const tcp::resolver::results_type& endpoints,
                         std::function<void(const boost::system::error_code&)> done,
                         std::chrono::steady_clock::duration limit) {
  auto c = std::make_shared<GuardedConnect>(s, endpoints, std::move(done));
  if (limit > std::chrono::steady_clock::duration::zero()) c->Limit(limit);
  c->Next({});
}

}  // namespace goutils::dnet
