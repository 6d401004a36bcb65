// The control console: configuration, listener task, entry hook and request records.
#include "plg/plgnet/plgctrl.h"

#include <algorithm>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/server.h"
#include "goutils/httpfs/file_handler.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/flag_set.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/speed_monitor.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/files.h"
#include "ostrel/gotask/task_pool.h"
#include "ostrel/host_paths.h"
#include "ostrel/panic_record.h"
#include "ostrel/timeutil.h"
#include "ostrel/unicode.h"
#include "plg/plgbase/change_log.h"
#include "plg/plgbase/flag_parse.h"
#include "plg/plgbase/notify.h"
#include "plg/plgnet/head_text.h"

namespace plg::plgnet {
namespace {

using goutils::gohttp::Request;
using goutils::gohttp::ResponseWriter;

const auto kProcessStart = std::chrono::steady_clock::now();

std::string TextVar(const std::string& name) {
  auto [found, value] = goutils::utils::InvokeFactoryVarFunc(ostrel::Value(name));
  if (!found || value.kind() != ostrel::Kind::String) return {};
  return value.AsString();
}

std::string PortOf(std::string_view addr) {
  const std::size_t colon = addr.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(addr.substr(colon + 1));
}

// The first bytes of a head that a record keeps, cut before a UTF-8 sequence it would split:
// anyone may send a head of a megabyte, and the records live as long as the process.
std::string HeadExcerpt(std::string_view head) {
  constexpr std::size_t kMax = PlgCtrlHttpRequestRec::kMaxReqHeadBytes;
  if (head.size() <= kMax) return std::string(head);
  // A string of its own: the whole head's buffer would stay behind a shortened one.
  std::string out(head.substr(0, ostrel::Utf8CutBefore(head, kMax - 3)));
  out += "...";
  return out;
}

// The console whose entry hook the shared mux holds: each console made replaces it, and a
// console that closes leaves it in place with its limits.
struct EntryHookOwner {
  ostrel::Mutex mu;
  std::uint64_t serial PEX_GUARDED_BY(mu) = 0;
  std::string id PEX_GUARDED_BY(mu);
};

EntryHookOwner& EntryHook() {
  static auto* owner = new EntryHookOwner;
  return *owner;
}

// The consoles not closed yet, oldest first, with their credentials. A page stays on the shared
// mux after the console that registered it closed: the first of them guards it, so no closed
// console's password opens it.
struct OpenConsoles {
  struct Entry {
    const NetHttpPlgCtrl* console;
    std::shared_ptr<ConsoleAccess> access;
  };
  ostrel::Mutex mu;
  std::vector<Entry> list PEX_GUARDED_BY(mu);
  // The web root at "/" is a closed console's: the next console that sets one replaces it.
  bool webroot_left PEX_GUARDED_BY(mu) = false;

  void Forget(const NetHttpPlgCtrl* console) PEX_REQUIRES(mu) {
    std::erase_if(list, [console](const Entry& e) { return e.console == console; });
  }
};

OpenConsoles& Consoles() {
  static auto* consoles = new OpenConsoles();
  return *consoles;
}

// The credentials that guard a page of `owner`: its own while it is open, else those of the
// oldest console still open; none once every console is closed.
std::shared_ptr<ConsoleAccess> GuardOf(const NetHttpPlgCtrl* owner) {
  OpenConsoles& c = Consoles();
  ostrel::MutexLock lock(c.mu);
  if (c.list.empty()) return nullptr;
  for (const auto& e : c.list) {
    if (e.console == owner) return e.access;
  }
  return c.list.front().access;
}

}  // namespace

ostrel::Executor& ConsolePagesLane() {
  static ostrel::gotask::TaskPool* pool = [] {
    ostrel::gotask::TaskPoolOptions options;
    // As the handler pool: a page that waits on its client or stalls gets a thread of its own.
    options.grow_after_stall = std::chrono::milliseconds(20);
    options.post_timeout = ostrel::Duration::zero();
    auto* p = new ostrel::gotask::TaskPool(16, options);  // 64 queued pages
    p->SetWorkMin(1);
    p->SetWorkMax(32);
    p->RunMinWorkers();
    return p;
  }();
  return *pool;
}

std::int64_t ProcessRunSecs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                          kProcessStart)
      .count();
}

