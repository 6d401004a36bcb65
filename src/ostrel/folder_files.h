// The regular files of chosen folders (and of their folders below, to a depth) by device and
// inode, kept as entries come and go, so the names a file has there are one lookup away.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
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

// The path an open descriptor was reached by (/proc/self/fd), links resolved; empty when it
// cannot be read.
std::string DescriptorPath(int fd);

// Folders watched with inotify: one descriptor, read without blocking by whoever asks, each
// event a look at the one entry it names. A question costs one read that finds nothing while
// no entry came or went, and a hash lookup, whatever the count of folders and files. When the
// table must be read whole again (events were lost, or entries went while it was past its
// bounds), a background job reads a new one while questions are answered "cannot tell".
class FolderFiles {
 public:
  // Bounds on what is kept: past them, files not found are unknown (NamesOf answers false).
  static constexpr std::size_t kMaxFolders = 8192;
  static constexpr std::size_t kMaxFiles = 262144;

  FolderFiles();
  // Lives as long as the process: a job reading the table again may still be running.
  ~FolderFiles();
  FolderFiles(const FolderFiles&) = delete;
  FolderFiles& operator=(const FolderFiles&) = delete;

  // Watches the folder (absolute, clean, links followed) and its folders `depth` levels below
  // from now on, beside the others. False when it is missing; given as one that `existed`, it
  // is then also one TakeGone gives. A watched folder that goes (removed, moved, replaced,
  // unmounted) is given by TakeGone too, whether or not another is at its path when that is
  // seen; one that is not is no longer watched. One to `follow` is kept open (O_PATH) to tell
  // where it went when renamed or moved, and looked at by each Went for its removal (an open
  // folder removed reports nothing while open).
  bool Watch(const std::string& folder, int depth, bool existed = false, bool follow = false);

  // Adds to `paths` the paths of the file's names in the watched folders, as they are now.
  // False when a watched folder could not be watched or read, the bounds were reached, or the
  // table is being read again: a name there may be missing.
  bool NamesOf(FileId id, std::vector<std::string>& paths);

  // Whether a folder went since the last call (the events so far taken in); TakeGone says
  // which.
  bool Went();
  struct WentFolder {
    std::string path;
    std::string now;  // where a folder to follow is, renamed or moved; empty otherwise
  };
  // The folders given to Watch that went since the last call, each once.
  std::vector<WentFolder> TakeGone();

 private:
  class Table;
  struct Reading;

  // Takes in a table read again, then the events; false while the table cannot tell, a new
  // reading started when it must. `retry` looks again at folders that could not be read.
  bool Update(bool retry) PEX_REQUIRES(mu_);
  void TakeTablesGone() PEX_REQUIRES(mu_);
  // Lets go of the followed folders that were removed (and still open here).
  void CheckFollowed() PEX_REQUIRES(mu_);

  Mutex mu_;
  std::unique_ptr<Table> table_ PEX_GUARDED_BY(mu_);
  std::shared_ptr<Reading> reading_ PEX_GUARDED_BY(mu_);  // null when none runs
  std::vector<WentFolder> gone_ PEX_GUARDED_BY(mu_);
  std::map<std::string, int, std::less<>> followed_ PEX_GUARDED_BY(mu_);  // O_PATH, by root
  std::atomic<bool> went_{false};
};

}  // namespace ostrel
