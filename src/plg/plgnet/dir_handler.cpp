// Directory handlers over the file service, which keeps the host's files out of reach.
#include "plg/plgnet/dir_handler.h"

#include <memory>

#include "MyProj/PrjHttpUtils/replies.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/httpfs/file_handler.h"
#include "ostrel/host_paths.h"
#include "ostrel/unicode.h"
#include "plg/plgnet/upload_roots.h"

namespace plg::plgnet {

bool IsJsonListType(std::string_view listtype) {
  return ostrel::EqualFold(listtype, "json");
}

goutils::gohttp::HandlerRef NewDirHandler(const std::string& pattern, std::string folder,
                                          std::string_view listtype, bool listfiles,
                                          std::function<bool()> allow_cross, ServedFiles files) {
  const std::string top = folder.empty() ? std::string(".") : folder;
  // One of the host's files or folders answers as what one may not read, however it was
  // reached: by its name, a link, or another name; listings leave the host's names out.
  auto root = std::make_shared<goutils::httpfs::Dir>(
      top, &ostrel::IsHostFile, goutils::httpfs::LinksOut::kFollowed,
      [](int dirfd) -> goutils::httpfs::EntryFilter {
        return [names = std::make_shared<const ostrel::HostNamesIn>(dirfd)](std::string_view name) {
          return names->Holds(name);
        };
      });
  auto handler = goutils::httpfs::FileServer(
      std::move(root), IsJsonListType(listtype) ? 1 : 0,
      [folder = std::move(folder), allow_cross = std::move(allow_cross), files](
          goutils::gohttp::ResponseWriter& w, goutils::gohttp::Request&) {
        if (allow_cross && allow_cross()) myproj::prjhttputils::AllowCrossAccessSet(&w);
        // Upload plug-ins come and go: whether the folder meets a root is asked each time.
        if (files == ServedFiles::kOperators && MeetsUploadRoot(folder)) {
          goutils::httpfs::SandboxReply(w);
        }
        return true;
      });
  handler->ListFiles = listfiles;
  handler->Sandboxed = files == ServedFiles::kUploaded;
  return goutils::gohttp::StripPrefix(pattern, handler);
}

}  // namespace plg::plgnet
