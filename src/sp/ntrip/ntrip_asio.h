// The socket pieces of the NTRIP connections on the network runtime: a dial with a time-out,
// directly or through a SOCKS5 proxy, and one ordered write queue per socket with a write
// deadline. Brings in Asio: included by the package's .cpp files only.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "goutils/dnet/asio_runtime.h"
#include "ostrel/bytes.h"
#include "ostrel/error.h"
#include "ostrel/executor.h"
#include "ostrel/time.h"

namespace sp::ntrip::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using SocketRef = std::shared_ptr<tcp::socket>;

inline Strand NewStrand() {
  return asio::make_strand(goutils::dnet::IoContext());
}

asio::steady_timer::duration ToSteady(ostrel::Duration d);

// The text of a failed read: "EOF" at the end, "use of closed network connection" for a socket
// closed here, the system's text otherwise.
std::string ReadErrorText(const boost::system::error_code& ec);

// Posts to `target`; a post the target refuses is tried again from a timer on the network
// runtime rather than run on the posting thread, which is often an I/O thread. Refuses only an
// empty function. It must outlive its retries.
class RetryingExecutor final : public ostrel::Executor {
 public:
  explicit RetryingExecutor(ostrel::Executor& target,
                            ostrel::Duration retry = 100 * ostrel::kMillisecond)
      : target_(target), retry_(retry) {}
  ostrel::Error Post(ostrel::Closure fn) override;

 private:
  void Try(std::shared_ptr<ostrel::Closure> fn);

  ostrel::Executor& target_;
  const ostrel::Duration retry_;
};

// The parent of the connections' hook and event queues, which are fed from I/O threads: the
// blocking executor behind a RetryingExecutor.
ostrel::Executor& HookParent();

// Closes a socket, ignoring errors; on its strand.
void CloseSocket(const SocketRef& s);
// "ip:port" of the peer, or empty.
std::string RemoteText(const SocketRef& s);

// One dial on a strand: to `addr` ("host:port"), or to `proxy` and from there by a SOCKS5
// CONNECT (no authentication) to `addr`. The handler runs once, on the strand, with the
// connected socket or the error; Cancel (on the strand) ends it with an error at once.
class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  using Done = std::function<void(SocketRef, ostrel::Error)>;

  explicit Dialer(Strand strand) : strand_(strand), resolver_(strand), timer_(strand) {}
  void Start(std::string proxy, std::string addr, ostrel::Duration timeout, Done done);
  void Cancel();

 private:
  void Connected();
  void SocksGreet();
  void SocksConnect();
  void SocksReply();
  void Finish(ostrel::Error err);
  ostrel::Error DialError(std::string_view reason) const;

  Strand strand_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  SocketRef socket_;
  std::string proxy_, addr_;
  std::vector<std::uint8_t> buf_;
  Done done_;
  bool timed_out_ = false;
  bool in_socks_ = false;
};

// The ordered writes of one socket, on its strand: one write at a time, each within the
// deadline (which waits on while the peer keeps its window closed: a slow reader is not a
// stalled one); a deadline passed or a failed write fails that item, then the socket is closed
// and everything queued behind fails with the closed-pipe error. The write under way when the
// socket goes reports what it did: its bytes may all have gone out. More than `max_pending`
// bytes waiting fails the new item at once, so a caster that stops reading costs bounded
// memory. Each item's handler runs on the strand.
// "write queue full: the peer is not reading": a block the queue had no room for.
const ostrel::Error& ErrWriteQueueFull();

class SocketWriter : public std::enable_shared_from_this<SocketWriter> {
 public:
  using Done = std::function<void(ostrel::Error)>;

  SocketWriter(Strand strand, SocketRef socket, ostrel::Duration deadline, std::size_t max_pending)
      : strand_(strand),
        socket_(std::move(socket)),
        peer_(RemoteText(socket_)),
        timer_(strand),
        deadline_(deadline),
        max_pending_(max_pending) {}

  // On the strand.
  void Enqueue(ostrel::Bytes data, Done done);
  // Drops the oldest block waiting (never the one being written), its `done` told
  // ErrWriteQueueFull: false when none waits.
  bool DropOldest();
  // Fails everything waiting with the closed-pipe error (on the strand, after the owner closed
  // the socket).
  void Abandon();
  std::size_t PendingBytes() const { return pending_bytes_; }

 private:
  struct Item {
    ostrel::Bytes data;
    Done done;
  };
  void WriteFront();
  void ArmDeadline(std::uint64_t write);
  void Fail(ostrel::Error err);

  Strand strand_;
  SocketRef socket_;
  const std::string peer_;
  asio::steady_timer timer_;
  const ostrel::Duration deadline_;
  const std::size_t max_pending_;
  std::deque<Item> items_;
  std::optional<Item> current_;  // the write under way
  std::uint64_t writes_ = 0;     // writes begun: a deadline belongs to one of them
  std::size_t pending_bytes_ = 0;
  bool failed_ = false;
};

}  // namespace sp::ntrip::detail
