// The registry of host paths: absolute names and name patterns kept in registration order,
// compared with the folders of plug-ins after resolving links, and with open files by device
// and inode.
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
  std::string any;  // the pattern's wildcard; empty for a path as written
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

// The path's elements, "/" left out.
std::vector<std::string_view> Elements(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    if (slash != 0) out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Whether one name matches a pattern element in which each `any` stands for any text.
bool MatchName(std::string_view name, std::string_view pattern, std::string_view any) {
  std::size_t at = pattern.find(any);
  if (at == std::string_view::npos) return name == pattern;
  if (!name.starts_with(pattern.substr(0, at))) return false;
  name.remove_prefix(at);
  pattern.remove_prefix(at + any.size());
  for (;;) {
    at = pattern.find(any);
    if (at == std::string_view::npos) return name.ends_with(pattern);
    const std::size_t found = name.find(pattern.substr(0, at));
    if (found == std::string_view::npos) return false;
    name.remove_prefix(found + at);
    pattern.remove_prefix(at + any.size());
  }
}

// A pattern split at its first element holding the wildcard: the folder above it, as a path,
// and the elements from there on.
struct SplitPattern {
  std::string head;
  std::vector<std::string> rest;
};

SplitPattern Split(std::string_view pattern, std::string_view any) {
  SplitPattern out;
  for (std::string_view e : Elements(pattern)) {
    if (out.rest.empty() && e.find(any) == std::string_view::npos) {
      out.head += "/" + std::string(e);
    } else {
      out.rest.emplace_back(e);
    }
  }
  if (out.head.empty()) out.head = "/";
  return out;
}

// Whether the folder may hold a file the pattern names.
bool MayHold(const std::string& folder, const HostPath& p) {
  const std::string resolved = Resolve(p.path);
  const std::vector<std::string_view> pattern = Elements(resolved);
  const std::vector<std::string_view> held = Elements(folder);
  if (held.size() >= pattern.size()) return false;
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!MatchName(held[i], pattern[i], p.any)) return false;
  }
  return true;
}

// Whether the file at the real path `real` is one the pattern names: its last names match the
// pattern's (a database's companions too) below the pattern's folder, known by identity.
bool Named(const std::string& real, const HostPath& p) {
  const SplitPattern pattern = Split(Resolve(p.path), p.any);
  const std::vector<std::string_view> names = Elements(real);
  if (names.size() < pattern.rest.size()) return false;
  const std::size_t from = names.size() - pattern.rest.size();
  for (std::size_t i = 0; i < pattern.rest.size(); ++i) {
    const std::string_view name = names[from + i];
    const std::string_view want = pattern.rest[i];
    bool match = MatchName(name, want, p.any);
    if (!match && i + 1 == pattern.rest.size() && p.kind == HostPathKind::kDatabase) {
      for (std::string_view companion : kCompanions) {
        if (name.ends_with(companion) &&
            MatchName(name.substr(0, name.size() - companion.size()), want, p.any)) {
          match = true;
        }
      }
    }
    if (!match) return false;
  }
  std::string folder;
  for (std::size_t i = 0; i < from; ++i)
    folder += "/" + std::string(names[i]);
  if (folder.empty()) folder = "/";
  struct stat head {};
  return ::stat(pattern.head.c_str(), &head) == 0 && IsPath(folder, head);
}

// The path an open descriptor was reached by, links resolved; empty when it cannot be read.
std::string PathOf(int fd) {
  char buf[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// Whether a folder above the real path is one of `folders`, by device and inode.
bool BelowOneOf(const std::string& real, const std::vector<struct stat>& folders) {
  std::string folder = real;
  while (folder != "/") {
    folder = FolderOf(folder);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return true;  // what cannot be told is the host's
    for (const struct stat& f : folders) {
      if (SameFile(st, f)) return true;
    }
  }
  return false;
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

void RegisterHostPath(std::string_view path, HostPathKind kind, std::string_view any) {
  if (path.empty()) return;
  HostPath entry{Absolute(path), kind, std::string(any)};
  if (entry.path.find(entry.any) == std::string::npos) entry.any.clear();
  HostPathRegistry& r = TheHostPaths();
  MutexLock lock(r.mu);
  const auto old = r.paths.Load();
  for (const HostPath& p : *old) {
    if (p.path == entry.path && p.kind == entry.kind && p.any == entry.any) return;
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
    if (!p.any.empty()) {
      if (MayHold(real, p)) return HostPathConflict{Relation::kHoldsFile, abs, p.path};
      continue;
    }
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
  const std::string real = PathOf(fd);
  if (real.empty()) return true;
  const auto paths = TheHostPaths().paths.Load();
  std::vector<struct stat> folders;
  for (const HostPath& p : *paths) {
    if (!p.any.empty()) {
      if (Named(real, p)) return true;
      continue;
    }
    struct stat st {};
    if (::stat(p.path.c_str(), &st) == 0) {
      if (SameFile(st, self)) return true;
      if (p.kind == HostPathKind::kFolder) folders.push_back(st);
    }
    if (p.kind != HostPathKind::kDatabase) continue;
    for (std::string_view companion : kCompanions) {
      if (IsPath(p.path + std::string(companion), self)) return true;
    }
  }
  if (!folders.empty() && BelowOneOf(real, folders)) return true;
  // A file with one name is where it was reached; another name may sit in a host's folder.
  if (!S_ISREG(self.st_mode) || self.st_nlink < 2) return false;
  int budget = kScanBudget;
  std::set<std::pair<std::string, bool>> scanned;
  for (const HostPath& p : *paths) {
    const bool is_folder = p.kind == HostPathKind::kFolder;
    std::string folder = is_folder ? p.path : FolderOf(p.path);
    int depth = is_folder ? kScanDepth : 0;
    if (!p.any.empty()) {
      // The pattern's files lie as deep below its folder as its elements reach.
      SplitPattern pattern = Split(p.path, p.any);
      folder = std::move(pattern.head);
      depth = static_cast<int>(pattern.rest.size()) - 1;
    }
    if (!scanned.emplace(folder, is_folder).second) continue;
    if (ScanPath(folder, self, depth, budget) != Found::kNo) return true;
  }
  return false;
}

}  // namespace ostrel
