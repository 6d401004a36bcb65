// The registry of host paths: absolute names kept in registration order, compared with the
// folders of plug-ins after resolving links, and with open files by device and inode.
#include "ostrel/host_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "ostrel/atomic_snapshot.h"
#include "ostrel/files.h"
#include "ostrel/mutex.h"

namespace ostrel {
namespace {

struct HostPath {
  std::string path;  // absolute and clean
  HostPathKind kind;
};
using HostPaths = std::vector<HostPath>;

constexpr std::string_view kCompanions[] = {"-wal", "-journal", "-shm"};
// Entries looked at, all folders together, when a file with several names is searched for.
constexpr int kScanBudget = 20000;
constexpr int kScanDepth = 16;

struct HostPathRegistry {
  Mutex mu;  // serialises registrations; readers take the snapshot
  AtomicSnapshot<const HostPaths> paths{std::make_shared<const HostPaths>()};
  std::atomic<std::uint64_t> generation{0};
};

HostPathRegistry& TheHostPaths() {
  static auto* registry = new HostPathRegistry;
  return *registry;
}

std::string Absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return CleanPath(path);
  return CleanPath(std::string(cwd) + "/" + std::string(path));
}

// The absolute, clean path with its longest existing head resolved (links followed) and the
// rest as written, so a file not made yet is placed where it will be.
std::string Resolve(const std::string& abs) {
  std::string head = abs;
  std::string tail;
  for (;;) {
    char real[PATH_MAX];
    if (::realpath(head.c_str(), real) != nullptr) {
      const std::string base(real);
      return tail.empty() ? base : (base == "/" ? tail : base + tail);
    }
    const std::size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return abs;
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

std::string FolderOf(const std::string& abs) {
  const std::size_t slash = abs.rfind('/');
  return slash == 0 ? "/" : abs.substr(0, slash);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsPath(const std::string& path, const struct stat& self) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && SameFile(st, self);
}

enum class Found : std::uint8_t { kNo, kYes, kUnsure };

// Looks for the file among the entries of the open folder (taken over), below it too when
// `depth` allows; links are not followed.
Found ScanFolder(int dirfd, const struct stat& self, int depth, int& budget) {
  DIR* dir = ::fdopendir(dirfd);
  if (dir == nullptr) {
    ::close(dirfd);
    return Found::kUnsure;
  }
  Found found = Found::kNo;
  while (found == Found::kNo) {
    errno = 0;
    const struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) found = Found::kUnsure;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (--budget < 0) {
      found = Found::kUnsure;
      break;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (SameFile(st, self)) {
      found = Found::kYes;
    } else if (S_ISDIR(st.st_mode) && depth > 0) {
      const int sub =
          ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) found = ScanFolder(sub, self, depth - 1, budget);
    }
  }
  ::closedir(dir);
  return found;
}

Found ScanPath(const std::string& folder, const struct stat& self, int depth, int& budget) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Found::kNo : Found::kUnsure;
  return ScanFolder(fd, self, depth, budget);
}

}  // namespace

std::string ResolveFolder(std::string_view folder) {
  return Resolve(Absolute(folder.empty() ? std::string_view(".") : folder));
}

bool PathWithin(std::string_view inner, std::string_view outer) {
  if (outer == "/") return true;
  return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

void RegisterHostPath(std::string_view path, HostPathKind kind) {
  if (path.empty()) return;
  HostPath entry{Absolute(path), kind};
  HostPathRegistry& r = TheHostPaths();
  MutexLock lock(r.mu);
  const auto old = r.paths.Load();
  for (const HostPath& p : *old) {
    if (p.path == entry.path && p.kind == entry.kind) return;
  }
  auto next = std::make_shared<HostPaths>(*old);
  next->push_back(std::move(entry));
  r.paths.Store(std::move(next));
  r.generation.fetch_add(1);
}

std::uint64_t HostPathsGeneration() {
  return TheHostPaths().generation.load();
}

std::string HostPathConflict::Text() const {
  switch (relation) {
    case Relation::kHoldsFile:
      return folder + " holds the host's file " + host_path;
    case Relation::kHoldsFolder:
      return folder + " holds the host's folder " + host_path;
    case Relation::kIsFolder:
      return folder + " is the host's folder " + host_path;
    case Relation::kInFolder:
      break;
  }
  return folder + " lies in the host's folder " + host_path;
}

std::optional<HostPathConflict> FindHostPathConflict(std::string_view folder) {
  const std::string abs = Absolute(folder.empty() ? std::string_view(".") : folder);
  const std::string real = ResolveFolder(abs);
  using Relation = HostPathConflict::Relation;
  // Held for the loop: in `for (... : *Load())` the pointer dies before the loop runs, and a
  // registration could free the list being walked.
  const auto paths = TheHostPaths().paths.Load();
  for (const HostPath& p : *paths) {
    const std::string host = Resolve(p.path);
    const bool is_folder = p.kind == HostPathKind::kFolder;
    if (is_folder && host == real) return HostPathConflict{Relation::kIsFolder, abs, p.path};
    if (is_folder && PathWithin(real, host))
      return HostPathConflict{Relation::kInFolder, abs, p.path};
    if (PathWithin(host, real)) {
      return HostPathConflict{is_folder ? Relation::kHoldsFolder : Relation::kHoldsFile, abs,
                              p.path};
    }
  }
  return std::nullopt;
}

bool IsHostFile(int fd) {
  struct stat self {};
  if (::fstat(fd, &self) != 0) return true;  // what cannot be told apart is refused
  const auto paths = TheHostPaths().paths.Load();
  for (const HostPath& p : *paths) {
    if (IsPath(p.path, self)) return true;
    if (p.kind != HostPathKind::kDatabase) continue;
    for (std::string_view companion : kCompanions) {
      if (IsPath(p.path + std::string(companion), self)) return true;
    }
  }
  // A file with one name is where it was reached; another name may sit in a host's folder.
  if (!S_ISREG(self.st_mode) || self.st_nlink < 2) return false;
  int budget = kScanBudget;
  std::set<std::pair<std::string, bool>> scanned;
  for (const HostPath& p : *paths) {
    const bool is_folder = p.kind == HostPathKind::kFolder;
    const std::string folder = is_folder ? p.path : FolderOf(p.path);
    if (!scanned.emplace(folder, is_folder).second) continue;
    if (ScanPath(folder, self, is_folder ? kScanDepth : 0, budget) != Found::kNo) return true;
  }
  return false;
}

}  // namespace ostrel
