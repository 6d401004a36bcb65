// Opening files below a root with openat2(RESOLVE_BENEATH), or a real-path check where the
// kernel lacks it; file information and directory entries.
#include "goutils/httpfs/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "goutils/gohttp/url.h"
#include "goutils/utils/randstr.h"
#include "ostrel/files.h"
#include "ostrel/format.h"
#include "ostrel/io.h"

namespace goutils::httpfs {

namespace {

ostrel::Time ModTime(const struct stat& st) {
  return ostrel::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

FileInfo InfoOf(std::string name, const struct stat& st) {
  return FileInfo{std::move(name), S_ISDIR(st.st_mode), static_cast<std::int64_t>(st.st_size),
                  ModTime(st)};
}

// The folder where a file made below `folder` would be made: the folder, or the nearest one
// above it that exists. Empty when none can be told.
std::string NearestFolder(const std::string& folder) {
  std::filesystem::path at(folder.empty() ? std::string(".") : folder);
  for (;;) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? at.string() : std::string();
    if (errno != ENOENT) return {};
    std::filesystem::path up = at.parent_path();
    if (up.empty()) up = ".";
    if (up == at) return {};
    at = std::move(up);
  }
}

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Opening never waits (a FIFO without a writer would block a plain open) and claims no
// terminal; what is opened is checked with fstat before anything is read.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// Kernels before 5.6 have no openat2: open the path and, unless links may lead out, check
// where it really is.
int OpenCheckedByRealPath(const std::string& root, const std::string& rel, LinksOut links_out) {
  std::string real_root = RealPath(root);
  if (real_root.empty()) return -1;
  std::string full = root + "/" + rel;
  int fd = ::open(full.c_str(), kOpenFlags);
  if (fd < 0 || links_out == LinksOut::kFollowed) return fd;
  std::string real = RealPath("/proc/self/fd/" + std::to_string(fd));
  if (real != real_root && !real.starts_with(real_root + "/")) {
    ::close(fd);
    errno = EXDEV;
    return -1;
  }
  return fd;
}

}  // namespace

namespace {

// Sets both marks on the open file; which of them it keeps, and the attribute's errno.
MarksKept SetMarks(int fd, int& attr_errno) {
  MarksKept kept;
  kept.attr = ::fsetxattr(fd, kStrangersAttr, "1", 1, 0) == 0;
  attr_errno = kept.attr ? 0 : errno;
  struct stat st {};
  kept.sticky = ::fstat(fd, &st) == 0 && ::fchmod(fd, (st.st_mode & 07777) | S_ISVTX) == 0 &&
                ::fstat(fd, &st) == 0 && (st.st_mode & S_ISVTX) != 0;
  return kept;
}

}  // namespace

ostrel::Error MarkStrangersFile(int fd, const std::string& name) {
  int attr_errno = 0;
  const MarksKept kept = SetMarks(fd, attr_errno);
  if (!kept.attr && !kept.sticky) return ostrel::PathError("setxattr", name, attr_errno);
  return nullptr;
}

MarksKept StrangersMarksKeptIn(const std::string& folder) {
  const std::string at = NearestFolder(folder);
  if (at.empty()) return {};
  std::string named;
  int fd = ::open(at.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    named = at + "/.pexhost-mark-" + utils::RandHexString(16);
    fd = ::open(named.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return {};
  }
  int attr_errno = 0;
  const MarksKept kept = SetMarks(fd, attr_errno);
  ::close(fd);
  if (!named.empty()) (void)::unlink(named.c_str());
  return kept;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

ostrel::Result<FileInfo> File::Stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return {{}, ostrel::PathError("stat", name_, errno)};
  FileInfo info = InfoOf(std::string(ostrel::PathBase(name_)), st);
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  if (S_ISREG(st.st_mode)) {
    info.marks.sticky = (st.st_mode & S_ISVTX) != 0;
    info.marks.attr = ::fgetxattr(fd_, kStrangersAttr, nullptr, 0) >= 0;
  }
  return {std::move(info), nullptr};
}

ostrel::Error File::ForEachEntry(const EntryFunc& each) const {
  // A reader of its own, so the file's offset is left alone.
  int fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ostrel::PathError("readdirent", name_, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return ostrel::PathError("readdirent", name_, e);
  }
  ostrel::Error err;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) err = ostrel::PathError("readdirent", name_, errno);
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems leave the kind to a stat.
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile
        err = ostrel::PathError("lstat", std::string(n), errno);
        break;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    each(n, is_dir);
  }
  ::closedir(d);
  return err;
}

ostrel::Result<FileInfo> File::StatEntry(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return {{}, ostrel::PathError("lstat", name, errno)};
  }
  return {InfoOf(name, st), nullptr};
}

ostrel::Result<std::size_t> File::ReadAt(std::span<std::uint8_t> buf, std::int64_t offset) const {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {0, ostrel::PathError("read", name_, errno)};
    return {static_cast<std::size_t>(n), nullptr};
  }
}

ostrel::Result<std::unique_ptr<File>> Dir::Open(std::string_view name) const {
  std::string display(name);
  if (name.find('\0') != std::string_view::npos || gohttp::ContainsDotDot(name)) {
    return {nullptr, ostrel::PathError("open", display, EACCES)};
  }
  std::string rel = gohttp::CleanPath("/" + std::string(name)).substr(1);
  if (rel.empty()) rel = ".";
  int root = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return {nullptr, ostrel::PathError("open", display, errno)};
  struct open_how how {};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_NO_MAGICLINKS | (links_out_ == LinksOut::kFollowed ? 0 : RESOLVE_BENEATH);
  int fd = static_cast<int>(::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
  int e = errno;
  ::close(root);
  if (fd < 0 && e == ENOSYS) {
    fd = OpenCheckedByRealPath(root_, rel, links_out_);
    e = errno;
  }
  if (fd < 0) {
    // A link that leads out of the root is refused like a file one may not read.
    if (e == EXDEV) e = EACCES;
    return {nullptr, ostrel::PathError("open", display, e)};
  }
  // Only files and folders are served: a FIFO, device or socket is refused like a file one
  // may not read.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) ||
      (refuse_ && refuse_(fd))) {
    ::close(fd);
    return {nullptr, ostrel::PathError("open", display, EACCES)};
  }
  return {std::make_unique<File>(fd, display), nullptr};
}

}  // namespace goutils::httpfs