PlgCtrlHttpRequestRec::PlgCtrlHttpRequestRec(std::string id)
    : Id(id), Uri(id), ReqMonitor(goutils::utils::NewMonitorSpeedNTimeRec()) {
  ReqMonitor->Id = Id;
}

void PlgCtrlHttpRequestRec::OnRequest(const Request& r, const ostrel::Time& now) {
  ReqMonitor->Delta(1);
  Snapshot next{now, HeadExcerpt(MaskedHeaderText(r.header, "\n")), r.remote_addr};
  ostrel::MutexLock lock(mu_);
  last_ = std::move(next);
}

void PlgCtrlHttpRequestRec::OnRefused() {
  ReqMonitor->Delta(1);
  BlockN.fetch_add(1);
}

PlgCtrlHttpRequestRec::Snapshot PlgCtrlHttpRequestRec::Last() const {
  ostrel::MutexLock lock(mu_);
  return last_;
}

NetHttpPlgCtrl::NetHttpPlgCtrl(std::string id, ostrel::Clock& clock)
    : PlgBase(std::move(id)), clock_(clock) {}

NetHttpPlgCtrl::~NetHttpPlgCtrl() {
  {
    OpenConsoles& c = Consoles();
    ostrel::MutexLock lock(c.mu);
    c.Forget(this);
  }
  std::shared_ptr<goutils::gohttp::GoHttpServ> server;
  {
    ostrel::MutexLock lock(mu_);
    closed_ = true;
    server = httpsvr_;
  }
  // Servers are closed outside the lock: pages read the console's settings under it.
  if (server) server->Close();
  cv_.notify_all();
}

std::shared_ptr<goutils::gohttp::GoHttpServeMux> NetHttpPlgCtrl::Mux() const {
  goutils::gohttp::CheckDefaultHttpServeMux();
  return goutils::gohttp::DefaultHttpServeMux();
}

void NetHttpPlgCtrl::OnCreate() {
  access_->SetLogType(GetPlugID());
  auto mux = Mux();
  {
    OpenConsoles& c = Consoles();
    ostrel::MutexLock lock(c.mu);
    c.list.push_back({this, access_});
  }
  std::weak_ptr<NetHttpPlgCtrl> weak = std::static_pointer_cast<NetHttpPlgCtrl>(shared_from_this());
  {
    auto& hook = EntryHook();
    ostrel::MutexLock lock(hook.mu);
    entry_hook_serial_.store(++hook.serial);
    hook.id = GetPlugID();
    // The hook holds the limits: they stay after this console closed, until a console made
    // later replaces the hook.
    mux->SetOnHttpRequestEntry([weak, buckets = buckets_](ResponseWriter& w, Request& r) {
      if (!Enter(*buckets, weak.lock().get(), w, r)) return false;
      // Credentials are judged here, once, by the throttle, whatever the route: what the admin
      // opens on any route keeps the console's rank while it is served, and a guess on a
      // public route is a failure as on the console's pages. Another user's credentials are
      // left to the console's pages: elsewhere they are a third party's.
      if (r.header.Has("Authorization")) {
        if (auto guard = GuardOf(nullptr)) {
          (void)guard->Judge(r, ConsoleAccess::Route::kOther);  // the route answers alike
        }
      }
      return true;
    });
  }
  RegisterPages();
}

bool NetHttpPlgCtrl::HoldsEntryHook() const {
  auto& hook = EntryHook();
  ostrel::MutexLock lock(hook.mu);
  return hook.serial == entry_hook_serial_.load();
}

