// Folders watched with inotify and their regular files by identity. Each event names one entry,
// which is looked at again whatever the event said, so events seen late or twice leave the same
// table; a queue that overflowed starts the table again.
#include "ostrel/folder_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ostrel/io.h"
#include "ostrel/log_shim.h"

namespace ostrel {
namespace {

// Entries made, moved or removed, and the folder itself gone; writes to files are not asked
// for, so a log being written reports nothing.
constexpr std::uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
constexpr std::uint32_t kSelfGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

FileId IdOf(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

std::string Join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.size() > 1) out += '/';
  out += name;
  return out;
}

bool Missing(int err) {
  return err == ENOENT || err == ENOTDIR;
}

}  // namespace

FolderFiles::FolderFiles() = default;

FolderFiles::~FolderFiles() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderFiles::Watch(const std::string& folder, int depth, bool existed) {
  MutexLock lock(mu_);
  auto [root, fresh] = roots_.try_emplace(folder, depth);
  if (!fresh && root->second >= depth && (folders_.contains(folder) || failed_.contains(folder))) {
    return true;
  }
  root->second = std::max(root->second, depth);
  const bool there = Add(folder, root->second);
  if (!there) {
    roots_.erase(folder);
    if (existed) Gone(folder);
  }
  Settle();
  return there;
}

bool FolderFiles::NamesOf(FileId id, std::vector<std::string>& paths) {
  MutexLock lock(mu_);
  Drain();
  RetryFailed();
  Settle();
  const auto [from, to] = names_.equal_range(id);
  for (auto it = from; it != to; ++it)
    paths.push_back(Join(*it->second.folder, *it->second.name));
  return failed_.empty() && !over_;
}

bool FolderFiles::Went() {
  return went_.exchange(false);
}

std::vector<std::string> FolderFiles::TakeGone() {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  out.swap(gone_);
  return out;
}

bool FolderFiles::Add(const std::string& path, int depth, bool again) {
  auto it = folders_.find(path);
  if (it != folders_.end() && it->second.depth >= depth && !again) return true;
  if (it == folders_.end()) {
    if (folders_.size() >= kMaxFolders) {
      Over(path);
      return true;
    }
    if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
      Fail(path, depth, "inotify_init1", errno);
      return true;
    }
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kEvents);
    if (wd < 0) {
      if (Missing(errno)) return false;
      Fail(path, depth, "inotify_add_watch", errno);
      return true;
    }
    it = folders_.emplace(path, Folder{}).first;
    it->second.wd = wd;
    by_wd_[wd].push_back(&it->first);
  }
  it->second.depth = std::max(it->second.depth, depth);
  // Read after the watch is set: an entry made meanwhile is read, reported, or both.
  const int dirfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (dirfd < 0 || ::fstat(dirfd, &st) != 0) {
    const int err = errno;
    if (dirfd >= 0) ::close(dirfd);
    if (Missing(err) || err == ELOOP) {
      RemoveTree(path);
      return false;
    }
    Fail(path, depth, "open", err);
    return true;
  }
  it->second.id = IdOf(st);
  DIR* dir = ::fdopendir(dirfd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dirfd);
    Fail(path, depth, "fdopendir", err);
    return true;
  }
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  for (const std::string& name : names)
    Refresh(it, name, ::dirfd(dir));
  ::closedir(dir);
  if (err != 0) Fail(path, depth, "readdir", err);
  return true;
}

void FolderFiles::Refresh(FolderMap::iterator it, const std::string& name, int dirfd) {
  Folder& f = it->second;
  const std::string path = Join(it->first, name);
  struct stat st {};
  const int r = dirfd >= 0 ? ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                           : ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  const bool there = r == 0;
  if (!there && !Missing(errno)) Fail(it->first, f.depth, "lstat", errno);
  if (const auto old = f.files.find(name); old != f.files.end()) {
    if (there && S_ISREG(st.st_mode) && old->second == IdOf(st)) return;
    EraseName(old->second, &it->first, &old->first);
    f.files.erase(old);
  }
  if (there && S_ISREG(st.st_mode)) {
    if (files_ >= kMaxFiles) {
      Over(it->first);
      return;
    }
    const auto e = f.files.emplace(name, IdOf(st)).first;
    names_.emplace(IdOf(st), Name{&it->first, &e->first});
    ++files_;
    return;
  }
  const bool is_dir = there && S_ISDIR(st.st_mode);
  // A folder that went, or another one put at its name.
  if (const auto sub = folders_.find(path);
      sub != folders_.end() && (!is_dir || sub->second.id != IdOf(st))) {
    RemoveTree(path);
  }
  if (is_dir && f.depth > 0) (void)Add(path, f.depth - 1);
}

