// The libcurl client: one share handle guarded by a lock per shared part, the settings of
// the process-wide client, the reason phrase from the status line, bounded replies.
#include "goutils/zhttp/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "ostrel/format.h"
#include "ostrel/mutex.h"

namespace goutils::zhttp {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpReply reply;
  std::uint64_t max_bytes;
  bool too_large = false;
};

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
    s.remove_suffix(1);
  return s;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line = TrimLine(std::string_view(data, size * n));
  if (line.starts_with("HTTP/")) {
    // A new reply (after a redirect or an interim 100) starts afresh.
    t->reply.Header.Clear();
    std::size_t sp = line.find(' ');
    t->reply.Status =
        sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    return size * n;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.remove_prefix(1);
    t->reply.Header.Add(line.substr(0, colon), std::string(value));
  }
  return size * n;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->reply.Body.size() + size * n > t->max_bytes) {
    t->too_large = true;
    return 0;
  }
  t->reply.Body.append(data, size * n);
  return size * n;
}

}  // namespace

std::string HostKey(std::string_view url) {
  GlobalInit();
  CURLU* h = curl_url();
  if (!h) return {};
  std::string key;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(h, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    key = ostrel::Sprintf("%s://%s:%s", scheme, host, port);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(h);
  return key;
}

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions o)
      : options(o), host_limits(o.max_conns_per_host, o.max_idle_per_host) {
    GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() { curl_share_cleanup(share); }

  // libcurl pairs each lock of a shared part with its unlock, in another call.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* user) PEX_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Impl*>(user)->locks[Slot(data)].Lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) PEX_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Impl*>(user)->locks[Slot(data)].Unlock();
  }
  static std::size_t Slot(curl_lock_data data) { return static_cast<std::size_t>(data) % 8; }

  HttpClientOptions options;
  CURLSH* share;
  std::array<ostrel::Mutex, 8> locks;
  HostConnLimits host_limits;
};

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>(options)) {}

HttpClient::~HttpClient() = default;

const HostConnLimits& HttpClient::HostLimits() const {
  return impl_->host_limits;
}

ostrel::Result<HttpReply> HttpClient::Do(std::string_view method, std::string_view url,
                                         std::string_view content_type, std::string_view body,
                                         std::span<const std::string> extra_headers) {
  const HttpClientOptions& o = impl_->options;
  const auto deadline = std::chrono::steady_clock::now() + o.timeout;
  std::string u(url);
  std::string m(method);
  // Errors name the call as "Get" or "Post" and the URL.
  std::string verb = m;
  for (std::size_t i = 1; i < verb.size(); ++i) {
    verb[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(verb[i])));
  }
  auto fail = [&](std::string text) {
    return ostrel::NewError(ostrel::Sprintf("%s %q: %s", verb, u, text));
  };
  // A URL that does not parse takes no slot: libcurl refuses it without connecting.
  const std::string host = HostKey(u);
  HostSlot slot;
  if (!host.empty()) {
    slot = impl_->host_limits.Acquire(host, deadline);
    if (!slot) {
      return {{},
              fail(ostrel::Sprintf("timed out after %d milliseconds waiting for a connection to %s",
                                   o.timeout.count(), host))};
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  CURL* c = curl_easy_init();
  if (!c) return {{}, ostrel::NewError("curl_easy_init failed")};
  Transfer t;
  t.max_bytes = o.max_reply_bytes;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_slist* headers = nullptr;
  std::string type_header;
  curl_easy_setopt(c, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(c, CURLOPT_URL, u.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, o.max_redirects);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
  // A transfer without a keep-alive token closes its connection when it ends, so it takes a
  // new one: from the shared cache it would take, and then close, a kept connection.
  const long closes = slot.Keep() || host.empty() ? 0L : 1L;
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, closes);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, closes);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keep_alive.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keep_alive.count()));
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_lifetime.count()));
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, o.max_idle);
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(o.expect_continue.count()));
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (m == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    type_header = "Content-Type: " + std::string(content_type);
    headers = curl_slist_append(headers, type_header.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  for (const std::string& line : extra_headers)
    headers = curl_slist_append(headers, line.c_str());
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc == CURLE_TOO_MANY_REDIRECTS) {
    return {{}, fail(ostrel::Sprintf("stopped after %d redirects", o.max_redirects))};
  }
  std::string text = errbuf[0] ? std::string(errbuf.data()) : curl_easy_strerror(rc);
  if (t.too_large) text = "http: reply body too large";
  // Failures while the body arrives keep the status and what came; the rest (a redirect to
  // a scheme other than http or https among them) are transport failures.
  bool body_failure =
      code != 0 && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_WRITE_ERROR ||
                    rc == CURLE_BAD_CONTENT_ENCODING || rc == CURLE_OPERATION_TIMEDOUT);
  if (rc != CURLE_OK && !body_failure) return {{}, fail(text)};
  t.reply.StatusCode = static_cast<int>(code);
  if (rc != CURLE_OK) t.reply.ReadErr = ostrel::NewError(text);
  return {std::move(t.reply), nullptr};
}

HttpClient& DefaultHttpClient() {
  static auto* client = new HttpClient();
  return *client;
}

ostrel::Result<HttpReply> DefaultHttpGet(std::string_view url) {
  return DefaultHttpClient().Get(url);
}

ostrel::Result<HttpReply> DefaultHttpPost(std::string_view url, std::string_view content_type,
                                          std::string_view body) {
  return DefaultHttpClient().Post(url, content_type, body);
}

ostrel::Result<std::string> HttpGet(std::string_view url) {
  auto [reply, err] = DefaultHttpGet(url);
  if (err) return {{}, err};
  int code = reply.StatusCode;
  if (code == 200 || code == 307 || code == 308) return {std::move(reply.Body), reply.ReadErr};
  if (!reply.Body.empty())
    return {{}, ostrel::NewError(ostrel::Sprintf("%d %s", code, reply.Body))};
  return {{}, ostrel::NewError(reply.Status)};
}

}  // namespace goutils::zhttp
