// File helpers: rotation and copies through the system calls, names as texts, lines through
// a 4096-byte buffer that splits lines longer than the buffer into pieces.
#include "goutils/utils/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ostrel/format.h"
#include "ostrel/print_stderr.h"
#include "ostrel/timeutil.h"

namespace goutils::utils {
namespace {

using ostrel::Error;

// Closes a file descriptor on every way out.
class FileHelperFd {
 public:
  explicit FileHelperFd(int fd) : fd_(fd) {}
  FileHelperFd(const FileHelperFd&) = delete;
  FileHelperFd& operator=(const FileHelperFd&) = delete;
  ~FileHelperFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads into buf until it is full or the file ends; the count, or -1 with errno set.
ssize_t ReadFileFull(int fd, std::uint8_t* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// A line reader over a 4096-byte buffer. A line that does not fit comes out in pieces
// (isPrefix), never splitting a "\r\n" across two pieces.
class LineBuffer4096 {
 public:
  explicit LineBuffer4096(ostrel::Reader& reader) : reader_(reader) {}

  struct Line {
    std::string_view bytes;
    bool is_prefix = false;
    Error err;  // ErrEOF() at the end of the input
  };

  Line ReadLine() {
    bool full = false;
    Line line;
    std::string_view slice = ReadSlice(full, line.err);
    if (full) {
      if (!slice.empty() && slice.back() == '\r') {
        r_--;  // let the next call see the "\r\n"
        slice.remove_suffix(1);
      }
      line.bytes = slice;
      line.is_prefix = true;
      line.err = nullptr;
      return line;
    }
    if (slice.empty()) return line;
    line.err = nullptr;
    if (slice.back() == '\n') {
      slice.remove_suffix(slice.size() > 1 && slice[slice.size() - 2] == '\r' ? 2 : 1);
    }
    line.bytes = slice;
    return line;
  }

 private:
  static constexpr std::size_t kSize = 4096;

  std::string_view View(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const char*>(buf_.data()) + from, to - from};
  }

  // Up to and including the next line feed; the rest of the input with its error at the
  // end; the whole buffer (full) when it holds no line feed.
  std::string_view ReadSlice(bool& full, Error& err) {
    std::size_t scanned = 0;
    for (;;) {
      auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(r_ + scanned);
      auto end = buf_.begin() + static_cast<std::ptrdiff_t>(w_);
      auto lf = std::find(begin, end, '\n');
      if (lf != end) {
        std::size_t stop = static_cast<std::size_t>(lf - buf_.begin()) + 1;
        std::string_view line = View(r_, stop);
        r_ = stop;
        return line;
      }
      if (err_) {
        std::string_view rest = View(r_, w_);
        r_ = w_;
        err = std::move(err_);
        err_ = nullptr;
        return rest;
      }
      if (w_ - r_ >= kSize) {
        r_ = w_;
        full = true;
        return View(0, kSize);
      }
      scanned = w_ - r_;
      Fill();
    }
  }

  void Fill() {
    if (r_ > 0) {
      std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    // A reader that keeps returning nothing is read at most 100 times in a row.
    for (int i = 0; i < 100; i++) {
      auto [n, err] = reader_.Read(std::span<std::uint8_t>(buf_.data() + w_, kSize - w_));
      w_ += n;
      if (err) {
        err_ = err;
        return;
      }
      if (n > 0) return;
    }
    err_ = ostrel::NewError("multiple Read calls return no data or error");
  }

  ostrel::Reader& reader_;
  std::array<std::uint8_t, kSize> buf_{};
  std::size_t r_ = 0;
  std::size_t w_ = 0;
  Error err_;
};

}  // namespace

Error CheckRotateFile(const std::string& file_name) {
  struct stat st;
  if (::lstat(file_name.c_str(), &st) != 0) return nullptr;
  int errcnt = 0;
  Error last;
  for (int n = 99; n >= 1; n--) {
    std::string from = ostrel::Sprintf("%s.%d", file_name, n);
    if (!FileIsExists(from)) continue;
    std::string to = ostrel::Sprintf("%s.%d", file_name, n + 1);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      errcnt++;
      last = ostrel::LinkError("rename", from, to, errno);
    }
  }
  if (errcnt > 0) {
    std::string text = ostrel::Sprintf("[%s]CheckRotateFile, errcnt:%d, last err:%v\r\n",
                                       ostrel::NowString(), errcnt, last);
    ostrel::PrintStderr(text);
  }
  std::string first = file_name + ".1";
  if (::rename(file_name.c_str(), first.c_str()) != 0) {
    return ostrel::Errorf("CheckRotateFile Rename: %s\n",
                          ostrel::LinkError("rename", file_name, first, errno)->Error());
  }
  return nullptr;
}

ostrel::Result<std::int64_t> CopyFile(const std::string& source, const std::string& destination) {
  FileHelperFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return {0, ostrel::PathError("open", source, errno)};
  FileHelperFd out(::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return {0, ostrel::PathError("open", destination, errno)};
  std::vector<std::uint8_t> buf(32 * 1024);
  std::int64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {copied, ostrel::PathError("read", source, errno)};
    if (n == 0) return {copied, nullptr};
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return {copied, ostrel::PathError("write", destination, errno)};
      done += w;
      copied += w;
    }
  }
}

ostrel::Result<std::int64_t> FileSize(const std::string& file_name) {
  struct stat st;
  if (::stat(file_name.c_str(), &st) != 0) return {0, ostrel::PathError("stat", file_name, errno)};
  return {static_cast<std::int64_t>(st.st_size), nullptr};
}

namespace {

template <class N>
std::string HumanFilesizeOf(N size) {
  constexpr double kKB = 1024.0, kMB = kKB * 1024, kGB = kMB * 1024, kTB = kGB * 1024;
  auto s = static_cast<double>(size);
  if (s / kTB > 1) return ostrel::Sprintf("%.2f TB ", s / kTB);
  if (s / kGB > 1) return ostrel::Sprintf("%.2f GB ", s / kGB);
  if (s / kMB > 1) return ostrel::Sprintf("%.2f MB ", s / kMB);
  if (s / kKB > 1) return ostrel::Sprintf("%.2f KB ", s / kKB);
  return ostrel::Sprintf("%d B", size);
}

}  // namespace

std::string HumanFilesizeU(std::uint64_t size) {
  return HumanFilesizeOf(size);
}

std::string HumanFilesize(std::int64_t size) {
  return HumanFilesizeOf(size);
}

std::string DeleteFileNameExt(std::string_view file_name) {
  std::size_t slash = file_name.rfind('/');
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::string(file_name);
  }
  return std::string(file_name.substr(0, dot));
}

