// The served folder's checks: the conflict with the host's paths at load, and per request a
// verdict kept until a path is registered or the folder is replaced.
#include "plg/plgnet/served_folder.h"

#include <sys/stat.h>

namespace plg::plgnet {

ServedFolder::ServedFolder(std::string folder, LogFunc log)
    : folder_(std::move(folder)), log_(std::move(log)) {}

ostrel::Error ServedFolder::CheckAtLoad() const {
  const auto conflict = ostrel::FindHostPathConflict(folder_);
  if (!conflict) return nullptr;
  return ostrel::NewError(conflict->Text() + ": give the plug-in a folder of its own");
}

bool ServedFolder::Admit() {
  // The generation is read first: a path registered during the look is looked at again.
  const std::uint64_t generation = ostrel::HostPathsGeneration();
  struct stat st {};
  (void)::stat(folder_.empty() ? "." : folder_.c_str(), &st);  // a missing folder is 0/0
  std::string text;
  {
    ostrel::MutexLock lock(mu_);
    if (!judged_ || generation != generation_ || st.st_dev != dev_ || st.st_ino != ino_) {
      conflict_ = ostrel::FindHostPathConflict(folder_);
      judged_ = true;
      generation_ = generation;
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
    if (!conflict_) return true;
    if (logged_.insert(conflict_->host_path).second) {
      text = conflict_->Text() +
             ": its requests are refused until the plug-in has a folder of "
             "its own";
    }
  }
  if (!text.empty() && log_) log_(text);
  return false;
}

}  // namespace plg::plgnet
