// NetHttpUploadPlg ("net.http.fileupload", also "http.cmd.upload"): accepts multipart uploads
// from holders of its token and stores them below its root, with an optional view of the root;
// a root that holds one of the host's paths, or whose files keep no stranger's mark, is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "MyProj/wrapper/reload_conf.h"
#include "goutils/gohttp/http.h"
#include "goutils/utils/obj_pojo.h"
#include "ostrel/mutex.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/http_hooks.h"
#include "plg/plgnet/multipart.h"
#include "plg/plgnet/served_folder.h"

namespace goutils::gohttp {
class GoHttpServeMux;
}  // namespace goutils::gohttp

namespace plg::plgnet {

class NetHttpUploadPlg final : public plgbase::PlgBase,
                               public myproj::wrapper::IReloadConf,
                               public goutils::utils::IObjectNotify,
                               public IHttpStatus {
 public:
  static constexpr std::int64_t kMaxSize = 209715200;

  using PlgBase::PlgBase;
  ~NetHttpUploadPlg() override;

  ostrel::Error ReloadConf(const myproj::wrapper::SuperValue& conf) override;
  ostrel::Result<ostrel::Value> OnObjectNotify(const ostrel::Value& sender, int kind,
                                               const ostrel::Value& arg) override;
  ostrel::Error Close() override;
  HookResult OnHttpStatus(PlgHttpRec& rec) override;

  void UploadFile(goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request& r);

  // The memory the form parser keeps file parts in before spilling them; for tests.
  void SetMemoryLimit(std::int64_t bytes);

 private:
  // Refuses a root whose file system keeps no mark of a stranger's file; warns where it keeps
  // the sticky bit alone.
  ostrel::Error CheckMarksAtLoad(const std::string& home);
  struct Conf {
    bool allow_cross = false;
    std::string pattern;
    std::string home;
    std::int64_t max_size = kMaxSize;
    std::int64_t def_existsflag = 1;
    std::string view_pattern;
    std::string view_listtype;
    bool view_listfiles = false;
    std::int8_t jsonrespflag = 0;
    // SHA-256 of "auth-token"; empty admits nobody unless anonymous uploads are allowed.
    std::string token_digest;
    bool allow_anonymous = false;
    std::int64_t max_body = kMaxSize;
    // The root's checks against the host's paths; made anew when the root changes.
    std::shared_ptr<ServedFolder> folder;
  };
  Conf Snapshot() const;
  // The one place the upload route is registered on the mux: the route of a pattern whose
  // bodies may reach "max-body-size" (`max_body`, conf_.max_body) in place of the server's cap.
  static bool RegisterUploadRoute(goutils::gohttp::GoHttpServeMux& mux, const std::string& pattern,
                                  const std::weak_ptr<NetHttpUploadPlg>& weak,
                                  std::int64_t max_body);
  void Release();
  // False after answering 401 itself.
  bool Admit(const Conf& conf, goutils::gohttp::ResponseWriter& w,
             const goutils::gohttp::Request& r);
  void Fail(const Conf& conf, goutils::gohttp::ResponseWriter& w, std::string_view msg,
            int status = 503);
  // Answers 403 for a name the file servers refuse, saying so, and logs it.
  void Refuse(const Conf& conf, goutils::gohttp::ResponseWriter& w, const std::string& name);

  mutable ostrel::Mutex mu_;
  Conf conf_ PEX_GUARDED_BY(mu_);
  bool pattern_registered_ PEX_GUARDED_BY(mu_) = false;
  bool view_registered_ PEX_GUARDED_BY(mu_) = false;
  // The root was refused at the last configuration.
  bool root_refused_ PEX_GUARDED_BY(mu_) = false;
};

ostrel::Result<ostrel::Value> CreateHttpFileUploadFunc(const ostrel::Args& args);

}  // namespace plg::plgnet
