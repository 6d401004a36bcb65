// Folders watched with inotify and their regular files by identity. Each event names one entry,
// which is looked at again whatever the event said, so events seen late or twice leave the same
// table; a queue that overflowed, or entries gone while past the bounds, have the table read
// whole again by a background job.
#include "ostrel/folder_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

#include "ostrel/go.h"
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

std::string DescriptorPath(int fd) {
  char buf[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// One reading of the watched folders: what a question is answered from, or what a background
// job reads whole while questions are answered "cannot tell".
class FolderFiles::Table {
 public:
  // `over_told`: the table it replaces was past its bounds, which the log said then.
  explicit Table(bool over_told = false) : over_told_(over_told) {}
  ~Table() {
    if (fd_ >= 0) ::close(fd_);
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  bool Watch(const std::string& folder, int depth, bool existed);
  // Takes in the events queued; false when some were lost and the table must be read again.
  bool Drain();
  void RetryFailed();
  // Watches again the roots whose folders were let go of.
  void Settle();
  void Lookup(FileId id, std::vector<std::string>& paths) const;
  // Lets go of a root's folder that went unreported, and watches what is at its path now.
  void Lose(const std::string& root) {
    RemoveTree(root);
    Settle();
  }
  bool Complete() const { return failed_.empty() && !over_; }
  // Past the bounds, an entry went: read whole again, what was left out may fit now.
  bool Freed() const { return over_ && freed_; }
  bool PastBounds() const { return over_; }
  const std::map<std::string, int>& Roots() const { return roots_; }
  std::vector<std::string> TakeGone() {
    std::vector<std::string> out;
    out.swap(gone_);
    return out;
  }

 private:
  struct Folder {
    int wd = -1;
    int depth = 0;
    FileId id;
    std::unordered_map<std::string, FileId> files;  // its regular files by name
  };
  using FolderMap = std::map<std::string, Folder, std::less<>>;
  struct Name {
    const std::string* folder;
    const std::string* name;
  };

  // False when the folder is missing. `again` reads a watched folder again.
  bool Add(const std::string& path, int depth, bool again = false);
  // Looks at one entry of the folder, by the folder's descriptor when given.
  void Refresh(FolderMap::iterator folder, const std::string& name, int dirfd);
  // Lets go of the folder and the folders below it, noting the roots among them.
  void RemoveTree(const std::string& path);
  FolderMap::iterator Drop(FolderMap::iterator folder);
  void EraseName(FileId id, const std::string* folder, const std::string* name);
  void Fail(const std::string& path, int depth, std::string_view op, int err);
  void Over(const std::string& path);

  int fd_ = -1;  // inotify, non-blocking; -1 when none could be had
  FolderMap folders_;
  // The folders a watch reports on (one, unless a folder is reached at two paths).
  std::unordered_map<int, std::vector<const std::string*>> by_wd_;
  std::unordered_multimap<FileId, Name, FileIdHash> names_;
  std::size_t files_ = 0;
  std::map<std::string, int> roots_;   // as given to Watch, with depth
  std::map<std::string, int> failed_;  // not watched or not read: again
  bool over_ = false;                  // a bound was reached
  bool freed_ = false;                 // and an entry went since
  bool over_told_ = false;             // the log said so
  bool logged_ = false;                // the last failure was logged
  std::vector<std::string> lost_;      // roots let go of, to watch again
  std::vector<std::string> gone_;
};

// A table read whole by a background job, handed over when done.
struct FolderFiles::Reading {
  Mutex mu;
  std::unique_ptr<Table> done PEX_GUARDED_BY(mu);
};

FolderFiles::FolderFiles() : table_(std::make_unique<Table>()) {}

FolderFiles::~FolderFiles() {
  for (const auto& [path, fd] : followed_)
    ::close(fd);
}

bool FolderFiles::Watch(const std::string& folder, int depth, bool existed, bool follow) {
  MutexLock lock(mu_);
  // A reading under way takes the roots in when it is handed over.
  const bool there = table_->Watch(folder, depth, existed);
  TakeTablesGone();
  if (there && follow && !followed_.contains(folder)) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) followed_.emplace(folder, fd);
  }
  return there;
}

bool FolderFiles::NamesOf(FileId id, std::vector<std::string>& paths) {
  MutexLock lock(mu_);
  if (!Update(true)) return false;
  table_->Lookup(id, paths);
  return table_->Complete();
}

bool FolderFiles::Went() {
  {
    MutexLock lock(mu_);
    if (Update(false)) CheckFollowed();
  }
  return went_.exchange(false);
}

std::vector<FolderFiles::WentFolder> FolderFiles::TakeGone() {
  MutexLock lock(mu_);
  std::vector<WentFolder> out;
  out.swap(gone_);
  return out;
}

bool FolderFiles::Update(bool retry) {
  if (reading_) {
    std::unique_ptr<Table> done;
    {
      MutexLock lock(reading_->mu);
      done = std::move(reading_->done);
    }
    if (!done) return false;
    reading_.reset();
    // Roots given while it was read, and what went of the old table's, are kept.
    for (const auto& [root, depth] : table_->Roots())
      (void)done->Watch(root, depth, false);
    TakeTablesGone();
    table_ = std::move(done);
  }
  if (table_->Drain()) {
    if (retry) table_->RetryFailed();
    table_->Settle();
    TakeTablesGone();
    if (!table_->Freed()) return true;
  }
  // Read whole again off the requests' path; the old table's roots are the new one's.
  reading_ = std::make_shared<Reading>();
  Go([reading = reading_, roots = table_->Roots(), over = table_->PastBounds()] {
    auto table = std::make_unique<Table>(over);
    for (const auto& [root, depth] : roots)
      (void)table->Watch(root, depth, true);
    MutexLock lock(reading->mu);
    reading->done = std::move(table);
  });
  return false;
}

void FolderFiles::TakeTablesGone() {
  std::vector<std::string> gone = table_->TakeGone();
  if (gone.empty()) return;
  for (std::string& path : gone) {
    WentFolder went{std::move(path), {}};
    if (const auto f = followed_.find(went.path); f != followed_.end()) {
      went.now = DescriptorPath(f->second);
      if (went.now.ends_with(" (deleted)") || went.now == went.path) went.now.clear();
      ::close(f->second);
      followed_.erase(f);
    }
    gone_.push_back(std::move(went));
  }
  went_ = true;
}

void FolderFiles::CheckFollowed() {
  std::vector<std::string> removed;
  for (const auto& [path, fd] : followed_) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_nlink == 0) removed.push_back(path);
  }
  if (removed.empty()) return;
  for (const std::string& path : removed)
    table_->Lose(path);
  TakeTablesGone();
}

