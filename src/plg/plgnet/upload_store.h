// Where uploads are stored: names cleaned to stay below the root, and folders and files
// opened one element at a time without following symbolic links.
#pragma once

#include <string>
#include <string_view>

#include "ostrel/error.h"

namespace plg::plgnet {

// A "/"-separated name made relative: empty and "." elements dropped, each ".." removing the
// element before it (or nothing), the rest joined with "/". "../../etc/x" gives "etc/x".
std::string CleanUploadName(std::string_view name);

// The root as a folder with the cleaned name below it; an empty root is the working folder.
std::string JoinRoot(const std::string& root, std::string_view clean);

// A folder below the root, opened with every element checked not to be a symbolic link.
class StoreDir {
 public:
  StoreDir() = default;
  StoreDir(StoreDir&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StoreDir& operator=(StoreDir&&) = delete;
  StoreDir(const StoreDir&) = delete;
  ~StoreDir();

  // The folder of the cleaned name, its missing folders made (0755); `leaf` receives the
  // last element. Fails for an empty name, for links on the way and for a name that is one
  // of the host's secret files (which Create and Rename refuse as well).
  static ostrel::Result<StoreDir> Open(const std::string& root, std::string_view clean,
                                       std::string& leaf);

  // Whether an entry (a link included) of that name exists.
  bool Exists(const std::string& leaf) const;
  ostrel::Error Rename(const std::string& from, const std::string& to) const;
  void Remove(const std::string& leaf) const;
  // Creates or truncates a file (0666 before the mask); a link there is refused.
  ostrel::Result<int> Create(const std::string& leaf) const;

 private:
  int fd_ = -1;
};

}  // namespace plg::plgnet
