// The registry of host paths: registrations kept in their order with their links resolved, and
// an index of them, rebuilt whole when a path is added or a missing one comes, that tells an
// open file from the host's by the names the host's files go by in any folder (a copy's name
// taken back to its original's) and with a lookup per folder on its path.
#include "ostrel/host_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ostrel/atomic_snapshot.h"
#include "ostrel/copy_names.h"
#include "ostrel/files.h"
#include "ostrel/folder_files.h"
#include "ostrel/mutex.h"
#include "ostrel/name_patterns.h"
#include "ostrel/path_appearance.h"
#include "ostrel/string_hash.h"
#include "ostrel/unicode.h"

namespace ostrel {
// The index's types, named so that HostNamesIn can hold them.
namespace host_index {

// One registration as kept: where it is, links followed as far as it existed when it was last
// resolved, and the folder whose names it governs.
struct HostPath {
  std::string path;  // absolute and clean, as registered
  HostPathKind kind = HostPathKind::kFile;
  std::string any;       // the pattern's wildcard; empty for a path as written
  std::string resolved;  // links followed as far as it exists, the rest as written
  std::string folder;    // itself (a folder), the folder holding it (a file), a pattern's head
  std::vector<std::string> rest;  // a pattern's elements below `folder`
  bool known = false;             // `folder` existed: its identity and mount follow
  FileId folder_id;
  std::uint64_t mount = 0;
  bool has_mount = false;
  // While `folder` is missing, the name on the way to it that it waits for and the folder that
  // name will come in; resolved again when it comes.
  std::string awaited_in;
  std::string awaited;
  std::optional<FileId> open_file;  // kOpenFile: the regular file it named
};
using HostPathRef = std::shared_ptr<const HostPath>;

// A pattern's elements below its folder, in small letters.
struct Pattern {
  std::vector<std::string> rest;
  std::string any;
  bool database = false;
};

// Patterns found by their last element.
struct Patterns {
  NamePatterns by_name;
  std::vector<Pattern> list;
  void Add(Pattern p) {
    by_name.Add(p.rest.back(), p.any, list.size());
    list.push_back(std::move(p));
  }
};

// What one folder holds of the host's, past the names of its files.
struct FolderRules {
  std::string host_folder;  // the registered folder it is, as registered; empty when none
  Patterns patterns;        // whose folder it is
};

using NameSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// A folder where another name of a host file may sit: how deep below it, and whether it was
// there when its path was last resolved.
struct ScanRoot {
  std::string folder;
  int depth = 0;
  bool known = false;
  bool follow = false;  // a registered folder: followed where it is renamed or moved
};

// The registered paths at one generation, looked up by name, by folder and by identity.
struct Index {
  std::uint64_t generation = 0;
  std::vector<HostPathRef> paths;  // in registration order
  // The names of the host's files, in any folder, as originals' names (OriginalName), and
  // the patterns of one element that start with a text of their own ("pexhost-%.log").
  NameSet files;
  NameSet databases;  // with their companions
  Patterns named;
  std::unordered_map<std::string, FolderRules> by_path;
  std::unordered_multimap<FileId, const FolderRules*, FileIdHash> by_id;
  // Per device of an indexed folder, the mount its folders were reached through.
  std::unordered_map<dev_t, std::uint64_t> mounts;
  // Where another name of a file may sit.
  std::vector<ScanRoot> scan;
  // Open files of the host's, by identity, and their devices.
  std::unordered_set<FileId, FileIdHash> open_files;
  std::unordered_set<dev_t> open_devices;
  bool pending = false;  // a path waits for its folder to come
};

}  // namespace host_index

namespace {

using host_index::FolderRules;
using host_index::HostPath;
using host_index::HostPathRef;
using host_index::Index;
using host_index::Pattern;
using host_index::Patterns;
using host_index::ScanRoot;

FileId IdOf(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

FileId IdOf(const struct statx& sx) {
  return {makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino)};
}

constexpr std::string_view kCompanions[] = {"-wal", "-journal", "-shm"};
// How deep below a registered folder other names of a file are looked for.
constexpr int kScanDepth = 16;
// The mount of a device reached through more than one.
constexpr std::uint64_t kSeveralMounts = ~std::uint64_t{0};
// Symbolic links followed on one path at most, as the system does.
constexpr int kMaxLinks = 40;

struct HostPathRegistry {
  Mutex mu;  // serialises registrations and index builds; readers take the index
  std::vector<HostPathRef> paths PEX_GUARDED_BY(mu);
  std::unordered_set<std::string> keys PEX_GUARDED_BY(mu);
  std::atomic<std::uint64_t> generation{0};
  AtomicSnapshot<const Index> index{std::make_shared<const Index>()};
  PathAppearance appearance;  // of the names the paths wait for
  // The files of the folders where other names of a host file may sit, watched as the index
  // of `files_generation` says.
  FolderFiles files;
  Mutex files_mu;
  std::atomic<std::uint64_t> files_generation{0};
  // Files held open by the host (HostFileHold), with their count of holds.
  std::unordered_map<FileId, int, FileIdHash> held PEX_GUARDED_BY(mu);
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

std::string FolderOf(const std::string& abs) {
  const std::size_t slash = abs.rfind('/');
  return slash == 0 ? "/" : abs.substr(0, slash);
}

std::string Join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.size() > 1) out += '/';
  out += name;
  return out;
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

// An absolute, clean path with its links followed as far as it exists, a link to a missing
// path too, and the rest as written: where a file not made yet will be.
struct Resolution {
  std::string path;
  std::string existing;  // its longest existing head
  std::string missing;   // the first name below it that is missing; empty when none is
};

Resolution Resolve(const std::string& abs) {
  std::vector<std::string> todo;  // the elements still to walk, the next last
  const auto push = [&](std::string_view path) {
    const std::vector<std::string_view> elements = Elements(path);
    for (auto e = elements.rbegin(); e != elements.rend(); ++e)
      todo.emplace_back(*e);
  };
  push(abs);
  std::string at = "/";
  int links = 0;
  const auto rest = [&](std::string path) {
    for (auto e = todo.rbegin(); e != todo.rend(); ++e)
      path = Join(path, *e);
    return CleanPath(path);
  };
  while (!todo.empty()) {
    const std::string e = std::move(todo.back());
    todo.pop_back();
    if (e == ".") continue;
    if (e == "..") {
      at = FolderOf(at);
      continue;
    }
    std::string next = Join(at, e);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return {rest(next), at, e};
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      // A loop of links or one that cannot be read leads nowhere that may come later.
      if (++links > kMaxLinks || n <= 0 || static_cast<std::size_t>(n) >= sizeof target)
        return {rest(next), next, ""};
      const std::string_view to(target, static_cast<std::size_t>(n));
      if (to.front() == '/') at = "/";
      push(to);
      continue;
    }
    at = std::move(next);
  }
  return {at, at, ""};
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
  if (kind == HostPathKind::kOpenFile) {
    struct stat st {};
    if (::stat(p->path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) p->open_file = IdOf(st);
    return p;
  }
  Resolution res;
  if (!p->any.empty()) {
    SplitPattern split = Split(p->path, p->any);
    res = Resolve(split.head);
    p->folder = res.path;
    p->rest = std::move(split.rest);
    p->resolved = p->folder;
    for (const std::string& e : p->rest)
      p->resolved = Join(p->resolved, e);
  } else {
    res = Resolve(p->path);
    p->resolved = res.path;
    p->folder = kind == HostPathKind::kFolder ? p->resolved : FolderOf(p->resolved);
  }
  struct statx sx {};
  if (::statx(AT_FDCWD, p->folder.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &sx) == 0 &&
      S_ISDIR(sx.stx_mode)) {
    p->known = true;
    p->folder_id = IdOf(sx);
    p->has_mount = (sx.stx_mask & STATX_MNT_ID) != 0;
    p->mount = sx.stx_mnt_id;
  } else if (!res.missing.empty()) {
    p->awaited_in = std::move(res.existing);
    p->awaited = std::move(res.missing);
  }
  return p;
}

std::shared_ptr<const Index> BuildIndex(const std::vector<HostPathRef>& paths,
                                        const std::unordered_map<FileId, int, FileIdHash>& held,
                                        std::uint64_t generation) {
  auto index = std::make_shared<Index>();
  index->generation = generation;
  index->paths = paths;
  for (const auto& [id, holds] : held) {
    index->open_files.insert(id);
    index->open_devices.insert(id.dev);
  }
  std::map<std::string, ScanRoot> scan;
  std::unordered_set<const FolderRules*> identified;
  for (const HostPathRef& ref : paths) {
    const HostPath& p = *ref;
    if (p.kind == HostPathKind::kOpenFile) {
      if (p.open_file) {
        index->open_files.insert(*p.open_file);
        index->open_devices.insert(p.open_file->dev);
      }
      continue;
    }
    if (!p.awaited.empty()) index->pending = true;
    FolderRules* rules = nullptr;
    if (!p.any.empty()) {
      Pattern pattern{{}, ToLower(p.any), p.kind == HostPathKind::kDatabase};
      for (const std::string& e : p.rest)
        pattern.rest.push_back(ToLower(e));
      // One that starts with a text of its own names the host's files in any folder.
      if (pattern.rest.size() == 1 && pattern.rest[0].find(pattern.any) > 0)
        index->named.Add(pattern);
      rules = &index->by_path[p.folder];
      rules->patterns.Add(std::move(pattern));
    } else if (p.kind == HostPathKind::kFolder) {
      rules = &index->by_path[p.folder];
      if (rules->host_folder.empty()) rules->host_folder = p.path;
    } else {
      auto& names = p.kind == HostPathKind::kDatabase ? index->databases : index->files;
      for (const std::string& name : {PathBase(p.path), PathBase(p.resolved)}) {
        names.insert(OriginalName(name));
        if (SavedAsTextAddsTxt(name)) index->files.insert(OriginalName(name + ".txt"));
      }
    }
    if (rules != nullptr && p.known && identified.insert(rules).second) {
      index->by_id.emplace(p.folder_id, rules);
      const std::uint64_t mount = p.has_mount ? p.mount : kSeveralMounts;
      auto [m, first] = index->mounts.try_emplace(p.folder_id.dev, mount);
      if (!first && m->second != mount) m->second = kSeveralMounts;
    }
    // The pattern's files lie as deep below its folder as its elements reach.
    const int depth = !p.any.empty()                    ? static_cast<int>(p.rest.size()) - 1
                      : p.kind == HostPathKind::kFolder ? kScanDepth
                                                        : 0;
    const bool follow = p.kind == HostPathKind::kFolder && p.any.empty();
    auto [s, fresh] = scan.try_emplace(p.folder, ScanRoot{p.folder, depth, p.known, follow});
    if (!fresh) {
      s->second.depth = std::max(s->second.depth, depth);
      s->second.known = s->second.known || p.known;
      s->second.follow = s->second.follow || follow;
    }
  }
  for (auto& [folder, root] : scan)
    index->scan.push_back(std::move(root));
  return index;
}

// The key a registration is known by: a path registered again changes nothing.
std::string KeyOf(std::string_view path, HostPathKind kind, std::string_view any) {
  std::string key(path);
  key += '\0';
  key += static_cast<char>('0' + static_cast<int>(kind));
  key += any;
  return key;
}

// When a name a path waits for may have come, or a folder of registered paths went, the
// generation moves, so that the next check resolves the paths again.
void NoteAppearances(const Index& index) {
  HostPathRegistry& r = TheHostPaths();
  if ((index.pending && r.appearance.Appeared()) || r.files.Went()) r.generation.fetch_add(1);
}

// The index of the paths registered now, built again after a registration, or after a name a
// path waited for came, by the first to ask.
std::shared_ptr<const Index> IndexNow() {
  HostPathRegistry& r = TheHostPaths();
  auto index = r.index.Load();
  NoteAppearances(*index);
  if (index->generation == r.generation.load()) return index;
  MutexLock lock(r.mu);
  index = r.index.Load();
  const std::uint64_t generation = r.generation.load();
  if (index->generation == generation) return index;
  // A path whose folder was missing may have it now, and one whose folder went waits for it,
  // its links followed where they lead now.
  // A registered folder renamed or moved is followed: it is the host's where it went.
  std::unordered_map<std::string, std::string> gone;
  for (FolderFiles::WentFolder& went : r.files.TakeGone())
    gone[std::move(went.path)] = std::move(went.now);
  std::vector<std::pair<std::string, std::string>> wanted;
  std::vector<HostPathRef> moved;
  for (HostPathRef& p : r.paths) {
    const auto went = p->known ? gone.find(p->folder) : gone.end();
    if (p->awaited.empty() && went == gone.end()) continue;
    if (went != gone.end() && p->kind == HostPathKind::kFolder && p->any.empty() &&
        !went->second.empty() && r.keys.insert(KeyOf(went->second, p->kind, {})).second) {
      moved.push_back(MakeHostPath(went->second, p->kind, {}));
    }
    p = MakeHostPath(p->path, p->kind, p->any);
    if (!p->awaited.empty()) wanted.emplace_back(p->awaited_in, p->awaited);
  }
  r.paths.insert(r.paths.end(), moved.begin(), moved.end());
  r.appearance.LookFor(wanted);
  index = BuildIndex(r.paths, r.held, generation);
  r.index.Store(index);
  return index;
}

// The index now, with the folders where other names of a host file may sit watched as it says:
// a folder of the host's renamed or moved is seen at once.
std::shared_ptr<const Index> CurrentIndex() {
  auto index = IndexNow();
  HostPathRegistry& r = TheHostPaths();
  if (r.files_generation.load() >= index->generation) return index;
  MutexLock lock(r.files_mu);
  if (r.files_generation.load() < index->generation) {
    for (const ScanRoot& root : index->scan)
      (void)r.files.Watch(root.folder, root.depth, root.known, root.follow);  // missing: awaited
    r.files_generation = index->generation;
  }
  return index;
}

// A path's last name with the forms it takes as a copy's additions are taken off, found when
// first asked for.
class LastName {
 public:
  explicit LastName(std::string_view name) : name_(name) {}
  std::string_view Name() const { return name_; }
  const CopyNameForms& Forms() const {
    if (!forms_) forms_ = ReduceCopyName(name_);
    return *forms_;
  }

