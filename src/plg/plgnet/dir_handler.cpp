// Directory handlers over the file service, which keeps every name inside its folder.
#include "plg/plgnet/dir_handler.h"

#include <memory>

#include "MyProj/PrjHttpUtils/replies.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/httpfs/file_handler.h"
#include "ostrel/unicode.h"

namespace plg::plgnet {

bool IsJsonListType(std::string_view listtype) {
  return ostrel::EqualFold(listtype, "json");
}

goutils::gohttp::HandlerRef NewDirHandler(const std::string& pattern, const std::string& path,
                                          std::string_view listtype, bool listfiles,
                                          std::function<bool()> allow_cross) {
  auto root = std::make_shared<goutils::httpfs::Dir>(path.empty() ? std::string(".") : path);
  auto files = goutils::httpfs::FileServer(
      std::move(root), IsJsonListType(listtype) ? 1 : 0,
      [allow_cross = std::move(allow_cross)](goutils::gohttp::ResponseWriter& w,
                                             goutils::gohttp::Request&) {
        if (allow_cross && allow_cross()) myproj::prjhttputils::AllowCrossAccessSet(&w);
        return true;
      });
  files->ListFiles = listfiles;
  return goutils::gohttp::StripPrefix(pattern, files);
}

}  // namespace plg::plgnet
