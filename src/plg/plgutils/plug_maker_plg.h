// "utils.plug.maker.mix": keeps a set of plug-ins in step with data rows: every row becomes a
// declaration through a template; changed or missing ones are loaded, vanished ones closed.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "MyProj/wrapper/reload_conf.h"
#include "MyProj/wrapper/reload_list.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/obj_pojo.h"
#include "goutils/utils/sync_cycle_list.h"
#include "goutils/utils/time_wheel.h"
#include "goutils/utils/timer.h"
#include "ostrel/evthub/evt_hub.h"
#include "ostrel/mutex.h"
#include "ostrel/time.h"
#include "plg/plgbase/inner_plug.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/http_hooks.h"
#include "plg/plgutils/list_source.h"

namespace plg::plgutils {

// The flag handed to the handlers of the row and document nodes; a handler clears it to
// skip the row or the document.
class ProcFlag : public ostrel::Object {
 public:
  std::atomic<bool> keep{true};
};

// A row's values and the process variables put into a declaration template in one pass.
// Texts enter JSON-escaped (once more for each template held as a string around them), so a
// value cannot add or change keys; the bracket form takes the row value's JSON encoding,
// "<name>.object" between double quotes the variable's text as it is. A row field wins over
// a variable of the same name; inserted values are not scanned.
// In SQL fields (plgbase::DeclTextMap) variables keep their marks, for the made plug-in's
// SQL variable rule, and row values follow that rule in the dialect of the data source beside
// the field: escaped inside quotes, left out of comments, and outside quotes only a
// goutils::dbutils::IsSQLBareValue, else an error naming the field.
ostrel::Result<std::string> ExpandTemplate(std::string_view templ,
                                           const myproj::wrapper::SuperValue& row,
                                           int templ_parse_ver);
// The process variables put into a template of the bracket syntax when it is configured:
// as goutils::utils::ReplacePlaceholder, except in SQL fields.
std::string ExpandTemplateVars(std::string_view templ);
// The first field of the row whose value holds "$$": rows are data, and a made plug-in
// would read the marks as a process variable.
std::optional<std::string> FieldWithVarMarker(const myproj::wrapper::SuperValue& row);

class DbPlglMakerMix;
// Takes the plug-in id for the maker: true when a maker of the same id holds it already, or
// when no maker holds it and no plug-in of another declaration runs under it. A maker's hold
// ends once that maker is closed and no plug-in runs under the id.
bool ClaimPlugId(const std::string& id, const std::shared_ptr<const DbPlglMakerMix>& maker);
// Gives the id up when the maker holds it (its plug-in was closed as unseen).
void DropPlugIdClaim(const std::string& id, const std::string& maker_id);
// Gives up the maker's ids under which no plug-in runs any more (the maker is closing).
void DropGoneMakerClaims(const std::string& maker_id);

struct plg_info {
  std::string id;
  std::int8_t loadflag = 0;
  std::string confstr;
  std::int8_t changedlst = 1;
  ostrel::Time uptime;
};

class DbPlglMakerMix final : public plgbase::PlgBase,
                             public myproj::wrapper::IReloadConf,
                             public myproj::wrapper::IReloadList,
                             public goutils::utils::IObjectNotify,
                             public plgnet::IHttpStatus {
 public:
  // The message list exists from the start.
  explicit DbPlglMakerMix(std::string id = "") : PlgBase(std::move(id)) { Messages().Ensure(); }

  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  ostrel::Result<ostrel::Value> OnObjectNotify(const ostrel::Value& sender, int kind,
                                               const ostrel::Value& arg) override;
  void ReloadList(const myproj::wrapper::SuperValue& list) override;
  plgnet::HookResult OnHttpStatus(plgnet::PlgHttpRec& rec) override;
  std::string String() const override { return "DbPlglMakerMix-" + GetPlugID(); }

  // The periodic load: the interval test, the run flag, then the first source that applies.
  void PeriodicLoad();
  // One pass of rows to plug-ins; the number of valid rows.
  int ApplyRows(const myproj::wrapper::SuperValue& doc);
  void ConfigTimeWheel(goutils::utils::TimeWheel* wheel) { wheel_ = wheel; }
  std::optional<plg_info> Info(const std::string& id) const;
  std::string ReloadMsg() const;

 private:
  void PostLoad();
  void LoadFromSources();
  // A load whose query was refused: warns and shows the warning as the reload message.
  void RefusedSql(const std::string& warning);
  void LoadSQL(bool force);
  void LoadURL(bool force);
  void CacheRows(const myproj::wrapper::SuperValue& rows, bool force);
  void SetReloadMsg(std::string msg);
  bool ReadText(const myproj::wrapper::SuperValue& conf, std::string_view key, bool expand,
                bool count_empty, std::string& held) PEX_REQUIRES(mu_);
  void SwapNode(std::string_view name, ostrel::evthub::EvtNodeRef& node) PEX_REQUIRES(mu_);
  void Detail(plgnet::PlgHttpRec& rec, bool force_reload);
  void ListInfos(plgnet::PlgHttpRec& rec);
  void StatusObject(plgnet::PlgHttpRec& rec);
  void SaveToLocal(plgnet::PlgHttpRec& rec);

  std::atomic<std::int32_t> workflag_{0};
  goutils::utils::TimeWheel* wheel_ = nullptr;
  mutable ostrel::Mutex mu_;
  ostrel::Time last_reload_t_ PEX_GUARDED_BY(mu_);
  int templ_parse_ver_ PEX_GUARDED_BY(mu_) = 0;
  int checkremove_flag_ PEX_GUARDED_BY(mu_) = 1;
  std::shared_ptr<goutils::utils::Timer> timer_ PEX_GUARDED_BY(mu_);
  std::string filename_json_ PEX_GUARDED_BY(mu_);
  std::string filename_text_ PEX_GUARDED_BY(mu_);
  std::string srctxt_data_ PEX_GUARDED_BY(mu_);
  std::optional<myproj::wrapper::SuperValue> src_json_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<plgbase::InnerPlug> src_plg_ PEX_GUARDED_BY(mu_);
  std::string src_plg_args_ PEX_GUARDED_BY(mu_);
  HeldSql sql_ PEX_GUARDED_BY(mu_);
  std::string url_ PEX_GUARDED_BY(mu_);
  bool allow_insecure_ PEX_GUARDED_BY(mu_) = false;
  std::optional<std::set<std::string>> allow_types_ PEX_GUARDED_BY(mu_);
  std::string conf_templ_ PEX_GUARDED_BY(mu_);
  std::string rowcmdid_ PEX_GUARDED_BY(mu_);
  ostrel::evthub::EvtNodeRef rowcmd_ PEX_GUARDED_BY(mu_);
  ostrel::evthub::EvtNodeRef json_preproc_cmd_ PEX_GUARDED_BY(mu_);
  ostrel::Time startuptime_ PEX_GUARDED_BY(mu_);
  std::string reloadmsg_ PEX_GUARDED_BY(mu_);
  // Passes change the records one at a time: a ReloadList, a save2local and a periodic
  // pass never interleave their marks and removals.
  mutable ostrel::Mutex pass_mu_;
  std::map<std::string, plg_info> lst_plg_ PEX_GUARDED_BY(pass_mu_);
};

ostrel::Result<ostrel::Value> CreateDbPlglMakerMixFunc(const ostrel::Args& args);

}  // namespace plg::plgutils