void FolderFiles::EraseName(FileId id, const std::string* folder, const std::string* name) {
  const auto [from, to] = names_.equal_range(id);
  for (auto it = from; it != to; ++it) {
    if (it->second.folder == folder && it->second.name == name) {
      names_.erase(it);
      --files_;
      return;
    }
  }
}

FolderFiles::FolderMap::iterator FolderFiles::Drop(FolderMap::iterator it) {
  for (const auto& [name, id] : it->second.files)
    EraseName(id, &it->first, &name);
  if (const auto w = by_wd_.find(it->second.wd); w != by_wd_.end()) {
    std::erase(w->second, &it->first);
    if (w->second.empty()) {
      (void)::inotify_rm_watch(fd_, w->first);  // gone with its folder already, or now
      by_wd_.erase(w);
    }
  }
  if (roots_.contains(it->first)) lost_.push_back(it->first);
  return folders_.erase(it);
}

void FolderFiles::RemoveTree(const std::string& path) {
  const std::string below = path == "/" ? path : path + "/";
  if (const auto it = folders_.find(path); it != folders_.end()) Drop(it);
  for (auto it = folders_.lower_bound(below); it != folders_.end() && it->first.starts_with(below);)
    it = Drop(it);
  failed_.erase(path);
  for (auto it = failed_.lower_bound(below); it != failed_.end() && it->first.starts_with(below);)
    it = failed_.erase(it);
}

void FolderFiles::Drain() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buf[16384];
  bool overflow = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += sizeof(inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) overflow = true;
      if (overflow) continue;
      const auto w = by_wd_.find(e->wd);
      if (w == by_wd_.end()) continue;  // a watch let go of
      std::vector<std::string> paths;
      for (const std::string* p : w->second)
        paths.push_back(*p);
      for (const std::string& path : paths) {
        const auto it = folders_.find(path);
        if (it == folders_.end()) continue;
        if (e->mask & kSelfGone) {
          RemoveTree(path);
        } else if (e->len > 0) {
          Refresh(it, e->name, -1);
        }
      }
    }
  }
  // Events were lost: every folder is read again.
  if (overflow) Rebuild();
}

void FolderFiles::Rebuild() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  names_.clear();
  by_wd_.clear();
  folders_.clear();
  files_ = 0;
  failed_.clear();
  over_ = false;
  logged_ = false;
  lost_.clear();
  for (const auto& root : roots_)
    lost_.push_back(root.first);
}

void FolderFiles::RetryFailed() {
  if (failed_.empty()) return;
  std::map<std::string, int> again;
  again.swap(failed_);
  for (const auto& [path, depth] : again) {
    if (!Add(path, depth, true) && roots_.contains(path)) lost_.push_back(path);
  }
  if (failed_.empty() && !over_) logged_ = false;
}

void FolderFiles::Settle() {
  while (!lost_.empty()) {
    const std::string root = std::move(lost_.back());
    lost_.pop_back();
    const auto r = roots_.find(root);
    if (r == roots_.end() || Add(root, r->second)) continue;
    roots_.erase(r);
    Gone(root);
  }
}

void FolderFiles::Gone(const std::string& root) {
  gone_.push_back(root);
  went_ = true;
}

void FolderFiles::Fail(const std::string& path, int depth, std::string_view op, int err) {
  int& kept = failed_[path];
  kept = std::max(kept, depth);
  if (logged_) return;
  logged_ = true;
  LogPrintf(
      "the host's files in %s cannot be watched (%s): until they can, a file that has several "
      "names is refused by the file servers",
      path, PathError(op, path, err)->Error());
}

void FolderFiles::Over(const std::string& path) {
  if (!over_) {
    LogPrintf(
        "the host's folders hold more than %d folders or %d files (at %s): a file that has "
        "several names is refused by the file servers",
        kMaxFolders, kMaxFiles, path);
  }
  over_ = true;
}

}  // namespace ostrel
