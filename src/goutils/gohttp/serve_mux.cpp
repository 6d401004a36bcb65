// The standard multiplexer, the prefix serve mux of the plug-ins and the process-wide mux.
#include "goutils/gohttp/serve_mux.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "goutils/httpfs/file_handler.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/panic_handler.h"

namespace goutils::gohttp {

namespace {

// Inserts after the entries of the same length, so the list stays longest first.
template <class List, class V>
void InsertByLength(List& list, std::string pattern, V value) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const auto& e) { return e.first.size() < pattern.size(); });
  list.insert(it, {std::move(pattern), std::move(value)});
}

template <class List>
auto FirstPrefix(const List& list, const std::string& path) -> decltype(&list.front().second) {
  for (const auto& entry : list) {
    if (path.starts_with(entry.first)) return &entry.second;
  }
  return nullptr;
}

// path.Clean keeping a trailing slash.
std::string CleanRequestPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string np = CleanPath(p.front() == '/' ? p : "/" + p);
  if (p.back() == '/' && np != "/") np += '/';
  return np;
}

std::string WithQuery(std::string path, const Request& r) {
  if (!r.url.RawQuery.empty()) path += "?" + r.url.RawQuery;
  return path;
}

}  // namespace

bool StdServeMux::Handle(std::string_view pattern, HandlerRef handler) {
  if (pattern.empty() || !handler) return false;
  ostrel::MutexLock lock(mu_);
  auto cur = routes_.Load();
  std::string key(pattern);
  if (cur->exact.contains(key)) return false;
  auto next = std::make_shared<Routes>(*cur);
  next->exact.emplace(key, handler);
  if (key.back() == '/') InsertByLength(next->subtrees, key, handler);
  routes_.Store(std::move(next));
  return true;
}

HandlerRef StdServeMux::Match(const Routes& routes, const std::string& path) const {
  auto it = routes.exact.find(path);
  if (it != routes.exact.end()) return it->second;
  const HandlerRef* h = FirstPrefix(routes.subtrees, path);
  return h ? *h : nullptr;
}

std::string StdServeMux::RedirectTarget(const Routes& routes, const Request& r) {
  if (r.method == "CONNECT") return {};
  const std::string& path = r.url.Path;
  // "/a" for a registered "/a/" subtree goes to "/a/".
  if (!path.empty() && path.back() != '/' && !routes.exact.contains(path) &&
      routes.exact.contains(path + "/")) {
    return WithQuery(EscapePath(path + "/"), r);
  }
  std::string clean = CleanRequestPath(path);
  return clean != path ? WithQuery(EscapePath(clean), r) : std::string();
}

void StdServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  auto routes = routes_.Load();
  if (const std::string to = RedirectTarget(*routes, r); !to.empty()) {
    Redirect(w, r, to, 301);
    return;
  }
  HandlerRef h = Match(*routes, r.url.Path);
  if (!h) h = NotFoundHandler();
  h->ServeHTTP(w, r);
}

ostrel::Executor* StdServeMux::LaneFor(const Request& r) const {
  HandlerRef h = Match(*routes_.Load(), r.url.Path);
  return h ? h->LaneFor(r) : nullptr;
}

bool StdServeMux::Screen(ResponseWriter& w, Request& r) const {
  auto routes = routes_.Load();
  // The redirected request comes back to be screened at its own path.
  if (!RedirectTarget(*routes, r).empty()) return true;
  HandlerRef h = Match(*routes, r.url.Path);
  return !h || h->Screen(w, r);
}

StdServeMux& DefaultServeMux() {
  static StdServeMux* mux = new StdServeMux();
  return *mux;
}

GoHttpServeMux::GoHttpServeMux(std::string_view prefix) {
  if (prefix.ends_with("/")) prefix.remove_suffix(1);
  prefix_pattern_ = std::string(prefix);
}

bool GoHttpServeMux::RegisterHandler(std::string_view pattern, HandlerRef handler,
                                     RouteOptions options) {
  if (pattern.empty() || !handler) return false;
  ostrel::MutexLock lock(mu_);
  auto cur = table_.Load();
  std::string key(pattern);
  if (cur->handle_map.contains(key)) return false;
  auto next = std::make_shared<Table>(*cur);
  Route route{std::move(handler), options};
  next->handle_map.emplace(key, route);
  if (key.back() == '/') InsertByLength(next->es, key, std::move(route));
  table_.Store(std::move(next));
  return true;
}

