// "utils.extract.list": fetches a list from one configured source, rewrites its items and
// hands the list to an output plug-in when it differs from the last one delivered.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "MyProj/wrapper/reload_conf.h"
#include "MyProj/wrapper/reload_list.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/obj_pojo.h"
#include "goutils/utils/sync_cycle_list.h"
#include "goutils/utils/time_wheel.h"
#include "goutils/utils/timer.h"
#include "ostrel/mutex.h"
#include "ostrel/time.h"
#include "plg/plgbase/inner_plug.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/http_hooks.h"
#include "plg/plgutils/list_source.h"

namespace plg::plgutils {

class PlgExtractList final : public plgbase::PlgBase,
                             public myproj::wrapper::IReloadConf,
                             public myproj::wrapper::IReloadList,
                             public goutils::utils::IObjectNotify,
                             public plgnet::IHttpStatus {
 public:
  // The message list exists from the start.
  explicit PlgExtractList(std::string id = "") : PlgBase(std::move(id)) { Messages().Ensure(); }

  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  ostrel::Result<ostrel::Value> OnObjectNotify(const ostrel::Value& sender, int kind,
                                               const ostrel::Value& arg) override;
  // Handles the document as a fetched list at once.
  void ReloadList(const myproj::wrapper::SuperValue& list) override;
  plgnet::HookResult OnHttpStatus(plgnet::PlgHttpRec& rec) override;
  std::string String() const override { return "PlgExtractList-" + GetPlugID(); }

  // The periodic load: the interval test, the run flag, then the first source that applies.
  void PeriodicLoad();
  // Sets the wheel of the timers; before the first configuration.
  void ConfigTimeWheel(goutils::utils::TimeWheel* wheel) { wheel_ = wheel; }
  std::string LastData() const;

 private:
  void PostLoad(const ostrel::Value& group);
  std::optional<myproj::wrapper::SuperValue> FromSourcePlug();
  void LoadFromSources();
  bool ReadText(const myproj::wrapper::SuperValue& conf, std::string_view key, bool expand,
                bool count_empty, std::string& held) PEX_REQUIRES(mu_);

  std::atomic<std::int32_t> workflag_{0};
  goutils::utils::TimeWheel* wheel_ = nullptr;
  mutable ostrel::Mutex mu_;
  ostrel::Time last_reload_t_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<goutils::utils::Timer> timer_ PEX_GUARDED_BY(mu_);
  std::string filename_json_ PEX_GUARDED_BY(mu_);
  std::string srctxt_data_ PEX_GUARDED_BY(mu_);
  std::optional<myproj::wrapper::SuperValue> src_json_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<plgbase::InnerPlug> src_plg_ PEX_GUARDED_BY(mu_);
  std::string src_plg_args_ PEX_GUARDED_BY(mu_);
  HeldSql sql_ PEX_GUARDED_BY(mu_);
  std::string url_ PEX_GUARDED_BY(mu_);
  bool allow_insecure_ PEX_GUARDED_BY(mu_) = false;
  std::string item_rename_fields_ PEX_GUARDED_BY(mu_);
  std::string item_remove_fields_ PEX_GUARDED_BY(mu_);
  std::optional<myproj::wrapper::SuperValue> item_templ_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<plgbase::InnerPlug> output_plg_ PEX_GUARDED_BY(mu_);
  // Keeps a ReloadList and a load from comparing and setting the last list at once.
  mutable ostrel::Mutex data_mu_;
  std::string last_data_ PEX_GUARDED_BY(data_mu_);
};

ostrel::Result<ostrel::Value> CreatePlgExtractListFunc(const ostrel::Args& args);

}  // namespace plg::plgutils
