// The paths that the host and its plug-ins read or write on their own behalf, registered where
// they are opened, and the checks that keep plug-ins serving or storing files away from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

enum class HostPathKind : std::uint8_t {
  kFile,      // one file
  kDatabase,  // a database file with its companions "-wal", "-journal" and "-shm"
  kFolder,    // a folder with everything below it
};

// Registers a path, made absolute against the working folder now; it need not exist yet. An
// empty path registers nothing, a path registered before changes nothing. Registered paths
// stay for the life of the process.
void RegisterHostPath(std::string_view path, HostPathKind kind = HostPathKind::kFile);

// Grows with every path added, so a verdict taken at one value holds until it changes.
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
// in; compared after following the links of both. Nothing when the folder is free.
std::optional<HostPathConflict> FindHostPathConflict(std::string_view folder);

// A folder as the checks compare it: absolute (the working folder when empty), its longest
// existing head with links followed and the rest as written, so a folder not made yet is
// placed where it will be.
std::string ResolveFolder(std::string_view folder);

// Whether `inner` is `outer` or lies below it; both absolute and clean.
bool PathWithin(std::string_view inner, std::string_view outer);

// Whether an open file (any descriptor, O_PATH included) is one of the host's: the device and
// inode of a registered file or folder (companions included). A regular file with more than
// one name is also looked for in the registered folders and in the folders that hold a
// registered file; past a bound on the entries looked at, it counts as the host's.
bool IsHostFile(int fd);

}  // namespace ostrel