bool GoHttpServeMux::RegisterHandleFunc(std::string_view pattern, HandlerFunc fn,
                                        RouteOptions options) {
  return RegisterHandler(pattern, MakeHandler(std::move(fn)), options);
}

bool GoHttpServeMux::SetRouteOptions(std::string_view pattern, RouteOptions options) {
  ostrel::MutexLock lock(mu_);
  auto cur = table_.Load();
  std::string key(pattern);
  if (!cur->handle_map.contains(key)) return false;
  auto next = std::make_shared<Table>(*cur);
  next->handle_map[key].options = options;
  for (auto& [p, route] : next->es) {
    if (p == key) route.options = options;
  }
  table_.Store(std::move(next));
  return true;
}

void GoHttpServeMux::UnRegisterHandleFunc(std::string_view pattern) {
  ostrel::MutexLock lock(mu_);
  auto cur = table_.Load();
  std::string key(pattern);
  if (!cur->handle_map.contains(key)) return;
  auto next = std::make_shared<Table>(*cur);
  next->handle_map.erase(key);
  if (key.ends_with("/")) {
    auto it = std::find_if(next->es.begin(), next->es.end(),
                           [&](const auto& e) { return e.first == key; });
    if (it != next->es.end()) next->es.erase(it);
  }
  table_.Store(std::move(next));
}

void GoHttpServeMux::SetOnHttpRequestEntry(HttpRequestEntryFunc hook) {
  entry_.Store(hook ? std::make_shared<const HttpRequestEntryFunc>(std::move(hook)) : nullptr);
}

const GoHttpServeMux::Route* GoHttpServeMux::Match(const Table& table, const std::string& path) {
  auto it = table.handle_map.find(path);
  if (it != table.handle_map.end()) return &it->second;
  return FirstPrefix(table.es, path);
}

ostrel::Executor* GoHttpServeMux::LaneFor(const Request& r) const {
  auto table = table_.Load();
  const Route* route = Match(*table, r.url.Path);
  return route ? route->options.lane : nullptr;
}

bool GoHttpServeMux::ScreenPath(ResponseWriter& w, Request& r, std::string path) const {
  auto table = table_.Load();
  const Route* route = Match(*table, path);
  if (!route || !route->options.screen) return true;
  // The hook comes first, as in ServeHTTP, which then leaves it out; it sees the path as
  // ServeHTTP would give it, without the mount prefix.
  r.entered = true;
  if (auto entry = entry_.Load()) {
    std::string full = std::exchange(r.url.Path, path);
    const bool go_on = (*entry)(w, r);
    r.url.Path = std::move(full);
    if (!go_on) return false;
  }
  return route->options.screen(w, r);
}

namespace {

// A route with a cap of its own lends it to the request's body; under the server's cap a
// longer declared length is refused before the handler runs.
bool AdmitBody(ResponseWriter& w, Request& r, const RouteOptions& options) {
  auto* body = dynamic_cast<CappedBody*>(r.body.get());
  if (!body) return true;
  if (options.max_body_bytes > 0) {
    body->SetMaxBytes(options.max_body_bytes);
    return true;
  }
  if (r.content_length > 0 && static_cast<std::uint64_t>(r.content_length) > body->MaxBytes()) {
    Error(w, "413 Request Entity Too Large", 413);
    return false;
  }
  return true;
}

}  // namespace

void GoHttpServeMux::ServeHTTP(ResponseWriter& w, Request& r) {
  auto serve = [&] {
    if (auto entry = entry_.Load(); entry && !r.entered && !(*entry)(w, r)) return;
    auto table = table_.Load();
    const Route* route = Match(*table, r.url.Path);
    if (!route) return NotFound(w, r);
    if (AdmitBody(w, r, route->options)) route->handler->ServeHTTP(w, r);
  };
  if (!utils::PanicRecoverEnabled.load(std::memory_order_relaxed)) {
    serve();
    return;
  }
  std::string path = r.url.Path;
  if (!utils::PanicHandlerWithDebugString(path, serve) && !w.Written()) {
    // A failed handler must not pass for an empty success.
    Error(w, "Internal Server Error", 500);
  }
}

