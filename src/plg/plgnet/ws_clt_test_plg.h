// The WebSocket load test plug-in "net.wsclt.test": on request many topic clients connect to
// the configured server for a set time, each subscribing one random topic and publishing
// random documents on random topics at a fixed pace.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/utils/obj_pojo.h"
#include "ostrel/mutex.h"
#include "ostrel/time.h"
#include "ostrel/value.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/http_hooks.h"

namespace goutils::utils {
class MonitorSpeedSizeRec;
}  // namespace goutils::utils
namespace myproj::prjhttpws {
class WsHttpClt;
}  // namespace myproj::prjhttpws

namespace plg::plgnet {

// The bounds of one run. Clients of all runs still going count together against
// kWsTestMaxClients, so overlapping runs cannot pass it either.
inline constexpr std::int64_t kWsTestMaxClients = 1000;
inline constexpr std::int64_t kWsTestMaxTopics = 100000;
// A document larger than a frame the peers accept would only cost the connection.
inline constexpr std::int64_t kWsTestMaxData = 16ll << 20;

struct WsTestParams {
  std::int64_t clients = 100;
  std::int64_t topics = 100;
  std::int64_t data_len = 1024;
  std::int64_t secs = 60;
  std::int64_t sleepms = 100;
};

class ProjWsCltTestPlug final : public plgbase::PlgBase,
                                public myproj::wrapper::IReloadConf,
                                public goutils::utils::IObjectNotify,
                                public IHttpStatus,
                                public IHttpDo {
 public:
  explicit ProjWsCltTestPlug(std::string id);

  // Starts a run when the configuration holds "do"; the run's error, else success.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  ostrel::Result<ostrel::Value> OnObjectNotify(const ostrel::Value& sender, int kind,
                                               const ostrel::Value& arg) override;
  HookResult OnHttpStatus(PlgHttpRec& rec) override;
  HookResult OnHttpDo(PlgHttpRec& rec) override;

  // A run against `url`, else the configured URL; the clients stop after the run length.
  ostrel::Error StartTest(const std::string& url, const WsTestParams& p);

  // The status page's document.
  myproj::wrapper::SuperValue StatusDoc() const;
  std::int32_t OnlineN() const { return online_n_.load(); }
  std::int32_t StartN() const { return start_n_.load(); }
  std::int32_t StopN() const { return stop_n_.load(); }
  // Messages the clients dropped for their servers ("drop-n"), those of ended runs included.
  std::uint64_t DropN() const;

 private:
  ostrel::Error InnerDo(const myproj::wrapper::SuperValue& d);
  std::string Url() const;
  // A client whose run ended: its drops join those of the ended runs.
  void Retire(const std::shared_ptr<myproj::prjhttpws::WsHttpClt>& client);

  std::atomic<std::int32_t> online_n_{0};
  std::atomic<std::int32_t> start_n_{0};
  std::atomic<std::int32_t> stop_n_{0};
  std::atomic<std::int64_t> test_dura_ns_{0};
  const std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor_send_;
  const std::shared_ptr<goutils::utils::MonitorSpeedSizeRec> monitor_recv_;
  mutable ostrel::Mutex mu_;
  std::string url_ PEX_GUARDED_BY(mu_);
  bool monitors_added_ PEX_GUARDED_BY(mu_) = false;
  // The clients of the runs under way (at most kWsTestMaxClients), and what ended runs dropped.
  std::vector<std::shared_ptr<myproj::prjhttpws::WsHttpClt>> running_ PEX_GUARDED_BY(mu_);
  std::uint64_t retired_drop_n_ PEX_GUARDED_BY(mu_) = 0;
  // Checking the client bound and counting the new clients as started is one step.
  ostrel::Mutex start_mu_;
};

ostrel::Result<ostrel::Value> CreateProjWsCltTestPlugFunc(const ostrel::Args& args);

}  // namespace plg::plgnet
