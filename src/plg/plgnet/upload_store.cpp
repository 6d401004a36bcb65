// Upload names, the link-free walk below the upload root, and files replaced through a
// temporary file of their folder.
#include "plg/plgnet/upload_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "goutils/utils/randstr.h"
#include "ostrel/files.h"
#include "ostrel/host_paths.h"
#include "ostrel/io.h"

namespace plg::plgnet {
namespace {

// Tries random names for a temporary file until one is free.
template <class Make>
int WithFreeName(std::string& name, Make make) {
  for (int tries = 0; tries < 8; ++tries) {
    name = ".upload-" + goutils::utils::RandHexString(16);
    const int r = make(name);
    if (r >= 0 || errno != EEXIST) return r;
  }
  errno = EEXIST;
  return -1;
}

// Gives the open file `fd` a free random name of the folder; -1 (errno set) when it cannot.
int LinkFreeName(int dirfd, int fd, std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return WithFreeName(name, [&](const std::string& n) {
    return ::linkat(AT_FDCWD, self.c_str(), dirfd, n.c_str(), AT_SYMLINK_FOLLOW);
  });
}

}  // namespace

const ostrel::Error& ErrHostsName() {
  static const ostrel::Error err = ostrel::NewError("the name of one of the host's files");
  return err;
}

bool IsHostsName(std::string_view clean) {
  return ostrel::IsHostFileName(ostrel::PathBase(clean));
}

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

ostrel::Result<StoreDir> StoreDir::Walk(const std::string& root, std::string_view clean,
                                        std::string& leaf, bool make) {
  const std::string top = root.empty() ? std::string(".") : root;
  // The root is made by the first file stored, not before.
  if (make) {
    if (ostrel::Error err = ostrel::MkdirAll(top, 0755)) return {{}, err};
  }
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
    if (make && ::mkdirat(dir.fd_, part.c_str(), 0755) != 0 && errno != EEXIST) {
      return {{}, ostrel::PathError("mkdir", walked, errno)};
    }
    const int next =
        ::openat(dir.fd_, part.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // A link to a folder fails as "not a folder"; it is refused as the link it is.
      int err = errno;
      struct stat st {};
      if (::fstatat(dir.fd_, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      return {{}, ostrel::PathError("open", walked, err)};
    }
    ::close(dir.fd_);
    dir.fd_ = next;
  }
  leaf = std::string(clean);
  return {std::move(dir), nullptr};
}

ostrel::Result<StoreDir> StoreDir::Open(const std::string& root, std::string_view clean,
                                        std::string& leaf) {
  if (clean.empty() || clean.find('\0') != std::string_view::npos) {
    return {{}, ostrel::NewError("invalid file name")};
  }
  if (IsHostsName(clean)) return {{}, ErrHostsName()};
  auto [dir, err] = Walk(root, clean, leaf, true);
  if (err) return {{}, err};
  if (dir.HoldsHostFile(leaf)) return {{}, ErrHostsName()};
  return {std::move(dir), nullptr};
}

ostrel::Error StoreDir::Judge(const std::string& root, std::string_view clean) {
  if (IsHostsName(clean)) return ErrHostsName();
  std::string leaf;
  auto [dir, err] = Walk(root, clean, leaf, false);
  // A folder on the way that is missing or refused holds no entry of the name.
  if (err || leaf.empty()) return nullptr;
  return dir.HoldsHostFile(leaf) ? ErrHostsName() : nullptr;
}

bool StoreDir::HoldsHostFile(const std::string& leaf) const {
  // A link to one of the host's files is never replaced, moved aside or removed by an upload.
  int fd = ::openat(fd_, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
    ::close(fd);
    fd = ::openat(fd_, leaf.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;  // a link that leads nowhere
  }
  const bool host = ostrel::IsHostFile(fd);
  ::close(fd);
  return host;
}

bool StoreDir::Exists(const std::string& leaf) const {
  struct stat st {};
  return ::fstatat(fd_, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

ostrel::Error StoreDir::Rename(const std::string& from, const std::string& to) const {
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
    return ostrel::LinkError("rename", from, to, errno);
  }
  return nullptr;
}

void StoreDir::Remove(const std::string& leaf) const {
  (void)::unlinkat(fd_, leaf.c_str(), 0);  // a name not there is as good as removed
}

ostrel::Result<std::int64_t> StoreDir::Replace(const std::string& leaf,
                                               const FillFunc& fill) const {
  std::string temp;
  int fd = ::openat(fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    fd = WithFreeName(temp, [&](const std::string& name) {
      return ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0666);
    });
    if (fd < 0) return {0, ostrel::PathError("open", leaf, errno)};
  }
  auto [n, err] = fill(fd);
  if (!err && temp.empty()) {
    // The unnamed file gets a name of its own only when it is whole.
    if (LinkFreeName(fd_, fd, temp) != 0) {
      err = ostrel::PathError("link", leaf, errno);
      temp.clear();
    }
  }
  if (::close(fd) != 0 && !err) err = ostrel::PathError("close", leaf, errno);
  if (!err && ::renameat(fd_, temp.c_str(), fd_, leaf.c_str()) != 0) {
    err = ostrel::LinkError("rename", temp, leaf, errno);
  }
  if (err && !temp.empty()) (void)::unlinkat(fd_, temp.c_str(), 0);  // nothing half-made stays
  return {n, err};
}

ostrel::Result<bool> StoreDir::Adopt(const std::string& leaf, int fd) const {
  std::string temp;
  if (LinkFreeName(fd_, fd, temp) != 0) return {false, nullptr};
  if (::renameat(fd_, temp.c_str(), fd_, leaf.c_str()) != 0) {
    const int e = errno;
    (void)::unlinkat(fd_, temp.c_str(), 0);
    return {false, ostrel::LinkError("rename", temp, leaf, e)};
  }
  return {true, nullptr};
}

}  // namespace plg::plgnet
