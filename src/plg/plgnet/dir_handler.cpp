// Directory handlers over the file service, which keeps every name inside its folder.
#include "plg/plgnet/dir_handler.h"

#include <sys/stat.h>

#include <memory>

#include "MyProj/PrjHttpUtils/replies.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/httpfs/file_handler.h"
#include "ostrel/host_paths.h"
#include "ostrel/unicode.h"
#include "plg/plgnet/upload_roots.h"

namespace plg::plgnet {
namespace {

// A file with one name lies where it was reached, in a folder found free of the host's paths
// (checked before the open); only another name can be one of the host's. This keeps the
// identity check, which looks at every registered path, off the common request.
bool RefuseHostFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  return S_ISREG(st.st_mode) && st.st_nlink > 1 && ostrel::IsHostFile(fd);
}

}  // namespace

bool IsJsonListType(std::string_view listtype) {
  return ostrel::EqualFold(listtype, "json");
}

goutils::gohttp::HandlerRef NewDirHandler(const std::string& pattern,
                                          std::shared_ptr<ServedFolder> folder,
                                          std::string_view listtype, bool listfiles,
                                          std::function<bool()> allow_cross, ServedFiles files) {
  const std::string top = folder->Folder().empty() ? std::string(".") : folder->Folder();
  // A link to one of the host's files answers as a file one may not read.
  auto root = std::make_shared<goutils::httpfs::Dir>(top, &RefuseHostFile);
  auto handler = goutils::httpfs::FileServer(
      std::move(root), IsJsonListType(listtype) ? 1 : 0,
      [folder, allow_cross = std::move(allow_cross), files](goutils::gohttp::ResponseWriter& w,
                                                            goutils::gohttp::Request&) {
        if (allow_cross && allow_cross()) myproj::prjhttputils::AllowCrossAccessSet(&w);
        // Upload plug-ins come and go: whether the folder meets a root is asked each time.
        if (files == ServedFiles::kOperators && MeetsUploadRoot(folder->Folder())) {
          goutils::httpfs::SandboxReply(w);
        }
        if (folder->Admit()) return true;
        goutils::gohttp::Error(w, "403 Forbidden", 403);
        return false;
      });
  handler->ListFiles = listfiles;
  handler->Sandboxed = files == ServedFiles::kUploaded;
  return goutils::gohttp::StripPrefix(pattern, handler);
}

}  // namespace plg::plgnet