namespace {

// A prefix mux as the standard multiplexer holds it (weakly): paths reach it without the prefix.
class MountedMux final : public Handler {
 public:
  MountedMux(std::weak_ptr<GoHttpServeMux> mux, std::string prefix)
      : mux_(std::move(mux)), prefix_(std::move(prefix)) {}

  void ServeHTTP(ResponseWriter& w, Request& r) override {
    auto m = mux_.lock();
    if (!m) return NotFound(w, r);
    if (r.url.Path.starts_with(prefix_)) {
      r.url.Path.erase(0, prefix_.size());
      if (r.url.RawPath.starts_with(prefix_)) r.url.RawPath.erase(0, prefix_.size());
    }
    m->ServeHTTP(w, r);
  }

  ostrel::Executor* LaneFor(const Request& r) const override {
    auto m = mux_.lock();
    if (!m || !r.url.Path.starts_with(prefix_)) return nullptr;
    Request inner;
    inner.url.Path = r.url.Path.substr(prefix_.size());
    return m->LaneFor(inner);
  }

  bool Screen(ResponseWriter& w, Request& r) const override {
    auto m = mux_.lock();
    if (!m || !r.url.Path.starts_with(prefix_)) return true;
    return m->ScreenPath(w, r, r.url.Path.substr(prefix_.size()));
  }

 private:
  std::weak_ptr<GoHttpServeMux> mux_;
  std::string prefix_;
};

}  // namespace

std::shared_ptr<GoHttpServeMux> NewGoHttpServeMux(std::string_view prefix, StdServeMux& std_mux) {
  auto mux = std::make_shared<GoHttpServeMux>(prefix);
  bool mounted;
  if (mux->IsRootPattern()) {
    mounted = std_mux.Handle("/", mux);
  } else {
    const std::string pp = mux->PrefixPattern();
    mounted = std_mux.Handle(pp + "/", std::make_shared<MountedMux>(mux, pp));
  }
  if (!mounted) {
    utils::GlobalLogger().Warnf(
        "serve mux prefix [%s] is mounted already; the new mux serves nothing",
        mux->PrefixPattern());
  }
  return mux;
}

namespace {

ostrel::AtomicSnapshot<GoHttpServeMux>& DefaultMuxSlot() {
  static auto* slot = new ostrel::AtomicSnapshot<GoHttpServeMux>();
  return *slot;
}

}  // namespace

std::shared_ptr<GoHttpServeMux> DefaultHttpServeMux() {
  return DefaultMuxSlot().Load();
}

void CheckDefaultHttpServeMux() {
  static std::once_flag once;
  std::call_once(once, [] { DefaultMuxSlot().Store(NewGoHttpServeMux("/")); });
}

void Handle(std::string_view pattern, HandlerRef handler, RouteOptions options) {
  // A pattern registered before keeps its first handler.
  if (auto mux = DefaultHttpServeMux()) {
    (void)mux->RegisterHandler(pattern, std::move(handler), options);
  }
}

void HttpHandle(std::string_view pattern, HandlerRef handler, RouteOptions options) {
  Handle(pattern, std::move(handler), options);
}

void HandleFunc(std::string_view pattern, HandlerFunc fn) {
  Handle(pattern, MakeHandler(std::move(fn)));
}

void UnHandle(std::string_view pattern) {
  if (auto mux = DefaultHttpServeMux()) mux->UnRegisterHandleFunc(pattern);
}

void StartHandleFileServ(std::string_view prefix, std::string_view dir, std::int64_t listtype,
                         bool list_files) {
  auto files = httpfs::FileServer(std::make_shared<httpfs::Dir>(std::string(dir)), listtype,
                                  [](ResponseWriter&, Request&) { return true; });
  files->ListFiles = list_files;
  Handle(prefix, StripPrefix(std::string(prefix), files));
}

HandlerRef StripPrefix(std::string prefix, HandlerRef handler) {
  if (prefix.empty()) return handler;
  return MakeHandler([prefix = std::move(prefix), handler](ResponseWriter& w, Request& r) {
    if (!r.url.Path.starts_with(prefix) ||
        (!r.url.RawPath.empty() && !r.url.RawPath.starts_with(prefix))) {
      return NotFound(w, r);
    }
    Request copy = r;
    copy.url.Path.erase(0, prefix.size());
    if (!copy.url.RawPath.empty()) copy.url.RawPath.erase(0, prefix.size());
    handler->ServeHTTP(w, copy);
  });
}

}  // namespace goutils::gohttp
