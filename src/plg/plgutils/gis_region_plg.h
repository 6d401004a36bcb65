// "gis.region": a table of named polygonal regions loaded from a JSON file (refreshed from a
// URL when the file is missing or bad) that answers which region contains a point.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/utils/capability.h"
#include "ostrel/atomic_snapshot.h"
#include "ostrel/mutex.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/http_hooks.h"
#include "plg/plgutils/region_index.h"

namespace plg::plgutils {

class GisRegionPlg final : public plgbase::PlgBase,
                           public myproj::wrapper::IReloadConf,
                           public goutils::utils::IGetValue,
                           public plgnet::IHttpStatus {
 public:
  using PlgBase::PlgBase;

  // "msgshowlvl", "url", "local-file" and "allow-insecure-url"; reloads when the URL or the
  // file changed. Always succeeds.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  // Kind 1 with x, y (64-bit floats) and an optional type: [id, attributes] of the first
  // active region by sn that contains the point; null otherwise.
  ostrel::Value GetValue(int kind, const ostrel::Args& args) override;
  // The regions of the type (all for an empty type) by sn.
  std::vector<std::shared_ptr<const GisRegionEntry>> GetRegionlst(std::string_view type) const;
  // The local file when it loads, else a download and a load of what arrived.
  void ReloadData();
  // Fetches the URL into the local file, keeping the previous file as ".bk".
  ostrel::Error DownLoad();
  plgnet::HookResult OnHttpStatus(plgnet::PlgHttpRec& rec) override;
  // Closes the base and removes the patrol entry.
  ostrel::Error Close() override;

  std::string LastWarn() const;
  std::string LastReloadMsg() const;

 private:
  // One region as the loads see it; loadflag marks the rows of the running load.
  struct Item {
    std::shared_ptr<GisRegionEntry> entry;
    bool loadflag = false;
  };

  // Rows applied, or an error after which the table stays as it was.
  ostrel::Result<std::int64_t> ReloadFromFile() PEX_REQUIRES(load_mu_);
  void SetRegionStr(GisRegionEntry& item, const std::string& text) PEX_REQUIRES(load_mu_);
  void Publish() PEX_REQUIRES(load_mu_);
  ostrel::Error DownLoadLocked() PEX_REQUIRES(load_mu_);
  void SetLastWarn(std::string text);
  void ListStatus(plgnet::PlgHttpRec& rec);
  void Status99(plgnet::PlgHttpRec& rec);

  mutable ostrel::Mutex mu_;
  std::string md5sumstr_ PEX_GUARDED_BY(mu_);
  std::string url_ PEX_GUARDED_BY(mu_);
  std::string localfile_ PEX_GUARDED_BY(mu_);
  bool allow_insecure_url_ PEX_GUARDED_BY(mu_) = false;
  std::string last_warn_ PEX_GUARDED_BY(mu_);
  std::string last_reload_msg_ PEX_GUARDED_BY(mu_);
  bool configured_ PEX_GUARDED_BY(mu_) = false;
  // Loads and downloads run one at a time.
  mutable ostrel::Mutex load_mu_;
  std::map<std::string, Item> regionlst_ PEX_GUARDED_BY(load_mu_);
  // What lookups read: replaced whole after each load.
  ostrel::AtomicSnapshot<const RegionIndex> index_;
};

ostrel::Result<ostrel::Value> CreateGnssRegionPlgFunc(const ostrel::Args& args);

}  // namespace plg::plgutils
