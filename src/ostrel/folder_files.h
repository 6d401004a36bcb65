// The regular files of chosen folders (and of their folders below, to a depth) by device and
// inode, kept as entries come and go, so the names a file has there are one lookup away.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrel/mutex.h"

namespace ostrel {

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

// Folders watched with inotify: one descriptor, read without blocking by whoever asks, each
// event a look at the one entry it names. A question costs one read that finds nothing while
// no entry came or went, and a hash lookup, whatever the count of folders and files.
class FolderFiles {
 public:
  // Bounds on what is kept: past them, files not found are unknown (NamesOf answers false).
  static constexpr std::size_t kMaxFolders = 8192;
  static constexpr std::size_t kMaxFiles = 262144;

  FolderFiles();
  ~FolderFiles();
  FolderFiles(const FolderFiles&) = delete;
  FolderFiles& operator=(const FolderFiles&) = delete;

  // Watches the folder (absolute, clean, links followed) and its folders `depth` levels below
  // from now on, beside the others. False when it is missing; given as one that `existed`, it
  // is then also one TakeGone gives. A watched folder that goes (removed, moved, unmounted)
  // and is not back when that is seen is given by TakeGone too.
  bool Watch(const std::string& folder, int depth, bool existed = false);

  // Adds to `paths` the paths of the file's names in the watched folders, as they are now.
  // False when a watched folder could not be watched or read, or the bounds were reached: a
  // name there may be missing.
  bool NamesOf(FileId id, std::vector<std::string>& paths);

  // Whether a folder went since the last call; TakeGone says which.
  bool Went();
  // The folders given to Watch that went and are not back, each once; Watch takes them again.
  std::vector<std::string> TakeGone();

 private:
  struct Folder {
    int wd = -1;
    int depth = 0;
    FileId id;
    std::unordered_map<std::string, FileId> files;  // its regular files by name
  };
  using FolderMap = std::map<std::string, Folder, std::less<>>;

  // False when the folder is missing. `again` reads a watched folder again.
  bool Add(const std::string& path, int depth, bool again = false) PEX_REQUIRES(mu_);
  // Looks at one entry of the folder, by the folder's descriptor when given.
  void Refresh(FolderMap::iterator folder, const std::string& name, int dirfd) PEX_REQUIRES(mu_);
  // Lets go of the folder and the folders below it, noting the roots among them.
  void RemoveTree(const std::string& path) PEX_REQUIRES(mu_);
  FolderMap::iterator Drop(FolderMap::iterator folder) PEX_REQUIRES(mu_);
  void EraseName(FileId id, const std::string* folder, const std::string* name) PEX_REQUIRES(mu_);
  void Drain() PEX_REQUIRES(mu_);
  void Rebuild() PEX_REQUIRES(mu_);
  void RetryFailed() PEX_REQUIRES(mu_);
  // Watches again the roots whose folders were let go of.
  void Settle() PEX_REQUIRES(mu_);
  void Gone(const std::string& root) PEX_REQUIRES(mu_);
  void Fail(const std::string& path, int depth, std::string_view op, int err) PEX_REQUIRES(mu_);
  void Over(const std::string& path) PEX_REQUIRES(mu_);

  Mutex mu_;
  int fd_ PEX_GUARDED_BY(mu_) = -1;  // inotify, non-blocking; -1 when none could be had
  FolderMap folders_ PEX_GUARDED_BY(mu_);
  // The folders a watch reports on (one, unless a folder is reached at two paths).
  std::unordered_map<int, std::vector<const std::string*>> by_wd_ PEX_GUARDED_BY(mu_);
  struct Name {
    const std::string* folder;
    const std::string* name;
  };
  std::unordered_multimap<FileId, Name, FileIdHash> names_ PEX_GUARDED_BY(mu_);
  std::size_t files_ PEX_GUARDED_BY(mu_) = 0;
  std::map<std::string, int> roots_ PEX_GUARDED_BY(mu_);   // as given to Watch, with depth
  std::map<std::string, int> failed_ PEX_GUARDED_BY(mu_);  // not watched or not read: again
  bool over_ PEX_GUARDED_BY(mu_) = false;                  // a bound was reached
  bool logged_ PEX_GUARDED_BY(mu_) = false;                // the last failure was logged
  std::vector<std::string> lost_ PEX_GUARDED_BY(mu_);      // roots let go of, to watch again
  std::vector<std::string> gone_ PEX_GUARDED_BY(mu_);
  std::atomic<bool> went_{false};
};

}  // namespace ostrel
