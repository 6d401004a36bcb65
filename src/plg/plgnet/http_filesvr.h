// NetHttpFileSvrPlugin ("net.http.filesvr"): serves one folder under one pattern of the shared
// serve mux, with an optional HTML or JSON listing; the host's files in it answer 403, and a
// folder that is one of the host's is refused at load.
#pragma once

#include <atomic>
#include <string>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/utils/obj_pojo.h"
#include "ostrel/mutex.h"
#include "plg/plgbase/plg_base.h"

namespace plg::plgnet {

class NetHttpFileSvrPlugin final : public plgbase::PlgBase,
                                   public myproj::wrapper::IReloadConf,
                                   public goutils::utils::IObjectNotify {
 public:
  using PlgBase::PlgBase;

  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  ostrel::Result<ostrel::Value> OnObjectNotify(const ostrel::Value& sender, int kind,
                                               const ostrel::Value& arg) override;
  ostrel::Error Close() override;

 private:
  void Release();

  std::atomic<bool> allowcross_{true};
  ostrel::Mutex mu_;
  std::string pattern_ PEX_GUARDED_BY(mu_);
  std::string path_ PEX_GUARDED_BY(mu_);
  std::string listtype_ PEX_GUARDED_BY(mu_);
  bool listfiles_ PEX_GUARDED_BY(mu_) = true;
  // Only a pattern this plug-in registered is removed again: another owner keeps its own.
  bool registered_ PEX_GUARDED_BY(mu_) = false;
  // The folder was the host's at the last configuration: the next one looks again.
  bool refused_ PEX_GUARDED_BY(mu_) = false;
};

ostrel::Result<ostrel::Value> CreateNetHttpFileSvrPlugFunc(const ostrel::Args& args);

}  // namespace plg::plgnet
