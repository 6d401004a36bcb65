// Where uploads are stored: names cleaned to stay below the root, folders opened one element
// at a time without following symbolic links, and files replaced whole through a temporary
// file in their folder (or the part's own temporary file, when it can be named there).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ostrel/error.h"

namespace plg::plgnet {

// A "/"-separated name made relative: empty and "." elements dropped, each ".." removing the
// element before it (or nothing), the rest joined with "/". "../../etc/x" gives "etc/x".
std::string CleanUploadName(std::string_view name);

// The root as a folder with the cleaned name below it; an empty root is the working folder.
std::string JoinRoot(const std::string& root, std::string_view clean);

// The error of a name the file servers refuse, which an upload never stores: a host file's name
// or a copy's of one, or an existing entry that is another name of a host file or a link to one.
const ostrel::Error& ErrHostsName();

// Whether the file servers refuse the cleaned name by its last element in any folder
// (ostrel::IsHostFileName): told before a body is read or a folder made.
bool IsHostsName(std::string_view clean);

// A folder below the root, opened with every element checked not to be a symbolic link.
class StoreDir {
 public:
  StoreDir() = default;
  StoreDir(StoreDir&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StoreDir& operator=(StoreDir&&) = delete;
  StoreDir(const StoreDir&) = delete;
  ~StoreDir();

  // The folder of the cleaned name, its missing folders and the root made (0755); `leaf` receives
  // the last element. Fails for an empty name, for links on the way and, with ErrHostsName, for
  // a name the file servers refuse: by its name, before anything is made, or an entry of that
  // name that is another name of one of the host's files or a link to one.
  static ostrel::Result<StoreDir> Open(const std::string& root, std::string_view clean,
                                       std::string& leaf);
  // ErrHostsName when Open would refuse the name so; null otherwise. Makes nothing.
  static ostrel::Error Judge(const std::string& root, std::string_view clean);

  // Whether an entry (a link included) of that name exists.
  bool Exists(const std::string& leaf) const;
  ostrel::Error Rename(const std::string& from, const std::string& to) const;
  void Remove(const std::string& leaf) const;

  // Fills a new file of the folder (0666 before the mask) and puts it in place of `leaf`, so
  // an existing file, or a symbolic link, is replaced itself, never written through. The
  // temporary file has no name while it is written where the file system allows,
  // else a random one; it is gone afterwards whatever happened. The bytes `fill` wrote.
  using FillFunc = std::function<ostrel::Result<std::int64_t>(int fd)>;
  ostrel::Result<std::int64_t> Replace(const std::string& leaf, const FillFunc& fill) const;
  // Puts a whole unnamed file (O_TMPFILE without O_EXCL, never named yet) in place of `leaf`
  // as Replace would, without copying it. False, with nothing changed, when the file cannot
  // take a name here (another file system, a file that had a name); Replace copies it then.
  ostrel::Result<bool> Adopt(const std::string& leaf, int fd) const;

 private:
  // Opens the folders on the way to the name's last element, `make` making those missing.
  static ostrel::Result<StoreDir> Walk(const std::string& root, std::string_view clean,
                                       std::string& leaf, bool make);
  // Whether the entry is another name of one of the host's files, or a symbolic link to one.
  bool HoldsHostFile(const std::string& leaf) const;

  int fd_ = -1;
};

}  // namespace plg::plgnet
