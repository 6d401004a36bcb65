// TcpListener: listens on one address, trying again every second until it listens, and
// hands every accepted socket on; failed accepts back off. Included only by .cpp files: it
// brings in Asio.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "goutils/dnet/accept_backoff.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"

namespace sp::natstcpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

  // Stores what differs; when anything did, the current listening socket is closed so the
  // loop listens again with the new values. True when anything changed.
  bool Config(std::string network, std::string addr);
  // Starts the listening loop once in the listener's life and waits here until it ends.
  void Open();
  // Starts the listening loop once in the listener's life, in the background.
  void CheckStart();
  // Ends the loop and closes the listening socket; before the loop ran, the error "use of
  // closed network connection".
  ostrel::Error Close();
  bool Active() const;
  // 0 not started; 1 listening; -1 started and not listening.
  int Status() const;
  // "未启动"; "[<address>]侦听成功" while listening; else the last failure's text.
  std::string StatusString() const;

  // Set before starting; called on the listener's strand, so they must not block.
  std::function<void(tcp::socket)> HandleConnFunc;
  // Each failed listen; each accept ended by a close; other failed accepts at most once a
  // second (they are also logged), with the number left unreported in the text.
  std::function<void(const ostrel::Error&)> OnErr;
  std::function<void(const std::string& network, const std::string& addr)> OnListenSucc;
  // Called once when the loop has ended.
  std::function<void()> OnLoopEnded;
  // The wait before listening again after a failure.
  std::chrono::nanoseconds RetryDelay = std::chrono::seconds(1);

 private:
  bool Begin();
  void Loop();
  void Accept();
  // Closes the listening socket and listens again after the wait.
  void Relisten(std::chrono::milliseconds wait);
  void Retry();
  void Ended();

  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  // On the strand.
  goutils::dnet::AcceptBackoff backoff_;
  mutable ostrel::Mutex mu_;
  std::int8_t state_ PEX_GUARDED_BY(mu_) = 0;
  bool listening_ PEX_GUARDED_BY(mu_) = false;
  std::string listen_text_ PEX_GUARDED_BY(mu_);
  std::string network_ PEX_GUARDED_BY(mu_);
  std::string addr_ PEX_GUARDED_BY(mu_);
  std::string errmsg_ PEX_GUARDED_BY(mu_);
  bool is_terminated_ PEX_GUARDED_BY(mu_) = false;
  bool loop_ended_ PEX_GUARDED_BY(mu_) = false;
  std::condition_variable ended_cv_;
};

}  // namespace sp::natstcpserver
