// PlgCellPullLoader, "plgs.zavvrs.cellpull.loader": one plug-in per row of a stations file,
// from a declaration template, with the station moved onto its grid cell and given a hash
// group; only changed rows are loaded again.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "MyProj/wrapper/reload_conf.h"
#include "ostrel/mutex.h"
#include "pkg/cellpull/cell_messages.h"
#include "plg/plgbase/loader.h"
#include "plg/plgbase/plg_base.h"

namespace pkg::zavcomm {
class VrsCellMaker;
}  // namespace pkg::zavcomm

namespace pkg::cellpull {

class PlgCellPullLoader final : public plg::plgbase::PlgBase,
                                public myproj::wrapper::IReloadConf,
                                public plg::plgbase::IStatusRequest {
 public:
  explicit PlgCellPullLoader(std::string id);
  ~PlgCellPullLoader() override;

  // `msgshowlvl`, `cellConfig`, `templ`, `hashGroupNum`, `stationsFile`; reads the whole file
  // again every time. Always succeeds; a null configuration changes nothing.
  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  // Closes the base, then every plug-in the loader made, newest first.
  ostrel::Error Close() override;
  ostrel::Value DoStatusRequestRequest(const ostrel::Args& args) override;

  std::string ReloadMsg() const;

 private:
  void LoadStationsFile() PEX_REQUIRES(mu_);
  // Fills the template for one row and loads it; whether a declaration was loaded.
  bool LoadRow(myproj::wrapper::SuperValue& row) PEX_REQUIRES(mu_);

  LeveledMessages msg_pages_;
  mutable ostrel::Mutex mu_;  // the configuring thread against the status pages
  std::shared_ptr<zavcomm::VrsCellMaker> cellMaker_ PEX_GUARDED_BY(mu_);
  std::unique_ptr<plg::plgbase::PlgBaseLoader> plgloader_ PEX_GUARDED_BY(mu_);
  std::int64_t hashGroupNum_ PEX_GUARDED_BY(mu_) = 5;
  std::string stationsFile_ PEX_GUARDED_BY(mu_);
  std::string reloadmsg_ PEX_GUARDED_BY(mu_);
  std::string plgTempl_ PEX_GUARDED_BY(mu_);
};

ostrel::Result<ostrel::Value> CreatePlgCellPullLoaderFunc(const ostrel::Args& args);

}  // namespace pkg::cellpull
