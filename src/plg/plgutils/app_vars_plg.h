// "utils.app.vars": process variables set from configuration, from one URL per variable and
// from a Base64 variable list, refetched on a timer.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/utils/obj_pojo.h"
#include "goutils/utils/sync_cycle_list.h"
#include "goutils/utils/time_wheel.h"
#include "goutils/utils/timer.h"
#include "ostrel/mutex.h"
#include "ostrel/time.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/http_hooks.h"

namespace plg::plgutils {

class PlgUtilAppVars;

// The value of a URL variable body: empty text, a JSON {"code","msg","val"} reply, "err..."
// error texts, or the body itself.
ostrel::Result<std::string> ParseUrlVarBody(std::string_view body);
// The Base64 of a variable-list line: URL-safe alphabet, no padding; line breaks skipped.
ostrel::Result<std::string> DecodeVarlstValue(std::string_view text);
// A fetched value may only come over https unless the configuration allows plain URLs.
ostrel::Error CheckFetchUrl(std::string_view url, bool allow_insecure);

class VarFromURLItem {
 public:
  VarFromURLItem(const std::shared_ptr<PlgUtilAppVars>& owner, std::string key, std::string url,
                 bool allow_insecure);

  // Fetches the URL again; false on error (reported to the owner's message list).
  bool Reload();
  template <class... A>
  void LogMsg(std::string_view format, const A&... args) {
    PushMsg(ostrel::Sprintf(format, args...));
  }
  void DropOwner();

  const std::string& Key() const { return key_; }
  const std::string& Url() const { return url_; }
  std::string Val() const;
  ostrel::Time Uptime() const;

 private:
  void PushMsg(std::string_view msg);

  const std::string key_;
  const std::string url_;
  const bool allow_insecure_;
  ostrel::SharedMutex lk_;  // held for writing while the item fetches
  // Guards the results separately, so the status page never waits for a fetch.
  mutable ostrel::Mutex mu_;
  std::weak_ptr<PlgUtilAppVars> owner_ PEX_GUARDED_BY(mu_);
  std::string val_ PEX_GUARDED_BY(mu_);
  ostrel::Time uptime_ PEX_GUARDED_BY(mu_);
};

class PlgUtilAppVars final : public plgbase::PlgBase,
                             public myproj::wrapper::IReloadConf,
                             public goutils::utils::IObjectNotify,
                             public plgnet::IHttpStatus {
 public:
  // The message list exists from the start.
  explicit PlgUtilAppVars(std::string id = "") : PlgBase(std::move(id)) { Messages().Ensure(); }

  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  ostrel::Result<ostrel::Value> OnObjectNotify(const ostrel::Value& sender, int kind,
                                               const ostrel::Value& arg) override;
  plgnet::HookResult OnHttpStatus(plgnet::PlgHttpRec& rec) override;

  // The refetch action of the timer: URL variables, then the variable list.
  void Refetch();
  // Sets the wheel the refetch timer runs on; before the first configuration.
  void ConfigTimeWheel(goutils::utils::TimeWheel* wheel) { wheel_ = wheel; }

  // The names this plug-in registered, sorted.
  std::vector<std::string> RegisteredNames() const;

 private:
  struct VarlstRef {};
  using Entry = std::variant<std::string, std::shared_ptr<VarFromURLItem>, VarlstRef>;

  void Clean();
  void ReloadVarlst();
  void RegisterVarlst(std::string_view text);
  // Whether a page shows the variable's value as "****": a secret name, or a value this
  // plug-in fetched.
  bool ShownMasked(const std::string& name) const;
  void ListAllVars(plgnet::PlgHttpRec& rec);
  void ListRegistered(plgnet::PlgHttpRec& rec);

  mutable ostrel::Mutex mu_;
  std::map<std::string, Entry> lst_ PEX_GUARDED_BY(mu_);
  std::map<std::string, int> lst_varlst_ PEX_GUARDED_BY(mu_);
  // Serialises configuration, refetches and release, which all change the variables.
  ostrel::Mutex reload_mu_;
  std::string varlsturl_ PEX_GUARDED_BY(mu_);
  std::string varlstprefix_ PEX_GUARDED_BY(mu_);
  std::string varlstval_ PEX_GUARDED_BY(mu_);
  ostrel::Time varlstlastchanged_ PEX_GUARDED_BY(mu_);
  bool allow_insecure_ PEX_GUARDED_BY(mu_) = false;
  goutils::utils::TimeWheel* wheel_ = nullptr;
  std::shared_ptr<goutils::utils::Timer> reload_timer_ PEX_GUARDED_BY(mu_);
};

ostrel::Result<ostrel::Value> CreatePlgUtilAppVarsFunc(const ostrel::Args& args);

}  // namespace plg::plgutils
