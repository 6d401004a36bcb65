// Missing names watched with inotify on their folders: one descriptor for the process, read
// without blocking by whoever asks; folders it cannot watch are looked at by each question.
#include "ostrel/path_appearance.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace ostrel {
namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

PathAppearance::PathAppearance() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

PathAppearance::~PathAppearance() {
  if (fd_ >= 0) ::close(fd_);
}

void PathAppearance::LookFor(const std::vector<std::pair<std::string, std::string>>& wanted) {
  MutexLock lock(mu_);
  std::unordered_map<std::string, std::unordered_set<std::string>> by_folder;
  for (const auto& [folder, name] : wanted)
    by_folder[folder].insert(name);
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (by_folder.contains(it->first)) {
      ++it;
      continue;
    }
    names_.erase(it->second);
    ::inotify_rm_watch(fd_, it->second);
    it = watches_.erase(it);
  }
  polled_.clear();
  for (auto& [folder, names] : by_folder) {
    int wd = -1;
    if (const auto it = watches_.find(folder); it != watches_.end()) {
      wd = it->second;
    } else if (fd_ >= 0) {
      wd = ::inotify_add_watch(fd_, folder.c_str(), kEvents);
      if (wd >= 0) watches_[folder] = wd;
    }
    // Watched from here on: a name made before counts as come.
    for (const std::string& name : names) {
      const std::string path = Join(folder, name);
      if (wd < 0) polled_.push_back(path);
      if (Exists(path)) came_ = true;
    }
    if (wd >= 0) names_[wd] = std::move(names);
  }
  polling_ = !polled_.empty();
}

bool PathAppearance::Appeared() {
  bool came = came_.exchange(false);
  if (fd_ >= 0) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      MutexLock lock(mu_);
      for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += sizeof(inotify_event) + e->len;
        if (e->mask & IN_Q_OVERFLOW) {
          came = true;
          continue;
        }
        const auto it = names_.find(e->wd);
        if (it == names_.end()) continue;  // a watch let go of
        if ((e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) ||
            (e->len > 0 && it->second.contains(e->name))) {
          came = true;
        }
      }
    }
  }
  return (polling_ && Polled()) || came;
}

bool PathAppearance::Polled() {
  MutexLock lock(mu_);
  for (const std::string& path : polled_) {
    if (Exists(path)) return true;
  }
  return false;
}

}  // namespace ostrel
