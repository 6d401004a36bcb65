// "utils.app.ctrl": applies process-wide settings from its configuration: the debug switch
// and the worker bounds of the default worker groups.
#pragma once

#include <optional>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/utils/obj_pojo.h"
#include "plg/plgbase/plg_base.h"

namespace plg::plgutils {

// The worker bounds a "workers" object asks for, made safe: each at least 1, and the
// maximum at least the minimum when both are given.
struct WorkerBounds {
  std::optional<std::int32_t> max_n;
  std::optional<std::int32_t> min_n;
};
WorkerBounds ClampWorkerBounds(std::optional<std::int64_t> max_n,
                               std::optional<std::int64_t> min_n);

class PlgAppCtrl final : public plgbase::PlgBase,
                         public myproj::wrapper::IReloadConf,
                         public goutils::utils::IObjectNotify {
 public:
  using PlgBase::PlgBase;

  // "debug-mode" and "workers", each only when present. Always succeeds.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  // "work-max-n" and "work-min-n" of the object, each only when present.
  void LoadWorkersConf(const myproj::wrapper::SuperValue& workers);
  // Kind 2 with a document configures; kind 2 with anything else fails with "非法的JSON配置";
  // other kinds (release included) do nothing.
  ostrel::Result<ostrel::Value> OnObjectNotify(const ostrel::Value& sender, int kind,
                                               const ostrel::Value& arg) override;
};

ostrel::Result<ostrel::Value> CreatePlgAppCtrlFunc(const ostrel::Args& args);

}  // namespace plg::plgutils