bool NetHttpPlgCtrl::OnRequestEntry(ResponseWriter& w, Request& r) {
  return Enter(*buckets_, this, w, r);
}

bool NetHttpPlgCtrl::Enter(ClientBuckets& buckets, NetHttpPlgCtrl* console, ResponseWriter& w,
                           Request& r) {
  // The records are the console's, kept while it is open.
  const bool record = console && console->recording_.load();
  switch (buckets.Take(ClientAddress(r.remote_addr), r.url.Path)) {
    case ClientBuckets::Verdict::kAdmitted:
      if (record) console->checkGetReqRec(r.url.Path)->OnRequest(r, console->clock_.Now());
      return true;
    case ClientBuckets::Verdict::kAllRefused:
      goutils::gohttp::Error(w, "访问接口限流, 请稍后进行尝试!", 503);
      if (console) console->block_n_.fetch_add(1);
      return false;
    case ClientBuckets::Verdict::kPathRefused:
      if (record) console->checkGetReqRec(r.url.Path)->OnRefused();
      goutils::gohttp::Error(w, "接口访问过于频繁", 503);
      return false;
  }
  return false;
}

goutils::gohttp::HandlerRef NetHttpPlgCtrl::Guarded(goutils::gohttp::HandlerRef page) {
  std::weak_ptr<NetHttpPlgCtrl> weak = std::static_pointer_cast<NetHttpPlgCtrl>(shared_from_this());
  return goutils::gohttp::MakeHandler(
      [weak, page = std::move(page)](ResponseWriter& w, Request& r) {
        auto access = GuardOf(weak.lock().get());
        if (!access) return goutils::gohttp::Error(w, "console closed", 503);
        if (access->Admit(w, r)) page->ServeHTTP(w, r);
      });
}

goutils::gohttp::RouteOptions NetHttpPlgCtrl::PageRoute() {
  std::weak_ptr<NetHttpPlgCtrl> weak = std::static_pointer_cast<NetHttpPlgCtrl>(shared_from_this());
  // The screen asks the console that guards the page now: a page left by a closed console is
  // screened by an open one, as its handler is.
  return {.lane = &ConsolePagesLane(), .screen = [weak](ResponseWriter& w, Request& r) {
            auto access = GuardOf(weak.lock().get());
            if (!access) {
              goutils::gohttp::Error(w, "console closed", 503);
              return false;
            }
            return access->Admit(w, r);
          }};
}

std::shared_ptr<PlgCtrlHttpRequestRec> NetHttpPlgCtrl::checkGetReqRec(const std::string& path) {
  if (auto [rec, found] = reqlst_.Load(path); found) return rec;
  // Beyond the cap every new path shares one record, so paths sent by a client cannot grow
  // the table without bound.
  const std::string key = req_count_.load() >= kMaxReqRecords ? std::string(kOtherPathsId) : path;
  if (key != path) {
    if (auto [rec, found] = reqlst_.Load(key); found) return rec;
  }
  auto made = std::make_shared<PlgCtrlHttpRequestRec>(key);
  // A monitor already there (a record made twice at once) is taken out again below.
  (void)goutils::utils::DefaultMonitorCenter().AddMonitor(ostrel::Value(made->ReqMonitor));
  auto [stored, loaded] = reqlst_.LoadOrStore(key, made);
  if (loaded) {
    goutils::utils::DefaultMonitorCenter().RemoveMonitorRec(ostrel::Value(made->ReqMonitor));
  } else {
    req_count_.fetch_add(1);
  }
  return stored;
}

std::vector<std::shared_ptr<PlgCtrlHttpRequestRec>> NetHttpPlgCtrl::ReqRecords() const {
  return reqlst_.List();
}

void NetHttpPlgCtrl::ReleaseStatReqLst() {
  reqlst_.Range([](const std::string&, const std::shared_ptr<PlgCtrlHttpRequestRec>& rec) {
    goutils::utils::DefaultMonitorCenter().RemoveMonitorRec(ostrel::Value(rec->ReqMonitor));
    return true;
  });
}

