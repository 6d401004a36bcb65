// Path names are handled as texts with "/" as the separator; the system calls report
// failures as "op path: reason" errors.
#include "ostrel/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace ostrel {

Error ReplaceFile(const std::string& file, std::string_view body) {
  const std::string tmp = file + ".tmp";
  (void)::unlink(tmp.c_str());  // a left-over of an interrupted write
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return PathError("open", tmp, errno);
  Error err;
  while (!err && !body.empty()) {
    const ssize_t n = ::write(fd, body.data(), body.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = PathError("write", tmp, errno);
    if (n > 0) body.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && !err) err = PathError("close", tmp, errno);
  if (!err && std::rename(tmp.c_str(), file.c_str()) != 0) err = PathError("rename", file, errno);
  if (err) (void)::unlink(tmp.c_str());
  return err;
}

std::string ProgramPath() {
  return program_invocation_name ? program_invocation_name : "";
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string ExtractFilePath(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::size_t slash = s.rfind('/');
  return CleanPath(slash == std::string::npos ? std::string_view()
                                              : std::string_view(s).substr(0, slash + 1));
}

std::string PathBase(std::string_view name) {
  if (name.empty()) return ".";
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  while (!name.empty() && is_sep(name.back()))
    name.remove_suffix(1);
  if (name.empty()) return "/";
  std::size_t i = name.find_last_of("/\\");
  return std::string(i == std::string_view::npos ? name : name.substr(i + 1));
}

std::string ExtractFileNameWithOutPathAndExt(std::string_view name) {
  std::string base = PathBase(name);
  std::size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  return base;
}

std::string GetCurrentDirectory() {
  std::string program = ProgramPath();
  std::size_t slash = program.rfind('/');
  std::string dir =
      CleanPath(slash == std::string::npos ? std::string_view()
                                           : std::string_view(program).substr(0, slash + 1));
  if (!dir.empty() && dir[0] == '/') return dir;
  std::array<char, 4096> cwd{};
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return "";
  return CleanPath(std::string(cwd.data()) + "/" + dir);
}

std::string GetExecuteFileDirectory() {
  return GetCurrentDirectory();
}

Result<bool> PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {true, nullptr};
  if (errno == ENOENT) return {false, nullptr};
  return {false, PathError("stat", path, errno)};
}

bool FileIsExists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

Error MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? nullptr : PathError("mkdir", path, ENOTDIR);
  }
  // Make the parent first.
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/')
    i--;
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/')
    j--;
  if (j > 1) {
    if (Error err = MkdirAll(path.substr(0, j - 1), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return PathError("mkdir", path, err);
  }
  return nullptr;
}

bool ForceCreatePath(const std::string& path) {
  Error err = MkdirAll(path, 0777);
  return err == nullptr || ErrnoOf(err) == EEXIST;
}

Error ForceCreateFilePath(const std::string& file_name) {
  std::string dir = ExtractFilePath(file_name);
  if (PathExists(dir).value) return nullptr;
  return MkdirAll(dir, 0777);
}

Result<std::int64_t> NewFileFromReader(const std::string& file_name, Reader& reader) {
  int fd = ::open(file_name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return {0, PathError("open", file_name, errno)};
  std::array<std::uint8_t, 1024> buf;
  std::int64_t total = 0;
  Error result;
  for (;;) {
    auto [n, read_err] = reader.Read(buf);
    std::size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(fd, buf.data() + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        result = PathError("write", file_name, errno);
        break;
      }
      done += static_cast<std::size_t>(w);
      total += w;
    }
    if (result) break;
    if (read_err) {
      if (read_err != ErrEOF()) result = read_err;
      break;
    }
  }
  ::close(fd);
  return {total, result};
}

}  // namespace ostrel
