// NetHttpPlgCtrl ("net.http.plgctrl"), the control console: owns the process's HTTP listener,
// holds every request on the shared serve mux to its rate limits (per client address) and
// records it per path, and registers the console pages behind HTTP Basic authentication.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/gohttp/http.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/capability.h"
#include "ostrel/clock.h"
#include "ostrel/concurrent_map.h"
#include "ostrel/executor.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/client_buckets.h"
#include "plg/plgnet/console_access.h"

namespace goutils::gohttp {
class GoHttpServ;
class GoHttpServeMux;
}  // namespace goutils::gohttp
namespace goutils::utils {
class MonitorSpeedNTimeRec;
}  // namespace goutils::utils

namespace plg::plgnet {

// The record of one URL path (or of every path beyond the cap, under kOtherPathsId).
class PlgCtrlHttpRequestRec {
 public:
  // The most bytes of a request head that a record keeps.
  static constexpr std::size_t kMaxReqHeadBytes = 4096;

  explicit PlgCtrlHttpRequestRec(std::string id);

  // Counts an admitted request and keeps its masked head (its first kMaxReqHeadBytes), peer
  // and time.
  void OnRequest(const goutils::gohttp::Request& r, const ostrel::Time& now);
  // Counts a request the path's limit refused; the last admitted one stays shown.
  void OnRefused();

  struct Snapshot {
    ostrel::Time last_req_t;
    std::string req_head;
    std::string from_addr;
  };
  Snapshot Last() const;

  std::atomic<std::int32_t> BlockN{0};
  const std::string Id;
  const std::string Uri;
  const std::shared_ptr<goutils::utils::MonitorSpeedNTimeRec> ReqMonitor;