void NetHttpPlgCtrl::SetTimings(const Timings& t) {
  ostrel::MutexLock lock(mu_);
  timings_ = t;
}

std::string NetHttpPlgCtrl::Addr() const {
  ostrel::MutexLock lock(mu_);
  return addr_;
}
std::string NetHttpPlgCtrl::Caption() const {
  ostrel::MutexLock lock(mu_);
  return caption_;
}
std::string NetHttpPlgCtrl::RateLimitN() const {
  ostrel::MutexLock lock(mu_);
  return ratelimit_n_;
}
std::string NetHttpPlgCtrl::RateLimitNPer() const {
  ostrel::MutexLock lock(mu_);
  return ratelimit_n_per_;
}
ostrel::Time NetHttpPlgCtrl::StartT() const {
  ostrel::MutexLock lock(mu_);
  return start_t_;
}

NetHttpPlgCtrl::ShareCounts NetHttpPlgCtrl::Shares() const {
  std::shared_ptr<goutils::gohttp::GoHttpServ> serv;
  {
    ostrel::MutexLock lock(mu_);
    serv = httpsvr_;
  }
  if (!serv) return {};
  return {serv->RefusedConns(), serv->YieldedConns(), serv->RefusedRequests(),
          serv->CutRequests(),  serv->HeldConns(),    serv->ConnAddresses()};
}

void NetHttpPlgCtrl::RegisterPortVars(std::string_view addr) {
  const std::string port = PortOf(addr);
  goutils::utils::RegisterFactoryVar(ostrel::Sprintf("%s-addr-port", GetPlugID()), port);
  goutils::utils::RegisterFactoryVar("localhttp", ostrel::Sprintf("http://127.0.0.1:%s", port));
}

void NetHttpPlgCtrl::ApplyCredentials(const myproj::wrapper::SuperValue& conf) {
  const std::string id = GetPlugID();
  std::string user = conf.StringByName("auth-user", "");
  if (user.empty()) user = TextVar(id + ".auth-user");
  if (user.empty()) user = "admin";
  std::string password = conf.StringByName("auth-password", "");
  if (password.empty()) password = TextVar(id + ".auth-password");
  std::string source = "setting";
  // The default password file is the host's whether it is used or not: one made by an earlier
  // start stays when the password comes from elsewhere now.
  const std::string appconf = TextVar("startup.appconf-file");
  const std::string dir = appconf.empty() ? "." : ostrel::ExtractFilePath(appconf);
  const std::string default_file = dir + "/" + id + ".password";
  ostrel::RegisterHostPath(default_file);
  std::string file = conf.StringByName("auth-file", "");
  if (file.empty()) file = default_file;
  // The day's logins, beside the password file, so a restart keeps them.
  const std::string logins = ostrel::ExtractFilePath(file) + "/" + id + ".logins";
  ostrel::RegisterHostPath(logins);
  ostrel::RegisterHostPath(logins + ".tmp");
  if (ostrel::Error err = access_->KeepLoginsIn(logins)) {
    goutils::utils::GlobalLogger().WarnTypef(
        id, "[%s]console logins of the last day: none kept (%s)", Caption(), ostrel::ErrText(err));
  }
  if (password.empty()) {
    // No plug-in may serve or replace the password file, wherever it lives.
    ostrel::RegisterHostPath(file);
    auto [text, err] = LoadOrCreatePasswordFile(file);
    if (err) {
      goutils::utils::GlobalLogger().WarnTypef(id, "[%s]console password: %s", Caption(),
                                               ostrel::ErrText(err));
    }
    password = text;
    source = file;
  }
  access_->SetCredentials(user, password);
  bool changed = false;
  {
    ostrel::MutexLock lock(mu_);
    const std::string key = user + "\n" + source;
    changed = key != credentials_key_;
    credentials_key_ = key;
  }
  if (changed) {
    goutils::utils::GlobalLogger().InfoTypef(id, "[%s]console login: user %s, password from %s",
                                             Caption(), user, source);
  }
}

