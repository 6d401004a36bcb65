// Status texts, the standard replies (error, not found, redirect), the HTML escape and HTTP
// dates.
#include "goutils/gohttp/http.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ostrel/strings.h"

namespace goutils::gohttp {

namespace {

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  HandlerFunc fn_;
};

constexpr std::string_view kTimeFormat = "Mon, 02 Jan 2006 15:04:05 GMT";
constexpr std::array<std::string_view, 3> kHttpDateLayouts = {
    kTimeFormat, "Monday, 02-Jan-06 15:04:05 MST", "Mon Jan _2 15:04:05 2006"};

}  // namespace

std::string StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

std::string Request::Proto() const {
  return "HTTP/" + std::to_string(proto_major) + "." + std::to_string(proto_minor);
}

ostrel::Result<std::string> Request::ReadAll() {
  std::string out;
  if (!body) return {std::move(out), nullptr};
  auto* capped = dynamic_cast<CappedBody*>(body.get());
  // The text grows as bytes come (a length announced and not sent costs nothing), doubling
  // up to the announced length, and its room is held before it grows.
  auto grow_for = [&](std::size_t n) {
    std::size_t room = std::max(n, 2 * out.capacity());
    if (content_length > 0 && n <= static_cast<std::size_t>(content_length))
      room = std::min(room, static_cast<std::size_t>(content_length));
    if (capped && room > kUnbudgetedBody &&
        !capped->HoldBuffered(static_cast<std::int64_t>(room))) {
      return false;
    }
    out.reserve(room);
    return true;
  };
  std::array<std::uint8_t, 16384> buf;
  for (;;) {
    auto [n, err] = body->Read(buf);
    if (out.size() + n > out.capacity() && !grow_for(out.size() + n))
      return {std::string(), ErrBodyBudget()};
    out.append(reinterpret_cast<const char*>(buf.data()), n);
    if (err == ostrel::ErrEOF()) return {std::move(out), nullptr};
    if (err) return {std::move(out), err};
  }
}

const ostrel::Error& ErrBodyTooLarge() {
  static const ostrel::Error err = ostrel::NewError("http: request body too large");
  return err;
}

const ostrel::Error& ErrBodyBudget() {
  static const ostrel::Error err = ostrel::NewError("http: peer memory budget reached");
  return err;
}

HandlerRef MakeHandler(HandlerFunc fn) {
  return std::make_shared<FuncHandler>(std::move(fn));
}

void Error(ResponseWriter& w, std::string_view text, int code) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);  // a client that went away is no concern of the reply
}

std::function<void()> BodyCut(const Request& r) {
  if (dynamic_cast<CappedBody*>(r.body.get()) == nullptr) return nullptr;
  // The body may be gone when a yield comes: the request ended, and with it what it held.
  return [body = std::weak_ptr<ostrel::Reader>(r.body)] {
    if (auto b = body.lock()) dynamic_cast<CappedBody&>(*b).Cut();
  };
}

std::shared_ptr<const dnet::Activity> BodyActivity(const Request& r) {
  auto* body = dynamic_cast<CappedBody*>(r.body.get());
  return body != nullptr ? body->Activity() : nullptr;
}

void AdmitAsConsole(const Request& r) {
  if (auto* body = dynamic_cast<CappedBody*>(r.body.get())) body->AdmitAsConsole();
}

void ReplyBodyError(ResponseWriter& w, const ostrel::Error& err) {
  const int code = err == ErrBodyTooLarge() ? 413 : err == ErrBodyBudget() ? 503 : 400;
  Error(w, ostrel::ErrText(err), code);
}

void NotFound(ResponseWriter& w, Request&) {
  Error(w, "404 page not found", 404);
}

HandlerRef NotFoundHandler() {
  static const HandlerRef h = MakeHandler(&NotFound);
  return h;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, Request& r, std::string_view target, int code) {
  auto& h = w.Header();
  bool had_type = h.Has("Content-Type");
  h.Set("Location", std::string(target));
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    std::string body = "<a href=\"" + HtmlEscape(target) + "\">" + StatusText(code) + "</a>.\n\n";
    (void)w.Write(body);  // a client that went away is no concern of the reply
  }
}

bool BodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

std::string FormatHTTPDate(const ostrel::Time& t) {
  return t.UTC().Format(kTimeFormat);
}

ostrel::Result<ostrel::Time> ParseHTTPTime(std::string_view text) {
  ostrel::Error first;
  for (std::string_view layout : kHttpDateLayouts) {
    auto [t, err] = ostrel::ParseTime(layout, text);
    if (!err) return {t, nullptr};
    if (!first) first = err;
  }
  return {{}, first};
}

}  // namespace goutils::gohttp
