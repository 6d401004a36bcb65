// The server-side HTTP interfaces every handler of the system is written against: the
// request, the response writer and the handler, with the standard error, not-found and
// redirect replies. No network library appears here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/gohttp/header.h"
#include "goutils/gohttp/url.h"
#include "ostrel/byte_view.h"
#include "ostrel/error.h"
#include "ostrel/io.h"
#include "ostrel/time.h"

namespace ostrel {
class Executor;
}  // namespace ostrel

namespace goutils::dnet {
class Activity;
}  // namespace goutils::dnet

namespace goutils::gohttp {

class WebSocketUpgrade;

// The reason phrase of a status code ("Not Found"), the empty text for an unknown code.
std::string StatusText(int code);

// One request as the server parsed it. The body is read on demand: reading it may wait for
// the client, and a body longer than the server's limit ends with ErrBodyTooLarge().
struct Request {
  std::string method;
  std::string request_uri;  // the target as it arrived
  Url url;
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  std::string host;
  std::string remote_addr;          // "ip:port" of the peer
  std::int64_t content_length = 0;  // -1 when the request announces no length
  std::shared_ptr<ostrel::Reader> body;

  // Set by the server on requests that ask for a WebSocket upgrade.
  std::shared_ptr<WebSocketUpgrade> upgrade;
  // Set by a mux whose entry hook ran for the request while its route screened it: the hook
  // counts every request once, one its route refuses too.
  bool entered = false;
  // What a console made of the credentials the request carries, kept so that they are judged
  // once whatever hook, screen and guard the request passes.
  struct Judged {
    const void* by = nullptr;  // the judge; null: not judged yet
    int verdict = 0;           // in the judge's own terms
  };
  Judged credentials;

  std::string Proto() const;
  // Reads the whole remaining body. The room it takes beyond kUnbudgetedBody is held from
  // the peer memory budget until the handler returns; past the budget it fails with
  // ErrBodyBudget() and the request is answered 503.
  ostrel::Result<std::string> ReadAll();
};

// What ReadAll buffers of a body before it holds bytes from the budget.
inline constexpr std::size_t kUnbudgetedBody = 4096;

// "http: request body too large"; compared by identity.
const ostrel::Error& ErrBodyTooLarge();
// "http: peer memory budget reached"; compared by identity.
const ostrel::Error& ErrBodyBudget();

// A request body that the server reads from the connection carries a cap: the server's
// MaxBodyBytes, or the cap of the mux route that took the request (set before its handler
// runs). Reads beyond the cap fail with ErrBodyTooLarge().
class CappedBody {
 public:
  virtual ~CappedBody() = default;
  virtual std::uint64_t MaxBytes() const = 0;
  virtual void SetMaxBytes(std::uint64_t n) = 0;
  // Holds n bytes of the body kept in memory for the request from the peer memory budget
  // until its handler returns; false past the budget (the request is then answered 503).
  virtual bool HoldBuffered(std::int64_t n) = 0;
  // Closes the connection the body comes on: how what a handler keeps of it in memory yields
  // to a lighter address. Any thread, never waits.
  virtual void Cut() = 0;
  // The console accepted the request's credentials: its connection keeps the console's rank
  // while the request is served (its body, its answer, and a WebSocket it becomes for the
  // WebSocket's life), and its body is not held from the peer memory budget. The next request
  // on the connection starts as a stranger's.
  virtual void AdmitAsConsole() = 0;
  // When the connection's bytes last moved.
  virtual std::shared_ptr<const dnet::Activity> Activity() const = 0;
};

// How what the handler keeps of the request's body in memory under a budget lease of its own
// yields (dnet::BudgetLease::OnYield): its connection closes, as for a body held with
// HoldBuffered; null for a body that comes on no connection.
std::function<void()> BodyCut(const Request& r);
// When the request's body last came, which judges such a lease: within its address's share
// only a body that stopped coming yields. Null for a body that comes on no connection.
std::shared_ptr<const dnet::Activity> BodyActivity(const Request& r);
// Tells the request's connection that the console accepted its credentials
// (CappedBody::AdmitAsConsole); nothing for a request that came on no connection.
void AdmitAsConsole(const Request& r);

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply's header fields; changes after the status was written have no effect.
  virtual gohttp::Header& Header() = 0;
  // Writes the status line and the header once; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, writing the status 200 first when none was written.
  virtual ostrel::Result<std::size_t> Write(ostrel::ByteView data) = 0;
  // Sends what is buffered to the client.
  virtual void Flush() {}
  // Whether the status has been written.
  virtual bool Written() const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, Request& r) = 0;
  // The executor the request's handler runs on, asked once its head is read; null: the
  // server's handler pool. Muxes answer with their route's lane.
  virtual ostrel::Executor* LaneFor(const Request&) const { return nullptr; }
  // Asked once the head is read, before the request takes a handler or a slot of a lane:
  // false when its route refused it on the head alone and the refusal is written. Runs on an
  // I/O thread and never waits. Muxes ask their route's screen.
  virtual bool Screen(ResponseWriter&, Request&) const { return true; }
};

using HandlerRef = std::shared_ptr<Handler>;
using HandlerFunc = std::function<void(ResponseWriter& w, Request& r)>;

HandlerRef MakeHandler(HandlerFunc fn);

// The text followed by a line feed with the given status, as plain text that browsers must
// not sniff.
void Error(ResponseWriter& w, std::string_view text, int code);
// Answers a body that could not be read, so that no handler takes it for an empty one: 413
// past its cap, 503 past the peer memory budget, 400 for a body cut short or broken; the
// error's text is the message.
void ReplyBodyError(ResponseWriter& w, const ostrel::Error& err);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
HandlerRef NotFoundHandler();
// & < > " ' as character references: the text is safe in HTML text and in quoted attribute
// values. Every page of the system escapes with this one.
std::string HtmlEscape(std::string_view text);

// A redirect with the given status to a target that is used as given; a GET or HEAD gets a
// short HTML body naming the target.
void Redirect(ResponseWriter& w, Request& r, std::string_view target, int code);

// Whether a reply with this status may carry a body.
bool BodyAllowedForStatus(int status);

// The IMF-fixdate form of a time in UTC ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string FormatHTTPDate(const ostrel::Time& t);
// Reads the three date forms of HTTP (IMF-fixdate, RFC 850 and asctime).
ostrel::Result<ostrel::Time> ParseHTTPTime(std::string_view text);

}  // namespace goutils::gohttp
