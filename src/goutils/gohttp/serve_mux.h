// Routing of requests to handlers: the standard multiplexer on which prefix muxes are
// mounted (longest pattern, clean-path and trailing-slash redirects) and GoHttpServeMux, the
// mux on which plug-ins register and remove exact paths and "/"-ended prefixes at run time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "goutils/gohttp/http.h"
#include "ostrel/atomic_snapshot.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"

namespace goutils::gohttp {

// The standard request multiplexer: each request goes to the longest registered pattern
// ("/x" exact, "/x/" the subtree); unclean paths and a subtree without its slash are
// redirected with 301, anything else unmatched is 404.
class StdServeMux final : public Handler {
 public:
  // False when the pattern is empty or already registered (the first registration stays).
  bool Handle(std::string_view pattern, HandlerRef handler);
  void ServeHTTP(ResponseWriter& w, Request& r) override;
  // The lane of the handler the path would reach.
  ostrel::Executor* LaneFor(const Request& r) const override;
  // The screen of the handler the path would reach; a request to be redirected passes.
  bool Screen(ResponseWriter& w, Request& r) const override;

 private:
  struct Routes {
    std::unordered_map<std::string, HandlerRef> exact;
    std::vector<std::pair<std::string, HandlerRef>> subtrees;  // longest first
  };
  HandlerRef Match(const Routes& routes, const std::string& path) const;
  // Where ServeHTTP sends the request instead of to a handler: "/a" for a registered "/a/"
  // goes to "/a/", an unclean path to its clean form; empty for none.
  static std::string RedirectTarget(const Routes& routes, const Request& r);

  ostrel::Mutex mu_;  // serialises registrations; readers load the snapshot
  ostrel::AtomicSnapshot<const Routes> routes_{std::make_shared<const Routes>()};
};

// The process-wide standard multiplexer that servers without a handler of their own use.
StdServeMux& DefaultServeMux();

using HttpRequestEntryFunc = std::function<bool(ResponseWriter& w, Request& r)>;

// Settings of one registered pattern.
struct RouteOptions {
  // The most body bytes a request to the pattern may send, in place of the server's
  // MaxBodyBytes; 0 keeps the server's. With a cap of its own the handler judges a declared
  // length itself: reads beyond the cap fail with ErrBodyTooLarge() (413 when it wrote
  // nothing). Under the server's cap a longer declared length gets 413 before the handler.
  std::uint64_t max_body_bytes = 0;
  // Where the pattern's handlers run instead of the server's handler pool (the console's
  // pages, which must not queue behind the plug-ins' routes); null: the pool.
  ostrel::Executor* lane = nullptr;
  // Refuses a request on its head before it takes a handler or a slot of the lane (the
  // console's guard: a flood of requests it refuses takes no room from the admin's): writes
  // the refusal and returns false. Runs on an I/O thread and never waits; null: none.
  std::function<bool(ResponseWriter&, Request&)> screen = nullptr;
};

class GoHttpServeMux final : public Handler {
 public:
  // Use NewGoHttpServeMux, which also mounts the mux.
  explicit GoHttpServeMux(std::string_view prefix);

  // True when the pattern was new; false for an empty or already registered pattern.
  bool RegisterHandler(std::string_view pattern, HandlerRef handler, RouteOptions options = {});
  bool RegisterHandleFunc(std::string_view pattern, HandlerFunc fn, RouteOptions options = {});
  void UnRegisterHandleFunc(std::string_view pattern);
  // Changes the options of a registered pattern for the requests that come after; false
  // when the pattern is not registered.
  bool SetRouteOptions(std::string_view pattern, RouteOptions options);

  // Runs before any matching; false means the hook dealt with the request.
  void SetOnHttpRequestEntry(HttpRequestEntryFunc hook);

  const std::string& PrefixPattern() const { return prefix_pattern_; }
  bool IsRootPattern() const { return prefix_pattern_.empty(); }

  // The request procedure for a path (already stripped of the mount prefix).
  void ServeHTTP(ResponseWriter& w, Request& r) override;
  // The lane of the route the path matches.
  ostrel::Executor* LaneFor(const Request& r) const override;
  // The screen of the route the path matches.
  bool Screen(ResponseWriter& w, Request& r) const override { return ScreenPath(w, r, r.url.Path); }
  // The screen of the route `path` (the request's, without the mount prefix) matches, after
  // the entry hook when there is one.
  bool ScreenPath(ResponseWriter& w, Request& r, std::string path) const;

 private:
  struct Route {
    HandlerRef handler;
    RouteOptions options;
  };
  struct Table {
    std::unordered_map<std::string, Route> handle_map;
    std::vector<std::pair<std::string, Route>> es;  // "/"-ended, longest first
  };
  static const Route* Match(const Table& table, const std::string& path);

  std::string prefix_pattern_;
  ostrel::Mutex mu_;  // serialises registrations; requests read the snapshot without it
  // Registration publishes a new table, so a request sees the exact map and the prefix
  // list of one moment.
  ostrel::AtomicSnapshot<const Table> table_{std::make_shared<const Table>()};
  ostrel::AtomicSnapshot<const HttpRequestEntryFunc> entry_;
};

// A mux for the prefix ("/api/" and "/api" alike), mounted on `std_mux`; a prefix already
// mounted there leaves the new mux unmounted (logged).
std::shared_ptr<GoHttpServeMux> NewGoHttpServeMux(std::string_view prefix,
                                                  StdServeMux& std_mux = DefaultServeMux());

// The process-wide mux, made for "/" by CheckDefaultHttpServeMux; null before.
std::shared_ptr<GoHttpServeMux> DefaultHttpServeMux();
void CheckDefaultHttpServeMux();
void Handle(std::string_view pattern, HandlerRef handler, RouteOptions options = {});
void HttpHandle(std::string_view pattern, HandlerRef handler, RouteOptions options = {});
void HandleFunc(std::string_view pattern, HandlerFunc fn);
void UnHandle(std::string_view pattern);

// Mounts a file service for the directory under the prefix on the process-wide mux
// (listing type 0 HTML, else JSON; listing on or off). An empty prefix mounts nothing.
void StartHandleFileServ(std::string_view prefix, std::string_view dir, std::int64_t listtype,
                         bool list_files);

// Removes the prefix from the request's path (and raw path) before calling the handler;
// 404 when the path does not begin with it.
HandlerRef StripPrefix(std::string prefix, HandlerRef handler);

}  // namespace goutils::gohttp
