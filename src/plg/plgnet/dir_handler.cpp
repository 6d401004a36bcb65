// Directory handlers over the file service, which keeps every name inside its folder.
#include "plg/plgnet/dir_handler.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "MyProj/PrjHttpUtils/replies.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/url.h"
#include "goutils/httpfs/file_handler.h"
#include "ostrel/secret_files.h"
#include "ostrel/unicode.h"

namespace plg::plgnet {

bool IsJsonListType(std::string_view listtype) {
  return ostrel::EqualFold(listtype, "json");
}

namespace {

// Opens a cleaned name below the root as the file service would (links inside the root
// followed), only to look at what it is; -1 when it cannot be opened.
int OpenBelow(const std::string& root, const std::string& rel) {
  const int dir = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) fd = ::openat(dir, rel.c_str(), O_PATH | O_CLOEXEC);
  ::close(dir);
  return fd;
}

bool IsDirectory(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the request names one of the host's secret files, or a folder whose index page
// is one. Names the file service refuses anyway are left to it.
bool NamesSecretFile(const std::string& root, const std::string& url_path) {
  if (url_path.find('\0') != std::string::npos || goutils::gohttp::ContainsDotDot(url_path)) {
    return false;
  }
  std::string rel = goutils::gohttp::CleanPath(url_path).substr(1);
  if (rel.empty()) rel = ".";
  const int fd = OpenBelow(root, rel);
  if (fd < 0) return false;
  bool secret = ostrel::IsSecretFile(fd);
  if (!secret && IsDirectory(fd)) {
    const int index = ::openat(fd, "index.html", O_PATH | O_CLOEXEC);
    if (index >= 0) {
      secret = ostrel::IsSecretFile(index);
      ::close(index);
    }
  }
  ::close(fd);
  return secret;
}

}  // namespace

goutils::gohttp::HandlerRef NewDirHandler(const std::string& pattern, const std::string& path,
                                          std::string_view listtype, bool listfiles,
                                          std::function<bool()> allow_cross) {
  const std::string top = path.empty() ? std::string(".") : path;
  auto root = std::make_shared<goutils::httpfs::Dir>(top);
  auto files = goutils::httpfs::FileServer(
      std::move(root), IsJsonListType(listtype) ? 1 : 0,
      [top, allow_cross = std::move(allow_cross)](goutils::gohttp::ResponseWriter& w,
                                                  goutils::gohttp::Request& r) {
        if (allow_cross && allow_cross()) myproj::prjhttputils::AllowCrossAccessSet(&w);
        // The host's secrets are never served, whatever folder the plug-in shows.
        if (NamesSecretFile(top, r.url.Path)) {
          goutils::gohttp::Error(w, "403 Forbidden", 403);
          return false;
        }
        return true;
      });
  files->ListFiles = listfiles;
  return goutils::gohttp::StripPrefix(pattern, files);
}

}  // namespace plg::plgnet