std::pair<std::string, std::string> Split2PathAndFileName(std::string_view file_name) {
  bool backslashes = file_name.find('\\') != std::string_view::npos;
  std::string name(file_name);
  if (backslashes) std::replace(name.begin(), name.end(), '\\', '/');
  std::size_t slash = name.rfind('/');
  std::size_t cut = slash == std::string::npos ? 0 : slash + 1;
  std::string folder = name.substr(0, cut);
  if (backslashes) std::replace(folder.begin(), folder.end(), '/', '\\');
  return {folder, name.substr(cut)};
}

std::string FileNameAddfix(std::string_view file_name, std::string_view prefix,
                           std::string_view suffix) {
  auto [folder, name] = Split2PathAndFileName(file_name);
  std::size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  return folder + std::string(prefix) + base + std::string(suffix) + ext;
}

std::string NewFileNameIfExistsThenIncSN(const std::string& file_name) {
  return NewFileNameIfExistsThenIncSN(file_name, &FileIsExists);
}

std::string NewFileNameIfExistsThenIncSN(const std::string& file_name,
                                         const std::function<bool(const std::string&)>& exists) {
  if (!exists(file_name)) return file_name;
  std::string folder = ExtractFilePath(file_name);
  std::string base = ExtractFileNameWithOutPathAndExt(file_name);
  std::string ext;
  for (std::size_t i = file_name.size(); i-- > 0 && file_name[i] != '/';) {
    if (file_name[i] == '.') {
      ext = file_name.substr(i);
      break;
    }
  }
  for (int n = 1;; n++) {
    std::string candidate = folder + "/" + base + ostrel::Sprintf(".%d%s", n, ext);
    if (!exists(candidate)) return candidate;
  }
}

ostrel::Result<std::int64_t> ReadPerLine(ostrel::Reader& reader, const LineFunc& fn) {
  LineBuffer4096 lines(reader);
  std::int64_t index = 0;
  for (;;) {
    auto line = lines.ReadLine();
    if (line.err) return {index, line.err == ostrel::ErrEOF() ? nullptr : line.err};
    if (!fn(index, line.bytes)) return {index, nullptr};
    index++;
  }
}

ostrel::Result<std::int64_t> ReadPerLineEx(ostrel::Reader& reader, const LineFunc& fn) {
  LineBuffer4096 lines(reader);
  std::string joined;
  joined.reserve(8192);
  bool pending = false;
  std::int64_t index = 0;
  for (;;) {
    auto line = lines.ReadLine();
    if (line.err) {
      if (pending) fn(index, joined);
      return {index, line.err == ostrel::ErrEOF() ? nullptr : line.err};
    }
    joined.append(line.bytes);
    if (line.is_prefix) {
      pending = true;
      continue;
    }
    bool go_on = fn(index, joined);
    joined.clear();
    pending = false;
    if (!go_on) return {index, nullptr};
    index++;
  }
}

std::string MD5SumFile(const std::string& file_name) {
  FileHelperFd fd(::open(file_name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ostrel::PathError("open", file_name, errno)->Error();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ostrel::PathError("stat", file_name, errno)->Error();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  std::array<std::uint8_t, 8192> block;
  // Only the size the file had when opened is read.
  for (off_t left = st.st_size; left > 0;) {
    std::size_t want = static_cast<std::size_t>(std::min<off_t>(left, block.size()));
    ssize_t n = ReadFileFull(fd.get(), block.data(), want);
    if (n < 0) return ostrel::PathError("read", file_name, errno)->Error();
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < want) break;  // the file shrank meanwhile
    left -= n;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  std::string hex;
  for (unsigned int i = 0; i < len; i++)
    hex += ostrel::Sprintf("%02x", digest[i]);
  return hex;
}

}  // namespace goutils::utils
