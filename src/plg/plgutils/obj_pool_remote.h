// "utils.objstorage.adapter": leases, pings and releases of an object pool in another process,
// posted to its JSON API from a small worker group serialised per session id.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/utils/capability.h"
#include "ostrel/clock.h"
#include "ostrel/mutex.h"
#include "ostrel/strmap.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/http_hooks.h"
#include "plg/plgutils/obj_pool.h"

namespace goutils::utils {
class MultiGroupTask;
}  // namespace goutils::utils

namespace plg::plgutils {

class ObjStorageAdapter final : public plgbase::PlgBase,
                                public myproj::wrapper::IReloadConf,
                                public goutils::utils::IGetValue,
                                public IOperaAction,
                                public plgnet::IHttpStatus {
 public:
  using PlgBase::PlgBase;
  ~ObjStorageAdapter() override;

  // The clock of the worker group's queue limit; before the first configuration.
  void ConfigClock(ostrel::Clock& clock) { clock_ = &clock; }

  // "url", "data-repl" and "api-token"; the worker group on the first call. Always succeeds.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  // Kind 1: lease through the pool; the request document with "id" and "data", or an error.
  ostrel::Value GetValue(int kind, const ostrel::Args& args) override;
  // Kind 1 ping, kind 2 release through the pool.
  ostrel::Error OperaAction(int kind, const ostrel::Args& args) override;
  plgnet::HookResult OnHttpStatus(plgnet::PlgHttpRec& rec) override;
  // Stops the worker group, then closes the base.
  ostrel::Error Close() override;

 private:
  struct Target {
    std::string url;
    std::string token;
    std::shared_ptr<const ostrel::StrMap> repl;
  };
  Target Snapshot() const;
  // Runs fn on the worker group under the session id, waiting at most 10 s for it to start.
  ostrel::Error Run(const std::string& sid, std::function<void()> fn);
  // The pool's JSON answer to the posted document.
  ostrel::Result<std::optional<myproj::wrapper::SuperValue>> Post(const Target& t,
                                                                  std::string_view op,
                                                                  const std::string& json);
  ostrel::Error Lease(myproj::wrapper::SuperValue& req);
  ostrel::Error Ping(myproj::wrapper::SuperValue& req);
  ostrel::Error ReleaseLease(myproj::wrapper::SuperValue& req);

  ostrel::Clock* clock_ = &ostrel::SystemClock();
  mutable ostrel::Mutex mu_;
  std::shared_ptr<goutils::utils::MultiGroupTask> workers_ PEX_GUARDED_BY(mu_);
  std::string url_ PEX_GUARDED_BY(mu_);
  std::string token_ PEX_GUARDED_BY(mu_);
  std::string data_repl_raw_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<const ostrel::StrMap> data_repl_map_ PEX_GUARDED_BY(mu_);
};

ostrel::Result<ostrel::Value> CreateObjStorageAdapterPlgFunc(const ostrel::Args& args);

}  // namespace plg::plgutils
