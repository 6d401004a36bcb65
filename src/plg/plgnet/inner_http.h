// InnerHttp: the HTTP interfaces a plug-in publishes under its own path prefix on the shared
// serve mux, with cross-access headers, preflight answers, JSON bodies and request traces.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/gohttp/http.h"
#include "ostrel/concurrent_map.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace goutils::utils {
class SyncCycleList;
}  // namespace goutils::utils
namespace myproj::prjhttputils {
class HttpRec;
}  // namespace myproj::prjhttputils
namespace myproj::wrapper {
class SuperValue;
}  // namespace myproj::wrapper

namespace plg::plgnet {

using JSONApiFunc = std::function<void(myproj::prjhttputils::HttpRec& rec)>;

// The largest body a JSON interface takes unless its plug-in says otherwise.
inline constexpr std::uint64_t kJSONApiMaxBody = 4 << 20;
// What a trace keeps of a request or reply body.
inline constexpr std::size_t kTraceBodyBytes = 4096;

struct JSONApiOptions {
  // Runs on the request head, before any body is read: false when it refused the request
  // and wrote the reply (a missing token); the body is then neither read nor parsed.
  std::function<bool(myproj::prjhttputils::HttpRec& rec)> admit;
  // Longer bodies get 413.
  std::uint64_t max_body_bytes = kJSONApiMaxBody;
};

class InnerHttp : public std::enable_shared_from_this<InnerHttp> {
 public:
  explicit InnerHttp(std::weak_ptr<ostrel::Object> owner) : owner_(std::move(owner)) {}
  InnerHttp(const InnerHttp&) = delete;
  InnerHttp& operator=(const InnerHttp&) = delete;

  // "http-allow-cross-access" and "api-prefix" only when present, "trace-debug" always;
  // a changed prefix removes every registered path (the owner registers again).
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue* conf);
  // Registers at the prefix plus the name ("/" put in front when missing); a body cap other
  // than 0 replaces the server's for the path.
  void CheckRegisterApiURI(std::string_view name, goutils::gohttp::HandlerRef handler,
                           std::uint64_t max_body_bytes = 0);
  void CheckRegisterApi(const std::string& name, const std::string& full_path,
                        goutils::gohttp::HandlerRef handler, std::uint64_t max_body_bytes = 0);
  // A handler that answers OPTIONS with "succ", admits the request by its head, reads the
  // body as JSON (an empty object when it is not) and calls fn with the record. A body that
  // cannot be read (the cap, the peer memory budget, cut short) is answered 413, 503 or 400.
  void CheckRegisterJSONApi(std::string_view name, JSONApiFunc fn, JSONApiOptions options = {});
  // Cross-access headers and, with the trace on, the trace of the request and its reply
  // (of each body the first kTraceBodyBytes).
  void CheckInitial(myproj::prjhttputils::HttpRec& rec);
  void UnRegisterApi(std::string_view name);
  // Removes every registered path (the names stay) and drops the owner.
  void Release();
  std::string GetApiPrefix() const;
  // "api-prefix", "trace-debug", "allow-cross", "handle-cnt".
  void FillHttpStatus(myproj::wrapper::SuperValue& status) const;

  std::shared_ptr<goutils::utils::SyncCycleList> Tracelst() const;
  std::uint8_t TraceFlag() const { return trace_flag_.load(); }
  bool AllowCrossAccess() const { return allow_cross_.load(); }
  std::atomic<bool> UseSvCache{false};

 private:
  void RemoveAllPaths();

  mutable ostrel::Mutex mu_;
  std::weak_ptr<ostrel::Object> owner_ PEX_GUARDED_BY(mu_);
  std::string api_prefix_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<goutils::utils::SyncCycleList> tracelst_ PEX_GUARDED_BY(mu_);
  std::atomic<std::uint8_t> trace_flag_{0};
  std::atomic<bool> allow_cross_{false};
  ostrel::ConcurrentMap<std::string, std::string> api_uri_map_;
};

std::shared_ptr<InnerHttp> NewInnerHttp(std::weak_ptr<ostrel::Object> owner);

}  // namespace plg::plgnet
