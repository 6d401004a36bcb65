// The process-wide HTTP client (libcurl with one share of connections, DNS answers and TLS
// sessions) and HttpGet, which treats any status but 200, 307 and 308 as an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "goutils/gohttp/header.h"
#include "goutils/zhttp/host_limits.h"
#include "ostrel/error.h"

namespace goutils::zhttp {

struct HttpReply {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found": the code and the reason phrase of the status line
  gohttp::Header Header;
  std::string Body;
  // Set when the reply broke off after its status line: the body is what arrived.
  ostrel::Error ReadErr;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{120000};
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds keep_alive{30};
  std::chrono::seconds idle_lifetime{90};
  long max_idle = 100;
  // Transfers to one host (scheme, host and port) at once; later ones wait for a slot within
  // the request time-out. Only max_idle_per_host of them keep their connection open when it
  // goes idle; the others close theirs.
  int max_conns_per_host = 200;
  int max_idle_per_host = 2;
  long max_redirects = 10;
  std::chrono::milliseconds expect_continue{1000};
  // Replies longer than this end with an error rather than filling memory.
  std::uint64_t max_reply_bytes = 64ull << 20;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // A transport failure (name, connection, time-out, too many redirects) is the error.
  // `extra_headers` are whole header lines ("Authorization: Bearer ...").
  ostrel::Result<HttpReply> Do(std::string_view method, std::string_view url,
                               std::string_view content_type, std::string_view body,
                               std::span<const std::string> extra_headers = {});
  ostrel::Result<HttpReply> Get(std::string_view url) { return Do("GET", url, "", ""); }
  ostrel::Result<HttpReply> Post(std::string_view url, std::string_view content_type,
                                 std::string_view body) {
    return Do("POST", url, content_type, body);
  }
  // The per-host slots, keyed "scheme://host:port" (HostKey).
  const HostConnLimits& HostLimits() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The key of a URL's host in the per-host limits: "scheme://host:port" in lower case with the
// scheme's default port filled in; empty when the URL does not parse.
std::string HostKey(std::string_view url);

// The one client of the process, made on first use.
HttpClient& DefaultHttpClient();
ostrel::Result<HttpReply> DefaultHttpGet(std::string_view url);
ostrel::Result<HttpReply> DefaultHttpPost(std::string_view url, std::string_view content_type,
                                          std::string_view body);

// The body of a 200, 307 or 308 reply; any other status is an error "code body", or the
// status text when the body is empty.
ostrel::Result<std::string> HttpGet(std::string_view url);

}  // namespace goutils::zhttp
