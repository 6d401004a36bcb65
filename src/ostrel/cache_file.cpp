// CacheFile: buffered appends with one write call per full buffer.
#include "ostrel/cache_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ostrel/io.h"

namespace ostrel {
namespace {

constexpr std::int64_t kCacheFileDefaultSize = 4096;

}  // namespace

Error CacheFile::Open(const std::string& filename, std::int64_t cachesize) {
  if (Error err = Close()) return err;
  int fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
  if (fd < 0) return PathError("open", filename, errno);
  fd_ = fd;
  held_ = HostFileHold(fd);
  filename_ = filename;
  cachesize_ = cachesize > 0 ? cachesize : kCacheFileDefaultSize;
  filesize_ = 0;
  buf_.clear();
  buf_.reserve(static_cast<std::size_t>(cachesize_));
  return nullptr;
}

Error CacheFile::Write(std::string_view data) {
  if (fd_ < 0) return PathError("write", filename_, EBADF);
  filesize_ += static_cast<std::int64_t>(data.size());
  const auto room = static_cast<std::size_t>(cachesize_);
  if (buf_.size() + data.size() > room) {
    if (Error err = Flush()) return err;
  }
  // A piece larger than the whole buffer goes out directly.
  if (data.size() > room) return WriteOut(data.data(), data.size());
  buf_.append(data);
  return nullptr;
}

Error CacheFile::Flush() {
  if (buf_.empty() || fd_ < 0) return nullptr;
  Error err = WriteOut(buf_.data(), buf_.size());
  buf_.clear();
  return err;
}

Error CacheFile::WriteOut(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", filename_, errno);
    done += static_cast<std::size_t>(n);
  }
  return nullptr;
}

Error CacheFile::Close() {
  Error err;
  if (fd_ >= 0) {
    err = Flush();
    held_.Release();
    ::close(fd_);
    fd_ = -1;
  }
  buf_.clear();
  return err;
}

}  // namespace ostrel