ostrel::Error NetHttpPlgCtrl::ReloadConf(const myproj::wrapper::SuperValue& conf) {
  if (!conf) return nullptr;
  const std::string id = GetPlugID();
  conf.CheckStrFunc("caption", [&](const std::string& v) {
    ostrel::MutexLock lock(mu_);
    caption_ = v;
  });
  conf.CheckStrFunc("addr", [&](const std::string& v) {
    const std::string addr = goutils::utils::ReplacePlaceholder(v, "$$", "$$");
    std::shared_ptr<goutils::gohttp::GoHttpServ> server;
    {
      ostrel::MutexLock lock(mu_);
      if (addr == addr_) return;
      addr_ = addr;
      server = httpsvr_;
    }
    if (server) server->Close();
  });
  allow_cross_.store(conf.BoolByName("http-allow-cross-access", true));
  // Taken by the listener when it starts.
  max_conn_per_addr_.store(conf.IntByName("max-conn-per-addr", 0));

  const std::string ratelimit = conf.StringByName("ratelimit", "100/10");
  const std::string ratelimit_per = conf.StringByName("ratelimit-per", "2/2");
  {
    ostrel::MutexLock lock(mu_);
    ratelimit_n_ = ratelimit;
    ratelimit_n_per_ = ratelimit_per;
  }
  // Limits whose N/B did not change keep their buckets and the tokens used.
  buckets_->SetLimits(ParseRateLimit(ratelimit), ParseRateLimit(ratelimit_per));

  if (Addr().empty()) {
    std::string flag_addr;
    plgbase::TryFlagParse(
        [&](goutils::utils::FlagSet& set) { set.StringVar(&flag_addr, "cmd-addr", "", ""); });
    if (!flag_addr.empty()) {
      {
        ostrel::MutexLock lock(mu_);
        addr_ = flag_addr;
      }
      std::weak_ptr<NetHttpPlgCtrl> weak =
          std::static_pointer_cast<NetHttpPlgCtrl>(shared_from_this());
      goutils::utils::RegisterFactoryVarFunc(
          "startup.cmd-addr", [weak](const ostrel::Value&, const ostrel::Args&) {
            auto self = weak.lock();
            return ostrel::Value(self ? self->Addr() : std::string());
          });
    }
  }
  if (conf.Exists("webrootpath")) configWebRootPath(conf.StringByName("webrootpath", ""));
  ApplyCredentials(conf);
  const std::string addr = Addr();
  if (addr.empty()) {
    goutils::utils::GlobalLogger().WarnTypef(id, "[%s]缺少addr配置, 无法启动服务", Caption());
  }
  RegisterPortVars(addr);
  WarnSettingsWithoutEffect();

  std::uint64_t seq = 0;
  ostrel::Duration wait{};
  {
    ostrel::MutexLock lock(mu_);
    seq = listen_seq_;
    wait = timings_.reload_wait;
  }
  std::int32_t expected = 0;
  if (startedflag_.compare_exchange_strong(expected, 1)) {
    listener_ = std::jthread([this] { startHttpService(); });
  }
  // Gives the first listen attempt up to `reload_wait`, returning as soon as it is over.
  if (!addr.empty()) {
    ostrel::MutexLock lock(mu_);
    (void)clock_.WaitFor(cv_, lock.Native(), wait, [&] {
      mu_.AssertHeld();
      return closed_ || listen_seq_ != seq || (httpsvr_ && listen_port_.load() != 0);
    });  // a listen attempt still under way after the wait goes on by itself
  }
  return nullptr;
}

