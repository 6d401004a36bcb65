// The paths that the host and its plug-ins read or write on their own behalf, registered where
// they are opened, and the checks that keep plug-ins serving or storing files away from them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

enum class HostPathKind : std::uint8_t {
  kFile,      // one file
  kDatabase,  // a database file with its companions "-wal", "-journal" and "-shm"
  kFolder,    // a folder with everything below it
  kOpenFile,  // the regular file the path names now, by its identity ("/proc/self/fd/1")
};

// Registers a path, made absolute against the working folder now; it need not exist yet (its
// links are followed again when what is missing of it comes). An empty path registers
// nothing, a path registered before changes nothing. Registered paths stay for the life of the
// process. A registered folder renamed or moved (on its file system) while the host runs is
// the host's at its new path too, as a folder registered there. With `any`, the path names files
// (kFile or kDatabase) by pattern: each occurrence of `any` in it stands for any text within one
// name ("data/$x$.db" with "$x$" names "data/.db" and "data/a.db", not "data/a/b.db"). kOpenFile
// registers the file by what it is, whatever its names, and nothing when it is no regular file.
void RegisterHostPath(std::string_view path, HostPathKind kind = HostPathKind::kFile,
                      std::string_view any = {});

// Makes an open regular file the host's by what it is (device and inode), whatever its names,
// while the hold lives: a log file the host writes stays the host's wherever it or its folder
// is renamed, moved or linked. Nothing is held for a descriptor of no regular file.
class HostFileHold {
 public:
  HostFileHold() = default;
  explicit HostFileHold(int fd);
  ~HostFileHold() { Release(); }
  HostFileHold(HostFileHold&& other) noexcept;
  HostFileHold& operator=(HostFileHold&& other) noexcept;
  void Release();

 private:
  bool held_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Grows with every path added, and when a name a registered path waited for comes, so a
// verdict taken at one value holds until it changes.
std::uint64_t HostPathsGeneration();

// How a folder meets a registered path.
struct HostPathConflict {
  enum class Relation : std::uint8_t { kHoldsFile, kHoldsFolder, kIsFolder, kInFolder };
  Relation relation = Relation::kHoldsFile;
  std::string folder;     // the folder looked at, absolute
  std::string host_path;  // the registered path, absolute
  // "<folder> holds the host's file <path>" and the like.
  std::string Text() const;
};

// The first registered path that `folder` (the working folder when empty) is, holds, or lies
// in (a pattern: may hold a file it names); compared after following the links of both.
// Nothing when the folder is free.
std::optional<HostPathConflict> FindHostPathConflict(std::string_view folder);

// The first registered folder that `folder` (the working folder when empty) is or lies in,
// compared as above: a folder whose every name is the host's. Nothing otherwise.
std::optional<HostPathConflict> FindHostFolderConflict(std::string_view folder);

// A folder as the checks compare it: absolute (the working folder when empty), its longest
// existing head with links followed and the rest as written, so a folder not made yet is
// placed where it will be.
std::string ResolveFolder(std::string_view folder);

// Whether `inner` is `outer` or lies below it; both absolute and clean.
bool PathWithin(std::string_view inner, std::string_view outer);

// Whether an open file or folder (any descriptor, O_PATH included) is one of the host's: a
// registered open file (whatever its name), or by the name it was reached at (links
// followed): anything at or below a registered folder, a name a registered pattern names in
// its folder, and in any folder a file (not a folder) whose name is a registered file's or
// database's (with its companions), or a name a pattern of one element starting with a text
// of its own names ("pexhost-%.log"), once a copy's additions are taken off (ReduceCopyName,
// case ignored; "appvars.json.1", "Copy of appvars.json", "backup/appvars.json"), or with
// ".txt" added to a name whose type a browser does not know ("webctrl.password.txt").
// Reached through another mount of the same files (a bind mount), each folder on the way is
// also known by device and inode. A regular file with more than one name is also looked up by
// device and inode among the files of the registered folders and of the folders that hold a
// registered file (FolderFiles, kept as their entries come and go): another name there that
// is the host's makes it the host's. What cannot be told counts as the host's. Costs a hash
// lookup per folder on the file's path and a bounded few for its name, whatever the number of
// registered paths and patterns and the number of files in the host's folders.
bool IsHostFile(int fd);

// Whether a file of this name (one element, in any folder) is the host's by its name alone: a
// registered file's or database's name, one a pattern of any folder names, or a copy's of one,
// as IsHostFile and HostNamesIn tell it. What an upload is refused before anything is written.
bool IsHostFileName(std::string_view name);

// The entries of one open folder that are the host's by their names, as IsHostFile tells
// them: what a listing of the folder leaves out. Looked up once per folder, then per name.
class HostNamesIn {
 public:
  explicit HostNamesIn(int dirfd);
  ~HostNamesIn();
  HostNamesIn(HostNamesIn&&) noexcept;
  HostNamesIn& operator=(HostNamesIn&&) noexcept;

  // `is_dir`: the entry is a folder, which another folder's file names do not make the host's.
  bool Holds(std::string_view name, bool is_dir = false) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ostrel
