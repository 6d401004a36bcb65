// Upload names and the link-free walk below the upload root.
#include "plg/plgnet/upload_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "ostrel/io.h"
#include "ostrel/secret_files.h"

namespace plg::plgnet {

std::string CleanUploadName(std::string_view name) {
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string JoinRoot(const std::string& root, std::string_view clean) {
  if (root.empty()) return std::string(clean);
  if (root.back() == '/') return root + std::string(clean);
  return root + "/" + std::string(clean);
}

StoreDir::~StoreDir() {
  if (fd_ >= 0) ::close(fd_);
}

ostrel::Result<StoreDir> StoreDir::Open(const std::string& root, std::string_view clean,
                                        std::string& leaf) {
  if (clean.empty() || clean.find('\0') != std::string_view::npos) {
    return {{}, ostrel::NewError("invalid file name")};
  }
  const std::string top = root.empty() ? std::string(".") : root;
  StoreDir dir;
  dir.fd_ = ::open(top.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (dir.fd_ < 0) return {{}, ostrel::PathError("open", top, errno)};
  std::string walked = top;
  for (;;) {
    const std::size_t slash = clean.find('/');
    if (slash == std::string_view::npos) break;
    const std::string part(clean.substr(0, slash));
    clean.remove_prefix(slash + 1);
    walked += "/" + part;
    if (::mkdirat(dir.fd_, part.c_str(), 0755) != 0 && errno != EEXIST) {
      return {{}, ostrel::PathError("mkdir", walked, errno)};
    }
    const int next =
        ::openat(dir.fd_, part.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return {{}, ostrel::PathError("open", walked, errno)};
    ::close(dir.fd_);
    dir.fd_ = next;
  }
  leaf = std::string(clean);
  // The host's secret files are never replaced, moved aside or removed by an upload.
  if (ostrel::IsSecretEntry(dir.fd_, leaf)) return {{}, ostrel::PathError("open", leaf, EACCES)};
  return {std::move(dir), nullptr};
}

bool StoreDir::Exists(const std::string& leaf) const {
  struct stat st {};
  return ::fstatat(fd_, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

ostrel::Error StoreDir::Rename(const std::string& from, const std::string& to) const {
  if (ostrel::IsSecretEntry(fd_, to)) return ostrel::LinkError("rename", from, to, EACCES);
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
    return ostrel::LinkError("rename", from, to, errno);
  }
  return nullptr;
}

void StoreDir::Remove(const std::string& leaf) const {
  (void)::unlinkat(fd_, leaf.c_str(), 0);  // a name not there is as good as removed
}

ostrel::Result<int> StoreDir::Create(const std::string& leaf) const {
  if (ostrel::IsSecretEntry(fd_, leaf)) return {-1, ostrel::PathError("open", leaf, EACCES)};
  const int fd =
      ::openat(fd_, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return {-1, ostrel::PathError("open", leaf, errno)};
  return {fd, nullptr};
}

}  // namespace plg::plgnet