void NetHttpPlgCtrl::WarnSettingsWithoutEffect() {
  std::vector<std::string> lines;
  std::string caption, ratelimit, ratelimit_per;
  {
    ostrel::MutexLock lock(mu_);
    caption = caption_;
    ratelimit = ratelimit_n_;
    ratelimit_per = ratelimit_n_per_;
    if (std::find(pages_.begin(), pages_.end(), "/plug/") == pages_.end()) {
      lines.push_back(
          "the console pages are an earlier console's: this console's login (auth-user, "
          "auth-password, auth-file) guards nothing, and its listener serves those pages "
          "behind the earlier console's password");
    }
  }
  {
    auto& hook = EntryHook();
    ostrel::MutexLock lock(hook.mu);
    if (hook.serial != entry_hook_serial_.load()) {
      lines.push_back(ostrel::Sprintf(
          "the rate limits of console %s, made later, hold every request: ratelimit %s and "
          "ratelimit-per %s of this console take no effect",
          hook.id, ratelimit, ratelimit_per));
    }
  }
  const std::string id = GetPlugID();
  for (const std::string& line : lines) {
    goutils::utils::GlobalLogger().WarnTypef(id, "[%s]%s", caption, line);
    plgbase::PlgWarningList().Push(ostrel::Sprintf("[%s][%s]%s", ostrel::NowString(), id, line));
  }
}

void NetHttpPlgCtrl::configWebRootPath(const std::string& path) {
  auto mux = Mux();
  ostrel::MutexLock lock(mu_);
  if (path == webroot_path_) return;
  webroot_path_ = path;
  ostrel::RegisterHostPath(path, ostrel::HostPathKind::kFolder);  // no upload writes pages there
  OpenConsoles& c = Consoles();
  ostrel::MutexLock consoles(c.mu);
  if (path.empty()) {
    mux->UnRegisterHandleFunc("/");
    webroot_mounted_ = false;
    c.webroot_left = false;
    return;
  }
  auto files = goutils::httpfs::FileServer(std::make_shared<goutils::httpfs::Dir>(path), 0,
                                           [](ResponseWriter&, Request&) { return true; });
  files->ListFiles = false;
  if (webroot_mounted_ || c.webroot_left) mux->UnRegisterHandleFunc("/");
  webroot_mounted_ =
      mux->RegisterHandler("/", Guarded(goutils::gohttp::StripPrefix("/", files)), PageRoute());
  if (webroot_mounted_) c.webroot_left = false;
}

void NetHttpPlgCtrl::WaitListener(ostrel::Duration d) {
  ostrel::MutexLock lock(mu_);
  (void)clock_.WaitFor(cv_, lock.Native(), d, [&] {
    mu_.AssertHeld();
    return closed_;
  });  // the loop looks at the state itself after every wait
}