bool FolderFiles::Table::Watch(const std::string& folder, int depth, bool existed) {
  auto [root, fresh] = roots_.try_emplace(folder, depth);
  if (!fresh && root->second >= depth && (folders_.contains(folder) || failed_.contains(folder))) {
    return true;
  }
  root->second = std::max(root->second, depth);
  const bool there = Add(folder, root->second);
  if (!there) {
    roots_.erase(folder);
    if (existed) gone_.push_back(folder);
  }
  Settle();
  return there;
}

void FolderFiles::Table::Lookup(FileId id, std::vector<std::string>& paths) const {
  const auto [from, to] = names_.equal_range(id);
  for (auto it = from; it != to; ++it)
    paths.push_back(Join(*it->second.folder, *it->second.name));
}

bool FolderFiles::Table::Add(const std::string& path, int depth, bool again) {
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

void FolderFiles::Table::Refresh(FolderMap::iterator it, const std::string& name, int dirfd) {
  Folder& f = it->second;
  const std::string path = Join(it->first, name);
  struct stat st {};
  const int r = dirfd >= 0 ? ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                           : ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  const bool there = r == 0;
  if (!there && !Missing(errno)) Fail(it->first, f.depth, "lstat", errno);
  if (!there) freed_ = freed_ || over_;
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

void FolderFiles::Table::EraseName(FileId id, const std::string* folder, const std::string* name) {
  const auto [from, to] = names_.equal_range(id);
  for (auto it = from; it != to; ++it) {
    if (it->second.folder == folder && it->second.name == name) {
      names_.erase(it);
      --files_;
      return;
    }
  }
}

FolderFiles::Table::FolderMap::iterator FolderFiles::Table::Drop(FolderMap::iterator it) {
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

void FolderFiles::Table::RemoveTree(const std::string& path) {
  const std::string below = path == "/" ? path : path + "/";
  freed_ = freed_ || over_;
  if (const auto it = folders_.find(path); it != folders_.end()) Drop(it);
  for (auto it = folders_.lower_bound(below); it != folders_.end() && it->first.starts_with(below);)
    it = Drop(it);
  failed_.erase(path);
  for (auto it = failed_.lower_bound(below); it != failed_.end() && it->first.starts_with(below);)
    it = failed_.erase(it);
}

bool FolderFiles::Table::Drain() {
  if (fd_ < 0) return true;
  // All queued first (no more than the kernel queues): when events were lost, which the last
  // one says, the ones before it are not worth a look.
  std::string queued;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    queued.append(buf, static_cast<std::size_t>(n));
  }
  bool overflow = false;
  std::vector<inotify_event> events;
  std::vector<std::string> names;
  for (std::size_t at = 0; at < queued.size();) {
    inotify_event e;
    std::memcpy(&e, queued.data() + at, sizeof e);
    const char* name = queued.data() + at + sizeof e;
    at += sizeof e + e.len;
    overflow = overflow || (e.mask & IN_Q_OVERFLOW) != 0;
    events.push_back(e);
    names.emplace_back(e.len > 0 ? name : "");
  }
  if (overflow) {
    // Events were lost: the table no longer tells, and is read whole again.
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    const inotify_event& e = events[i];
    const auto w = by_wd_.find(e.wd);
    if (w == by_wd_.end()) continue;  // a watch let go of
    std::vector<std::string> paths;
    for (const std::string* p : w->second)
      paths.push_back(*p);
    for (const std::string& path : paths) {
      const auto it = folders_.find(path);
      if (it == folders_.end()) continue;
      if (e.mask & kSelfGone) {
        RemoveTree(path);
      } else if (!names[i].empty()) {
        Refresh(it, names[i], -1);
      }
    }
  }
  return true;
}

void FolderFiles::Table::RetryFailed() {
  if (failed_.empty()) return;
  std::map<std::string, int> again;
  again.swap(failed_);
  for (const auto& [path, depth] : again) {
    if (!Add(path, depth, true) && roots_.contains(path)) lost_.push_back(path);
  }
  if (failed_.empty() && !over_) logged_ = false;
}

void FolderFiles::Table::Settle() {
  while (!lost_.empty()) {
    const std::string root = std::move(lost_.back());
    lost_.pop_back();
    const auto r = roots_.find(root);
    if (r == roots_.end()) continue;
    // Another folder at its path is watched in its place; the one that went is still told of.
    if (!Add(root, r->second)) roots_.erase(r);
    gone_.push_back(root);
  }
}

void FolderFiles::Table::Fail(const std::string& path, int depth, std::string_view op, int err) {
  int& kept = failed_[path];
  kept = std::max(kept, depth);
  if (logged_) return;
  logged_ = true;
  LogPrintf(
      "the host's files in %s cannot be watched (%s): until they can, a file that has several "
      "names is refused by the file servers",
      path, PathError(op, path, err)->Error());
}

void FolderFiles::Table::Over(const std::string& path) {
  if (!over_ && !over_told_) {
    LogPrintf(
        "the host's folders hold more than %d folders or %d files (at %s): a file that has "
        "several names is refused by the file servers",
        kMaxFolders, kMaxFiles, path);
  }
  over_ = true;
  over_told_ = true;
}

}  // namespace ostrel
