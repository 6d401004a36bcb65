// The registry of host paths: registrations kept in their order with their links resolved, and
// an index of them by folder (path and identity), rebuilt whole when a path is added, that
// tells an open file from the host's with a lookup per folder on its path.
#include "ostrel/host_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrel/atomic_snapshot.h"
#include "ostrel/files.h"
#include "ostrel/mutex.h"
#include "ostrel/unicode.h"

namespace ostrel {
// The index's types, named so that HostNamesIn can hold them.
namespace host_index {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

struct FileIdHash {
  std::size_t operator()(const FileId& id) const noexcept {
    return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(id.ino) * 0x9E3779B97F4A7C15ULL) ^
                                      static_cast<std::uint64_t>(id.dev));
  }
};

// One registration as kept: where it is, links followed when it was registered, and the folder
// whose names it governs.
struct HostPath {
  std::string path;  // absolute and clean, as registered
  HostPathKind kind = HostPathKind::kFile;
  std::string any;       // the pattern's wildcard; empty for a path as written
  std::string resolved;  // its longest existing head with links followed, the rest as written
  std::string folder;    // itself (a folder), the folder holding it (a file), a pattern's head
  std::vector<std::string> rest;  // a pattern's elements below `folder`
  bool known = false;             // `folder` existed: its identity and mount follow
  FileId folder_id;
  std::uint64_t mount = 0;
  bool has_mount = false;
};
using HostPathRef = std::shared_ptr<const HostPath>;

// A pattern's elements below its folder.
struct Pattern {
  std::vector<std::string> rest;
  std::string any;
  bool database = false;
};

// What one folder holds of the host's.
struct FolderRules {
  std::string host_folder;  // the registered folder it is, as registered; empty when none
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> databases;  // with their companions
  std::vector<Pattern> patterns;
};

// The registered paths at one generation, looked up by folder.
struct Index {
  std::uint64_t generation = 0;
  std::vector<HostPathRef> paths;  // in registration order
  std::unordered_map<std::string, FolderRules> by_path;
  std::unordered_multimap<FileId, const FolderRules*, FileIdHash> by_id;
  // Per device of an indexed folder, the mount its folders were reached through.
  std::unordered_map<dev_t, std::uint64_t> mounts;
  // Where another name of a file may sit: folder and depth below it.
  std::vector<std::pair<std::string, int>> scan;
};

}  // namespace host_index