void NetHttpPlgCtrl::startHttpService() {
  // A panic ends the task; CatchPanic has written its dump.
  (void)ostrel::CatchPanic([&] {
    const std::string id = GetPlugID();
    auto& log = goutils::utils::GlobalLogger();
    std::string seen_addr;
    std::string listen_addr;
    for (;;) {
      Timings t;
      std::shared_ptr<goutils::gohttp::GoHttpServ> server;
      {
        ostrel::MutexLock lock(mu_);
        if (closed_ || IsRelease()) break;
        t = timings_;
        if (addr_ != seen_addr) {
          seen_addr = addr_;
          listen_addr = goutils::utils::ReplacePlaceholder(seen_addr, "$$", "$$");
        }
      }
      if (listen_addr.empty()) {
        WaitListener(t.address_poll);
        continue;
      }
      RegisterPortVars(listen_addr);
      server = std::make_shared<goutils::gohttp::GoHttpServ>(listen_addr);
      server->ReadTimeout = std::chrono::seconds(120);
      server->WriteTimeout = std::chrono::seconds(120);
      // Those bound a request whole: no read or write of it is cut sooner (a form paused for
      // over a minute mid-body is still read and answered).
      server->ReadIdleTimeout = std::chrono::nanoseconds::zero();
      server->WriteIdleTimeout = std::chrono::nanoseconds::zero();
      if (const std::uint64_t cap = max_body_bytes_.load(); cap > 0) server->MaxBodyBytes = cap;
      server->MaxConnsPerAddress = max_conn_per_addr_.load();
      server->Handlers = route_handlers_.load();
      server->OnListenSucc = [this, id](const goutils::gohttp::Listener& l) {
        listen_port_.store(l.port);
        RegisterPortVars(l.addr);
        (void)plgbase::PubNotify(id, {ostrel::Value(1)});  // no listener is no error
        goutils::utils::GlobalLogger().InfoTypef(id, "[%s]启动成功:%s, %s:%s", Caption(), l.addr,
                                                 ostrel::Sprintf("%s-addr-port", id),
                                                 PortOf(l.addr));
        {
          ostrel::MutexLock lock(mu_);
          ++listen_seq_;
        }
        cv_.notify_all();
      };
      std::string caption;
      {
        ostrel::MutexLock lock(mu_);
        if (closed_) break;
        // An address changed since this pass read it would close no server: take it first.
        if (addr_ != seen_addr) continue;
        httpsvr_ = server;
        start_t_ = clock_.Now();
        caption = caption_;
      }
      log.InfoTypef(id, "[%s]准备启动:%s, %s:%s", caption, listen_addr,
                    ostrel::Sprintf("%s-addr-port", id), PortOf(listen_addr));
      const auto began = clock_.Mono();
      ostrel::Error err = server->ServeHttp("tcp4");
      bool closed = false;
      {
        ostrel::MutexLock lock(mu_);
        if (httpsvr_ == server) httpsvr_.reset();
        ++listen_seq_;
        closed = closed_;
      }
      cv_.notify_all();
      if (closed || IsRelease()) {
        log.InfoTypef(id, "[%s]关闭, 停止服务:%v", caption, ostrel::ErrText(err));
        break;
      }
      if (clock_.Mono() - began >= t.min_served) {
        log.WarnTypef(id, "[%s][%s]服务关闭:%v", caption, listen_addr, ostrel::ErrText(err));
        continue;
      }
      log.WarnTypef(id, "[%s]服务启动失败, 10秒后重试!:%v", caption, ostrel::ErrText(err));
      WaitListener(t.retry_wait);
    }
  });
}

ostrel::Error NetHttpPlgCtrl::Close() {
  auto mux = Mux();
  {
    ostrel::MutexLock lock(mu_);
    OpenConsoles& c = Consoles();
    ostrel::MutexLock consoles(c.mu);
    c.Forget(this);
    // The main pages go, those of this console only: another console's stay its own. "/echo",
    // the warning list, the executors' pages and the web root stay, guarded by a console
    // still open.
    for (std::string_view path : {"/plug/", "/sys/cmd", "/sys/reload", "/plug/status",
                                  "/plug/statuslist", "/plug/do", "/plug/changed", "/plug/logs/"}) {
      if (std::ranges::find(pages_, path) != pages_.end()) mux->UnRegisterHandleFunc(path);
    }
    pages_.clear();
    if (webroot_mounted_) c.webroot_left = true;
    webroot_mounted_ = false;
  }
  recording_.store(false);
  ReleaseStatReqLst();
  (void)PlgBase::Close();  // always succeeds
  std::shared_ptr<goutils::gohttp::GoHttpServ> server;
  {
    ostrel::MutexLock lock(mu_);
    closed_ = true;
    server = httpsvr_;
  }
  if (server) server->Close();
  cv_.notify_all();
  // The listener task ends with the server; a close from the task's own thread cannot wait.
  if (listener_.joinable() && listener_.get_id() != std::this_thread::get_id()) listener_.join();
  return nullptr;
}

ostrel::Result<ostrel::Value> CreateNetHttpPlgCtrlFunc(const ostrel::Args& args) {
  return {ostrel::Value(std::make_shared<NetHttpPlgCtrl>(plgbase::PlugIdFromArgs(args))), nullptr};
}

}  // namespace plg::plgnet
