// Directory handlers over the file service, which keeps the host's files out of reach.
#include "plg/plgnet/dir_handler.h"

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "MyProj/PrjHttpUtils/replies.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/httpfs/file_handler.h"
#include "goutils/utils/logger.h"
#include "ostrel/host_paths.h"
#include "ostrel/mutex.h"
#include "ostrel/unicode.h"
#include "plg/plgnet/upload_roots.h"

namespace plg::plgnet {
namespace {

// Files sent sandboxed on one mark that were logged, by identity: each is logged once (while
// the operator keeps thousands of them, once per that many).
struct OneMarkFiles {
  static constexpr std::size_t kMaxKept = 10000;
  ostrel::Mutex mu;
  std::set<std::pair<std::uint64_t, std::uint64_t>> logged PEX_GUARDED_BY(mu);
};

bool FirstTimeOnOneMark(const goutils::httpfs::FileInfo& info) {
  static auto* files = new OneMarkFiles;
  ostrel::MutexLock lock(files->mu);
  if (files->logged.size() >= OneMarkFiles::kMaxKept) files->logged.clear();
  return files->logged.insert({info.dev, info.ino}).second;
}

// Says where the operator looks that a file is sent sandboxed on one mark only, and why.
void LogOneMark(const std::string& pattern, const std::string& path,
                const goutils::httpfs::FileInfo& info) {
  if (!FirstTimeOnOneMark(info)) return;
  auto& log = goutils::utils::GlobalLogger();
  if (info.marks.sticky) {
    log.Warnf(
        "[%s]%s is sent sandboxed for its sticky bit, a mark of a file a stranger uploaded, "
        "though it has no attribute %s: a stranger's file stored before that attribute, or the "
        "operator's own file; if it is the operator's, clear the bit (chmod -t)",
        pattern, path, goutils::httpfs::kStrangersAttr);
  } else {
    log.Warnf(
        "[%s]%s is sent sandboxed for its attribute %s, the mark of a file a stranger uploaded, "
        "though its sticky bit is gone (a chmod or a copy dropped it)",
        pattern, path, goutils::httpfs::kStrangersAttr);
  }
}

}  // namespace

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
        return [names = std::make_shared<const ostrel::HostNamesIn>(dirfd)](
                   std::string_view name, bool is_dir) { return names->Holds(name, is_dir); };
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
  handler->OnOneMark = [pattern, top](const std::string& name,
                                      const goutils::httpfs::FileInfo& info) {
    LogOneMark(pattern, top + name, info);
  };
  return goutils::gohttp::StripPrefix(pattern, handler);
}

}  // namespace plg::plgnet