 private:
  std::string_view name_;
  mutable std::optional<CopyNameForms> forms_;
};

// Whether one of the patterns names the path `below` their folder, whose last name is one of
// `forms` (a database's, with a companion's ending too).
bool PatternsName(const Patterns& patterns, std::span<const std::string_view> below,
                  const CopyNameForms& forms) {
  if (patterns.by_name.Empty()) return false;
  if (forms.cut) return true;
  const auto names = [&](std::string_view name, bool companion) {
    return patterns.by_name.AnyMatch(name, [&](std::size_t id) {
      const Pattern& p = patterns.list[id];
      if ((companion && !p.database) || p.rest.size() != below.size()) return false;
      for (std::size_t i = 0; i + 1 < below.size(); ++i) {
        if (!MatchName(ToLower(below[i]), p.rest[i], p.any)) return false;
      }
      return true;
    });
  };
  for (const std::string& form : forms.forms) {
    if (names(form, false)) return true;
    for (std::string_view companion : kCompanions) {
      if (form.size() > companion.size() && form.ends_with(companion) &&
          names(std::string_view(form).substr(0, form.size() - companion.size()), true)) {
        return true;
      }
    }
  }
  return false;
}

// Whether a file's name is one the host's files go by, in any folder: a registered file's or
// database's (with its companions), or a name a pattern of one element names, or a copy's of
// one of these; a name too deep in copies to tell is too.
bool NamedAsHosts(const Index& index, const LastName& last) {
  const CopyNameForms& forms = last.Forms();
  if (forms.cut) return true;
  const std::string& original = forms.Original();
  if (index.files.contains(original) || index.databases.contains(original)) return true;
  for (std::string_view companion : kCompanions) {
    if (original.size() > companion.size() && original.ends_with(companion) &&
        index.databases.contains(OriginalName(
            std::string_view(original).substr(0, original.size() - companion.size())))) {
      return true;
    }
  }
  const std::string_view name = last.Name();
  return PatternsName(index.named, std::span<const std::string_view>(&name, 1), forms);
}

// Whether the folder's rules name the path `below` it (empty: the folder itself), whose last
// name is `last`.
bool RulesHold(const FolderRules& rules, std::span<const std::string_view> below,
               const LastName& last) {
  if (!rules.host_folder.empty()) return true;
  if (below.empty() || rules.patterns.by_name.Empty()) return false;
  return PatternsName(rules.patterns, below, last.Forms());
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

// Whether the path is the host's by its names: a host file's name as its last (unless it is a
// folder), or a registered folder or pattern on the way.
bool NamedByPath(const Index& index, std::span<const std::string_view> names, const LastName& last,
                 bool folder) {
  if (!folder && !names.empty() && NamedAsHosts(index, last)) return true;
  return ForEachRulesByPath(index, names, [&](const FolderRules& rules, std::size_t k) {
    return RulesHold(rules, names.subspan(k), last);
  });
}

// Whether another name of a regular file, where the host keeps files, is the host's by its
// names: the files of those folders are kept by identity as entries come and go. What cannot be
// told is the host's.
bool OtherNameIsHosts(const Index& index, FileId self) {
  std::vector<std::string> paths;
  const bool complete = TheHostPaths().files.NamesOf(self, paths);
  for (const std::string& path : paths) {
    const std::vector<std::string_view> names = Elements(path);
    if (!names.empty() && NamedByPath(index, names, LastName(names.back()), false)) return true;
  }
  return !complete;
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
    if (p.kind == HostPathKind::kOpenFile) continue;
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
  return Resolve(Absolute(folder.empty() ? std::string_view(".") : folder)).path;
}

bool PathWithin(std::string_view inner, std::string_view outer) {
  if (outer == "/") return true;
  return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

void RegisterHostPath(std::string_view path, HostPathKind kind, std::string_view any) {
  if (path.empty()) return;
  std::string abs = Absolute(path);
  std::string wildcard(any);
  if (kind == HostPathKind::kOpenFile || abs.find(wildcard) == std::string::npos) wildcard.clear();
  HostPathRef entry;
  std::string key;
  if (kind == HostPathKind::kOpenFile) {
    // Known by what it is: a descriptor's path names another file once it is closed.
    entry = MakeHostPath(std::move(abs), kind, {});
    if (!entry->open_file) return;
    key = std::to_string(entry->open_file->dev) + ":" + std::to_string(entry->open_file->ino);
  } else {
    key = abs;
  }
  key = KeyOf(key, kind, wildcard);
  HostPathRegistry& r = TheHostPaths();
  {
    MutexLock lock(r.mu);
    if (r.keys.contains(key)) return;
  }
  // Links are followed outside the lock; a registration of the same path meanwhile wins.
  if (!entry) entry = MakeHostPath(std::move(abs), kind, std::move(wildcard));
  MutexLock lock(r.mu);
  if (!r.keys.insert(std::move(key)).second) return;
  r.paths.push_back(std::move(entry));
  r.generation.fetch_add(1);
}

std::uint64_t HostPathsGeneration() {
  HostPathRegistry& r = TheHostPaths();
  NoteAppearances(*r.index.Load());
  return r.generation.load();
}

HostFileHold::HostFileHold(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  held_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  HostPathRegistry& r = TheHostPaths();
  MutexLock lock(r.mu);
  if (++r.held[{dev_, ino_}] == 1) r.generation.fetch_add(1);
}

HostFileHold::HostFileHold(HostFileHold&& other) noexcept
    : held_(std::exchange(other.held_, false)), dev_(other.dev_), ino_(other.ino_) {}

HostFileHold& HostFileHold::operator=(HostFileHold&& other) noexcept {
  if (this != &other) {
    Release();
    held_ = std::exchange(other.held_, false);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

void HostFileHold::Release() {
  if (!std::exchange(held_, false)) return;
  HostPathRegistry& r = TheHostPaths();
  MutexLock lock(r.mu);
  const auto it = r.held.find({dev_, ino_});
  if (it == r.held.end() || --it->second > 0) return;
  r.held.erase(it);
  r.generation.fetch_add(1);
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
  const auto index = CurrentIndex();
  if (index->open_files.contains(IdOf(sx))) return true;
  const std::string real = DescriptorPath(fd);
  if (real.empty()) return true;
  const std::vector<std::string_view> names = Elements(real);
  const LastName last(names.empty() ? std::string_view() : names.back());
  const std::span<const std::string_view> all(names);
  if (NamedByPath(*index, all, last, S_ISDIR(sx.stx_mode))) return true;
  if (OtherMount(*index, sx) &&
      ForEachRulesById(*index, all, IdOf(sx), [&](const FolderRules* rules, std::size_t k) {
        return rules == nullptr || RulesHold(*rules, all.subspan(k), last);
      })) {
    return true;
  }
  // A file with one name is where it was reached; another name may be a host file's.
  if (!S_ISREG(sx.stx_mode) || sx.stx_nlink < 2) return false;
  return OtherNameIsHosts(*index, IdOf(sx));
}

bool IsHostFileName(std::string_view name) {
  return NamedAsHosts(*CurrentIndex(), LastName(name));
}

// The folder's path and the rules of the folders on it, each with the count of names above it;
// `all` when the folder itself is the host's (or cannot be told). With open files of the
// host's on its device, a descriptor of the folder to tell its entries by identity.
struct HostNamesIn::State {
  std::shared_ptr<const host_index::Index> index;
  std::string real;
  std::vector<std::string_view> names;
  std::vector<std::pair<const host_index::FolderRules*, std::size_t>> rules;
  bool all = false;
  int dirfd = -1;
  ~State() {
    if (dirfd >= 0) ::close(dirfd);
  }
};

HostNamesIn::HostNamesIn(int dirfd) : state_(std::make_unique<State>()) {
  State& s = *state_;
  struct statx sx {};
  s.real = DescriptorPath(dirfd);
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
  if (OtherMount(*s.index, sx) && ForEachRulesById(*s.index, all, IdOf(sx), keep)) return;
  if (s.index->open_devices.contains(IdOf(sx).dev)) {
    s.dirfd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (s.dirfd < 0) s.all = true;
  }
}

HostNamesIn::~HostNamesIn() = default;
HostNamesIn::HostNamesIn(HostNamesIn&&) noexcept = default;
HostNamesIn& HostNamesIn::operator=(HostNamesIn&&) noexcept = default;

bool HostNamesIn::Holds(std::string_view name, bool is_dir) const {
  const State& s = *state_;
  if (s.all) return true;
  const Index& index = *s.index;
  // The entry may be a registered folder itself.
  const std::string entry = Join(s.real, name);
  if (const auto it = index.by_path.find(entry);
      it != index.by_path.end() && !it->second.host_folder.empty()) {
    return true;
  }
  if (s.dirfd >= 0) {
    const std::string leaf(name);
    struct stat st {};
    if (::fstatat(s.dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        index.open_files.contains(IdOf(st))) {
      return true;
    }
  }
  const LastName last(name);
  if (!is_dir && NamedAsHosts(index, last)) return true;
  if (s.rules.empty()) return false;
  std::vector<std::string_view> path = s.names;
  path.push_back(name);
  for (const auto& [rules, k] : s.rules) {
    if (RulesHold(*rules, std::span<const std::string_view>(path).subspan(k), last)) return true;
  }
  return false;
}

}  // namespace ostrel