 private:
  mutable ostrel::Mutex mu_;
  Snapshot last_ PEX_GUARDED_BY(mu_);
};

class NetHttpPlgCtrl final : public plgbase::PlgBase,
                             public myproj::wrapper::IReloadConf,
                             public goutils::utils::IOnCreate {
 public:
  // Distinct paths that get a record of their own; the others share one.
  static constexpr int kMaxReqRecords = 1024;
  static constexpr std::string_view kOtherPathsId = "(other paths)";

  // Waits of the listener task, shortened by tests.
  struct Timings {
    ostrel::Duration address_poll{std::chrono::seconds(1)};
    ostrel::Duration retry_wait{std::chrono::seconds(10)};
    ostrel::Duration min_served{std::chrono::seconds(10)};
    ostrel::Duration reload_wait{std::chrono::seconds(1)};
  };

  explicit NetHttpPlgCtrl(std::string id, ostrel::Clock& clock = ostrel::SystemClock());
  ~NetHttpPlgCtrl() override;

  void OnCreate() override;
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  ostrel::Error Close() override;

  // The shared mux's entry hook, for every request on the mux: the client address's bucket
  // of all its requests (a refusal makes no record), then the path's record and the
  // address's bucket of the path. Answers a refused request (503) and returns false.
  bool OnRequestEntry(goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request& r);
  // Whether the mux's entry hook is this console's: set by each console made, it stays with
  // the console's limits after it closed.
  bool HoldsEntryHook() const;
  std::shared_ptr<PlgCtrlHttpRequestRec> checkGetReqRec(const std::string& path);
  // Snapshot of the records, in no order.
  std::vector<std::shared_ptr<PlgCtrlHttpRequestRec>> ReqRecords() const;
  void ReleaseStatReqLst();

  void SetTimings(const Timings& t);
  // The body cap of the listeners made from now on (0: the server's default); tests lower it.
  void SetMaxBodyBytes(std::uint64_t n) { max_body_bytes_.store(n); }
  // The pool of the plug-ins' routes on the listeners made from now on (null: the handler
  // pool); tests give a small one. The console's pages keep their lane.
  void SetRouteHandlers(ostrel::Executor* pool) { route_handlers_.store(pool); }
  std::int32_t BlockN() const { return block_n_.load(); }
  std::string Addr() const;
  std::string Caption() const;
  bool AllowCrossAccess() const { return allow_cross_.load(); }
  std::string RateLimitN() const;
  std::string RateLimitNPer() const;
  ostrel::Time StartT() const;
  // The port the listener bound last, 0 before.
  int ListenPort() const { return listen_port_.load(); }
  const std::shared_ptr<ConsoleAccess>& Access() const { return access_; }
  // What the shares refused and cut on the console's listener (GoHttpServ's counts), and what
  // its connections' table holds now; zeros before it listens.
  struct ShareCounts {
    std::uint64_t conns_refused = 0, conns_yielded = 0, requests_refused = 0, requests_cut = 0;
    std::int64_t conns_held = 0;
    std::size_t conn_addresses = 0;
  };
  ShareCounts Shares() const;

 private:
  void startHttpService();
  void configWebRootPath(const std::string& path);
  void RegisterPortVars(std::string_view addr);
  void ApplyCredentials(const myproj::wrapper::SuperValue& conf);
  // One mux serves every console's listener: the pages stay with the console that registered
  // them first, the rate limits are those of the console made last. Warns (log and warning
  // list) when this console's login or limits therefore take no effect.
  void WarnSettingsWithoutEffect();
  void RegisterPages();
  // A console page behind the Admit of this console while it is open, of the oldest open one
  // after (the entry hook has applied the limits); 503 once every console is closed.
  goutils::gohttp::HandlerRef Guarded(goutils::gohttp::HandlerRef page);
  // The route of a console page: on the pages' lane, and refused by Admit before it takes a
  // slot there.
  goutils::gohttp::RouteOptions PageRoute();
  // Waits on the listener's condition until `d` passed on the console's clock or the
  // console closed.
  void WaitListener(ostrel::Duration d);
  std::shared_ptr<goutils::gohttp::GoHttpServeMux> Mux() const;
  // The entry hook's work on `buckets`, recorded by `console` while it is open (none: the
  // console is gone).
  static bool Enter(ClientBuckets& buckets, NetHttpPlgCtrl* console,
                    goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request& r);

  ostrel::Clock& clock_;
  std::atomic<std::int32_t> startedflag_{0};
  std::atomic<std::int32_t> block_n_{0};
  std::atomic<bool> allow_cross_{true};
  std::atomic<int> listen_port_{0};
  std::atomic<std::uint64_t> max_body_bytes_{0};
  std::atomic<std::int64_t> max_conn_per_addr_{0};
  // Which console's entry hook this is, in the order the consoles were made.
  std::atomic<std::uint64_t> entry_hook_serial_{0};
  // Requests get records until the console closes.
  std::atomic<bool> recording_{true};
  std::atomic<ostrel::Executor*> route_handlers_{nullptr};
  // The limits, shared with the entry hook.
  const std::shared_ptr<ClientBuckets> buckets_ = std::make_shared<ClientBuckets>(clock_);
  const std::shared_ptr<ConsoleAccess> access_ = std::make_shared<ConsoleAccess>(clock_);
  ostrel::ConcurrentMap<std::string, std::shared_ptr<PlgCtrlHttpRequestRec>> reqlst_;
  std::atomic<int> req_count_{0};

  mutable ostrel::Mutex mu_;
  std::condition_variable cv_;
  bool closed_ PEX_GUARDED_BY(mu_) = false;
  std::uint64_t listen_seq_ PEX_GUARDED_BY(mu_) = 0;  // listen attempts ended or succeeded
  std::string webroot_path_ PEX_GUARDED_BY(mu_);
  bool webroot_mounted_ PEX_GUARDED_BY(mu_) = false;
  // The pages this console registered: its main pages go when it closes, the rest stay.
  std::vector<std::string> pages_ PEX_GUARDED_BY(mu_);
  std::string caption_ PEX_GUARDED_BY(mu_);
  std::string addr_ PEX_GUARDED_BY(mu_);
  ostrel::Time start_t_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<goutils::gohttp::GoHttpServ> httpsvr_ PEX_GUARDED_BY(mu_);
  std::string ratelimit_n_ PEX_GUARDED_BY(mu_);
  std::string ratelimit_n_per_ PEX_GUARDED_BY(mu_);
  std::string credentials_key_ PEX_GUARDED_BY(mu_);
  Timings timings_ PEX_GUARDED_BY(mu_);
  std::jthread listener_;
};

ostrel::Result<ostrel::Value> CreateNetHttpPlgCtrlFunc(const ostrel::Args& args);

// Seconds since the process started, for the status pages.
std::int64_t ProcessRunSecs();

// Where the console's own pages run: a small pool of their own, so that they never queue
// behind the plug-ins' routes on the handler pool.
ostrel::Executor& ConsolePagesLane();

}  // namespace plg::plgnet