namespace {

using host_index::FileId;
using host_index::FileIdHash;
using host_index::FolderRules;
using host_index::HostPath;
using host_index::HostPathRef;
using host_index::Index;
using host_index::Pattern;

FileId IdOf(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

FileId IdOf(const struct statx& sx) {
  return {makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino)};
}

constexpr std::string_view kCompanions[] = {"-wal", "-journal", "-shm"};
// Entries looked at, all folders together, when a file with several names is searched for.
constexpr int kScanBudget = 20000;
constexpr int kScanDepth = 16;
// Verdicts on files of several names kept at most; the table starts again when full.
constexpr std::size_t kScanVerdicts = 4096;
// Names one name may be a copy of, itself included, looked at most.
constexpr std::size_t kNameVariants = 32;
// The mount of a device reached through more than one.
constexpr std::uint64_t kSeveralMounts = ~std::uint64_t{0};

struct ScanVerdict {
  std::int64_t ctime_sec = 0;
  std::uint32_t ctime_nsec = 0;
  std::uint64_t generation = 0;
  bool host = false;
};

struct HostPathRegistry {
  Mutex mu;  // serialises registrations and index builds; readers take the index
  std::vector<HostPathRef> paths PEX_GUARDED_BY(mu);
  std::unordered_set<std::string> keys PEX_GUARDED_BY(mu);
  std::atomic<std::uint64_t> generation{0};
  AtomicSnapshot<const Index> index{std::make_shared<const Index>()};
  Mutex verdicts_mu;
  std::unordered_map<FileId, ScanVerdict, FileIdHash> verdicts PEX_GUARDED_BY(verdicts_mu);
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

HostPathRef MakeHostPath(std::string path, HostPathKind kind, std::string any) {
  auto p = std::make_shared<HostPath>();
  p->path = std::move(path);
  p->kind = kind;
  p->any = std::move(any);
  p->resolved = Resolve(p->path);
  if (!p->any.empty()) {
    SplitPattern split = Split(p->resolved, p->any);
    p->folder = std::move(split.head);
    p->rest = std::move(split.rest);
  } else {
    p->folder = kind == HostPathKind::kFolder ? p->resolved : FolderOf(p->resolved);
  }
  struct statx sx {};
  if (::statx(AT_FDCWD, p->folder.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &sx) == 0 &&
      S_ISDIR(sx.stx_mode)) {
    p->known = true;
    p->folder_id = IdOf(sx);
    p->has_mount = (sx.stx_mask & STATX_MNT_ID) != 0;
    p->mount = sx.stx_mnt_id;
  }
  return p;
}

std::shared_ptr<const Index> BuildIndex(const std::vector<HostPathRef>& paths,
                                        std::uint64_t generation) {
  auto index = std::make_shared<Index>();
  index->generation = generation;
  index->paths = paths;
  std::map<std::string, int> scan;
  std::unordered_set<const FolderRules*> identified;
  for (const HostPathRef& ref : paths) {
    const HostPath& p = *ref;
    FolderRules& rules = index->by_path[p.folder];
    if (!p.any.empty()) {
      rules.patterns.push_back({p.rest, p.any, p.kind == HostPathKind::kDatabase});
    } else if (p.kind == HostPathKind::kFolder) {
      if (rules.host_folder.empty()) rules.host_folder = p.path;
    } else {
      auto& names = p.kind == HostPathKind::kDatabase ? rules.databases : rules.files;
      names.insert(std::string(PathBase(p.resolved)));
    }
    if (p.known && identified.insert(&rules).second) {
      index->by_id.emplace(p.folder_id, &rules);
      const std::uint64_t mount = p.has_mount ? p.mount : kSeveralMounts;
      auto [m, first] = index->mounts.try_emplace(p.folder_id.dev, mount);
      if (!first && m->second != mount) m->second = kSeveralMounts;
    }
    // The pattern's files lie as deep below its folder as its elements reach.
    const int depth = !p.any.empty()                    ? static_cast<int>(p.rest.size()) - 1
                      : p.kind == HostPathKind::kFolder ? kScanDepth
                                                        : 0;
    auto [s, fresh] = scan.try_emplace(p.folder, depth);
    if (!fresh && s->second < depth) s->second = depth;
  }
  index->scan.assign(scan.begin(), scan.end());
  return index;
}

// The index of the paths registered now, built again after a registration by the first to ask.
std::shared_ptr<const Index> CurrentIndex() {
  HostPathRegistry& r = TheHostPaths();
  auto index = r.index.Load();
  if (index->generation == r.generation.load()) return index;
  MutexLock lock(r.mu);
  index = r.index.Load();
  const std::uint64_t generation = r.generation.load();
  if (index->generation == generation) return index;
  // A folder missing at registration may have been made since; its links are followed now.
  for (HostPathRef& p : r.paths) {
    if (!p->known) p = MakeHostPath(p->path, p->kind, p->any);
  }
  index = BuildIndex(r.paths, generation);
  r.index.Store(index);
  return index;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// What follows "<name>." in the copies that editors, backups, patches and package managers
// leave beside a file, in any case and numbered or not ("bak", "BAK", "bak1", "save.2").
constexpr std::string_view kCopyWords[] = {
    "bak",      "backup",   "bk",      "bkp",     "old",      "orig",     "save",     "sav",
    "tmp",      "temp",     "new",     "rej",     "swp",      "dpkg-old", "dpkg-new", "dpkg-dist",
    "dpkg-bak", "dpkg-tmp", "ucf-old", "ucf-new", "ucf-dist", "rpmsave",  "rpmnew",   "rpmorig",
};

bool IsCopyTail(std::string_view tail) {
  for (std::string_view word : kCopyWords) {
    if (tail.size() < word.size() || !EqualFold(tail.substr(0, word.size()), word)) continue;
    const std::string_view number = tail.substr(word.size());
    if (number.empty() || IsDigits(number) ||
        (number.front() == '.' && IsDigits(number.substr(1)))) {
      return true;
    }
  }
  return false;
}

// A swap file's extension after the name: "s" and two small letters (".swp", ".swo", down to
// ".saa" as more sessions open the file).
bool IsSwapExtension(std::string_view ext) {
  const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  return ext.size() == 3 && ext[0] == 's' && lower(ext[1]) && lower(ext[2]);
}

// The names that `name` is a copy of, one step back: "<n>~", "<n>.~3~", "<n>-", "#<n>#",
// ".#<n>", ".~lock.<n>#", ".<n>.swp" and its family, ".<n>.kate-swp", "<n>___jb_tmp___",
// "<n>___jb_old___", and "<n>." followed by a copy word.
void AddOriginals(std::string_view name, std::vector<std::string>& out) {
  const auto add = [&](std::string_view n) {
    if (!n.empty() && n != "." && n != "..") out.emplace_back(n);
  };
  const auto strip = [&](std::string_view prefix, std::string_view suffix) {
    if (name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
        name.ends_with(suffix)) {
      add(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
    }
  };
  strip("", "~");
  strip("", "-");
  strip("#", "#");
  strip(".#", "");
  strip(".~lock.", "#");
  strip(".", ".kate-swp");
  strip("", "___jb_tmp___");
  strip("", "___jb_old___");
  if (name.ends_with('~')) {
    const std::string_view body = name.substr(0, name.size() - 1);
    const std::size_t mark = body.rfind(".~");
    if (mark != std::string_view::npos && IsDigits(body.substr(mark + 2))) {
      add(body.substr(0, mark));
    }
  }
  for (std::size_t dot = name.find('.', 1); dot != std::string_view::npos;
       dot = name.find('.', dot + 1)) {
    const std::string_view head = name.substr(0, dot);
    const std::string_view tail = name.substr(dot + 1);
    if (IsCopyTail(tail)) add(head);
    // ".<n>.swp"; a name that starts with a dot keeps it (".db" gives ".db.swp").
    if (IsSwapExtension(tail) && head.starts_with('.')) {
      add(head.substr(1));
      add(head);
    }
  }
}

// The name and every name it may be a copy of, copies of copies too.
std::vector<std::string> NameVariants(std::string_view name) {
  std::vector<std::string> out{std::string(name)};
  std::vector<std::string> more;
  for (std::size_t i = 0; i < out.size() && out.size() < kNameVariants; ++i) {
    more.clear();
    AddOriginals(out[i], more);
    for (std::string& m : more) {
      if (out.size() < kNameVariants && std::find(out.begin(), out.end(), m) == out.end()) {
        out.push_back(std::move(m));
      }
    }
  }
  return out;
}

bool IsDatabaseName(const std::unordered_set<std::string>& databases, const std::string& name) {
  if (databases.empty()) return false;
  if (databases.contains(name)) return true;
  for (std::string_view companion : kCompanions) {
    if (name.ends_with(companion) &&
        databases.contains(name.substr(0, name.size() - companion.size()))) {
      return true;
    }
  }
  return false;
}

// Whether the pattern names the path `below` its folder, whose last name stands as `last`.
bool PatternNames(const Pattern& p, std::span<const std::string_view> below,
                  std::string_view last) {
  if (p.rest.size() != below.size()) return false;
  for (std::size_t i = 0; i + 1 < below.size(); ++i) {
    if (!MatchName(below[i], p.rest[i], p.any)) return false;
  }
  const std::string_view want = p.rest.back();
  if (MatchName(last, want, p.any)) return true;
  if (!p.database) return false;
  for (std::string_view companion : kCompanions) {
    if (last.ends_with(companion) &&
        MatchName(last.substr(0, last.size() - companion.size()), want, p.any)) {
      return true;
    }
  }
  return false;
}

// A path's last name with the names it may be a copy of, found when first asked for.
class LastName {
 public:
  explicit LastName(std::string_view name) : name_(name) {}
  const std::vector<std::string>& Variants() const {
    if (!variants_) variants_ = NameVariants(name_);
    return *variants_;
  }

 private:
  std::string_view name_;
  mutable std::optional<std::vector<std::string>> variants_;
};

// Whether the folder's rules name the path `below` it (empty: the folder itself), whose last
// name is `last`.
bool RulesHold(const FolderRules& rules, std::span<const std::string_view> below,
               const LastName& last) {
  if (!rules.host_folder.empty()) return true;
  if (below.empty()) return false;
  if (rules.files.empty() && rules.databases.empty() && rules.patterns.empty()) return false;
  for (const std::string& name : last.Variants()) {
    if (below.size() == 1 && (rules.files.contains(name) || IsDatabaseName(rules.databases, name)))
      return true;
    for (const Pattern& p : rules.patterns) {
      if (PatternNames(p, below, name)) return true;
    }
  }
  return false;
}

// Calls `each(folder, k)` with the path of the first k names, for k from 0 (the root) to all of
// them, until it answers true.
template <class F>
bool ForEachHead(std::span<const std::string_view> names, F each) {
  std::string folder = "/";
  for (std::size_t k = 0;; ++k) {
    if (each(folder, k)) return true;
    if (k == names.size()) return false;
    if (folder.size() > 1) folder += '/';
    folder += names[k];
  }
}

// The rules of the folders on the path, by their paths: each with the count of names above it.
template <class F>
bool ForEachRulesByPath(const Index& index, std::span<const std::string_view> names, F each) {
  if (index.by_path.empty()) return false;
  return ForEachHead(names, [&](const std::string& folder, std::size_t k) {
    const auto it = index.by_path.find(folder);
    return it != index.by_path.end() && each(it->second, k);
  });
}

// The same by the folders' identities, each folder looked at with stat (the last name is the
// descriptor itself, `self`); a folder that cannot be looked at is given as null.
template <class F>
bool ForEachRulesById(const Index& index, std::span<const std::string_view> names, FileId self,
                      F each) {
  return ForEachHead(names, [&](const std::string& folder, std::size_t k) {
    FileId id = self;
    if (k < names.size()) {
      struct stat st {};
      if (::stat(folder.c_str(), &st) != 0) return each(nullptr, k);
      id = IdOf(st);
    }
    const auto [from, to] = index.by_id.equal_range(id);
    for (auto it = from; it != to; ++it) {
      if (each(it->second, k)) return true;
    }
    return false;
  });
}

// Whether a path reached through this mount may pass a folder of the host's at another path:
// its device holds an indexed folder reached through another mount, or the mount is unknown.
bool OtherMount(const Index& index, const struct statx& sx) {
  const auto it = index.mounts.find(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  if (it == index.mounts.end()) return !index.by_id.empty();
  return (sx.stx_mask & STATX_MNT_ID) == 0 || it->second != sx.stx_mnt_id;
}

// The path an open descriptor was reached by, links resolved; empty when it cannot be read.
std::string PathOf(int fd) {
  char buf[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

enum class Found : std::uint8_t { kNo, kYes, kUnsure };

// Looks for the file among the entries of the open folder (taken over), below it too when
// `depth` allows; links are not followed.
Found ScanFolder(int dirfd, FileId self, int depth, int& budget) {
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
    if (IdOf(st) == self) {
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

Found ScanPath(const std::string& folder, FileId self, int depth, int& budget) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Found::kNo : Found::kUnsure;
  return ScanFolder(fd, self, depth, budget);
}

// Whether another name of a regular file lies where the host keeps files; searched once while
// the file's change time (which a new or removed name moves) and the registered paths hold.
bool OtherNameIsHosts(const Index& index, const struct statx& sx) {
  HostPathRegistry& r = TheHostPaths();
  const FileId self = IdOf(sx);
  const ScanVerdict now{sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec, index.generation, false};
  {
    MutexLock lock(r.verdicts_mu);
    const auto it = r.verdicts.find(self);
    if (it != r.verdicts.end() && it->second.ctime_sec == now.ctime_sec &&
        it->second.ctime_nsec == now.ctime_nsec && it->second.generation == now.generation) {
      return it->second.host;
    }
  }
  int budget = kScanBudget;
  bool host = false;
  for (const auto& [folder, depth] : index.scan) {
    if (ScanPath(folder, self, depth, budget) != Found::kNo) {
      host = true;
      break;
    }
  }
  MutexLock lock(r.verdicts_mu);
  if (r.verdicts.size() >= kScanVerdicts) r.verdicts.clear();
  ScanVerdict& kept = r.verdicts[self];
  kept = now;
  kept.host = host;
  return host;
}

// How a folder meets the registered paths, in registration order; `folders_only` looks only
// for a registered folder that it is or lies in.
std::optional<HostPathConflict> FindConflict(std::string_view folder, bool folders_only) {
  const std::string abs = Absolute(folder.empty() ? std::string_view(".") : folder);
  const std::string real = ResolveFolder(abs);
  const std::vector<std::string_view> held = Elements(real);
  using Relation = HostPathConflict::Relation;
  const auto index = CurrentIndex();
  for (const HostPathRef& ref : index->paths) {
    const HostPath& p = *ref;
    const bool is_folder = p.kind == HostPathKind::kFolder && p.any.empty();
    if (folders_only && !is_folder) continue;
    if (!p.any.empty()) {
      // A folder that may hold a file the pattern names.
      const std::vector<std::string_view> pattern = Elements(p.resolved);
      if (held.size() >= pattern.size()) continue;
      bool may = true;
      for (std::size_t i = 0; may && i < held.size(); ++i)
        may = MatchName(held[i], pattern[i], p.any);
      if (may) return HostPathConflict{Relation::kHoldsFile, abs, p.path};
      continue;
    }
    if (is_folder && p.resolved == real) return HostPathConflict{Relation::kIsFolder, abs, p.path};
    if (is_folder && PathWithin(real, p.resolved))
      return HostPathConflict{Relation::kInFolder, abs, p.path};
    if (!folders_only && PathWithin(p.resolved, real)) {
      return HostPathConflict{is_folder ? Relation::kHoldsFolder : Relation::kHoldsFile, abs,
                              p.path};
    }
  }
  return std::nullopt;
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
  std::string abs = Absolute(path);
  std::string wildcard(any);
  if (abs.find(wildcard) == std::string::npos) wildcard.clear();
  std::string key = abs;
  key += '\0';
  key += static_cast<char>('0' + static_cast<int>(kind));
  key += wildcard;
  HostPathRegistry& r = TheHostPaths();
  {
    MutexLock lock(r.mu);
    if (r.keys.contains(key)) return;
  }
  // Links are followed outside the lock; a registration of the same path meanwhile wins.
  HostPathRef entry = MakeHostPath(std::move(abs), kind, std::move(wildcard));
  MutexLock lock(r.mu);
  if (!r.keys.insert(std::move(key)).second) return;
  r.paths.push_back(std::move(entry));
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
  return FindConflict(folder, false);
}

std::optional<HostPathConflict> FindHostFolderConflict(std::string_view folder) {
  return FindConflict(folder, true);
}

bool IsHostFile(int fd) {
  struct statx sx {};
  // What cannot be told apart is refused.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return true;
  const std::string real = PathOf(fd);
  if (real.empty()) return true;
  const auto index = CurrentIndex();
  const std::vector<std::string_view> names = Elements(real);
  const LastName last(names.empty() ? std::string_view() : names.back());
  const std::span<const std::string_view> all(names);
  const auto holds = [&](const FolderRules* rules, std::size_t k) {
    return rules == nullptr || RulesHold(*rules, all.subspan(k), last);
  };
  if (ForEachRulesByPath(*index, all,
                         [&](const FolderRules& rules, std::size_t k) { return holds(&rules, k); }))
    return true;
  if (OtherMount(*index, sx) && ForEachRulesById(*index, all, IdOf(sx), holds)) return true;
  // A file with one name is where it was reached; another name may sit in a host's folder.
  if (!S_ISREG(sx.stx_mode) || sx.stx_nlink < 2) return false;
  return OtherNameIsHosts(*index, sx);
}

// The folder's path and the rules of the folders on it, each with the count of names above it;
// `all` when the folder itself is the host's (or cannot be told).
struct HostNamesIn::State {
  std::shared_ptr<const host_index::Index> index;
  std::string real;
  std::vector<std::string_view> names;
  std::vector<std::pair<const host_index::FolderRules*, std::size_t>> rules;
  bool all = false;
};

HostNamesIn::HostNamesIn(int dirfd) : state_(std::make_unique<State>()) {
  State& s = *state_;
  struct statx sx {};
  s.real = PathOf(dirfd);
  if (s.real.empty() ||
      ::statx(dirfd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) {
    s.all = true;
    return;
  }
  s.index = CurrentIndex();
  s.names = Elements(s.real);
  const std::span<const std::string_view> all(s.names);
  const LastName self(s.names.empty() ? std::string_view() : s.names.back());
  const auto keep = [&](const FolderRules* rules, std::size_t k) {
    if (rules == nullptr || RulesHold(*rules, all.subspan(k), self)) {
      s.all = true;
      return true;
    }
    s.rules.emplace_back(rules, k);
    return false;
  };
  if (ForEachRulesByPath(*s.index, all,
                         [&](const FolderRules& rules, std::size_t k) { return keep(&rules, k); }))
    return;
  if (OtherMount(*s.index, sx)) (void)ForEachRulesById(*s.index, all, IdOf(sx), keep);
}

HostNamesIn::~HostNamesIn() = default;
HostNamesIn::HostNamesIn(HostNamesIn&&) noexcept = default;
HostNamesIn& HostNamesIn::operator=(HostNamesIn&&) noexcept = default;

bool HostNamesIn::Holds(std::string_view name) const {
  const State& s = *state_;
  if (s.all) return true;
  // The entry may be a registered folder itself.
  const std::string entry =
      s.real == "/" ? "/" + std::string(name) : s.real + "/" + std::string(name);
  if (const auto it = s.index->by_path.find(entry);
      it != s.index->by_path.end() && !it->second.host_folder.empty()) {
    return true;
  }
  if (s.rules.empty()) return false;
  std::vector<std::string_view> path = s.names;
  path.push_back(name);
  const LastName last(name);
  for (const auto& [rules, k] : s.rules) {
    if (RulesHold(*rules, std::span<const std::string_view>(path).subspan(k), last)) return true;
  }
  return false;
}

}  // namespace ostrel
