// The multipart/form-data parser: reads the body in blocks, never holding more than one block
// plus the current part header beyond what the limits allow.
#include "plg/plgnet/multipart.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace plg::plgnet {
namespace {

constexpr std::size_t kBlock = 64 << 10;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// "type; a=1; b=\"x;y\"": the lower-case media type and the parameters (names lower-case).
std::pair<std::string, std::vector<std::pair<std::string, std::string>>> ParseMediaParams(
    std::string_view text) {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t semi = text.find(';');
  std::string type = Lower(Trim(text.substr(0, semi)));
  std::size_t i = semi == std::string_view::npos ? text.size() : semi + 1;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ';'))
      ++i;
    std::size_t eq = i;
    while (eq < text.size() && text[eq] != '=' && text[eq] != ';')
      ++eq;
    std::string name = Lower(Trim(text.substr(i, eq - i)));
    if (eq >= text.size() || text[eq] == ';') {
      i = eq;
      continue;
    }
    i = eq + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
      ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i++]);
      }
      if (i < text.size()) ++i;  // the closing quote
    } else {
      std::size_t end = i;
      while (end < text.size() && text[end] != ';')
        ++end;
      value = std::string(Trim(text.substr(i, end - i)));
      i = end;
    }
    if (!name.empty()) params.emplace_back(std::move(name), std::move(value));
  }
  return {std::move(type), std::move(params)};
}

const std::string* Param(const std::vector<std::pair<std::string, std::string>>& params,
                         std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

ostrel::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ostrel::ErrnoError(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

// An unnamed file where the system offers one, else a fresh name removed at once: either way
// nothing stays behind, whatever happens to the request. The unnamed file may still be given
// a name when it is stored, so it is made with the mode of stored files.
ostrel::Result<int> OpenSpoolFileIn(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd >= 0) return {fd, nullptr};
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return {-1, ostrel::PathError("open", dir, errno)};
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char rnd[12];
    if (::getrandom(rnd, sizeof(rnd), 0) != static_cast<ssize_t>(sizeof(rnd))) {
      return {-1, ostrel::ErrnoError(errno)};
    }
    std::string name = dir + "/.upload-";
    for (unsigned char c : rnd)
      name += "0123456789abcdef"[c & 15];
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::unlink(name.c_str());
      return {fd, nullptr};
    }
    if (errno != EEXIST) return {-1, ostrel::PathError("open", name, errno)};
  }
  return {-1, ostrel::NewError("multipart: no free temporary file name")};
}

// In the configured folder, else (none, or one that takes no file) in the system's.
ostrel::Result<int> OpenSpoolFile(const std::string& dir_conf) {
  std::error_code ec;
  const std::string sys = std::filesystem::temp_directory_path(ec).string();
  if (dir_conf.empty() || dir_conf == sys) return OpenSpoolFileIn(sys);
  auto opened = OpenSpoolFileIn(dir_conf);
  if (!opened.err) return opened;
  auto fallback = OpenSpoolFileIn(sys);
  return fallback.err ? opened : fallback;
}

// The body seen through a growing window; counts every byte against the body limit.
class Window {
 public:
  Window(ostrel::Reader& r, std::int64_t max_body) : r_(r), max_body_(max_body) {}

  std::string_view View() const { return std::string_view(buf_).substr(pos_); }
  void Consume(std::size_t n) { pos_ += n; }
  bool Eof() const { return eof_; }

  // Reads one more block; at the end of the input it only marks the end.
  ostrel::Error More() {
    if (eof_) return nullptr;
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const std::size_t old = buf_.size();
    buf_.resize(old + kBlock);
    auto [n, err] = r_.Read({reinterpret_cast<std::uint8_t*>(buf_.data()) + old, kBlock});
    buf_.resize(old + n);
    total_ += static_cast<std::int64_t>(n);
    if (max_body_ > 0 && total_ > max_body_) return ErrMultipartBodyTooLarge();
    if (err == ostrel::ErrEOF()) {
      eof_ = true;
      return nullptr;
    }
    return err;
  }

 private:
  ostrel::Reader& r_;
  std::int64_t max_body_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::int64_t total_ = 0;
  bool eof_ = false;
};

ostrel::Error Unexpected() {
  return ostrel::NewError("multipart: unexpected EOF");
}

// Skips the preamble and the first delimiter line.
ostrel::Error SkipPreamble(Window& w, const std::string& delim) {
  for (;;) {
    std::string_view v = w.View();
    for (std::size_t p = v.find(delim); p != std::string_view::npos; p = v.find(delim, p + 1)) {
      if (p == 0 || v[p - 1] == '\n') {
        w.Consume(p + delim.size());
        return nullptr;
      }
    }
    if (w.Eof()) return ostrel::NewError("multipart: no boundary found");
    if (v.size() > delim.size()) w.Consume(v.size() - delim.size());
    if (auto err = w.More()) return err;
  }
}

// After a delimiter: true when it closed the form, else the line end is consumed.
ostrel::Result<bool> AfterDelimiter(Window& w, std::size_t max_pad) {
  for (;;) {
    std::string_view v = w.View();
    if (v.size() >= 2 && v.substr(0, 2) == "--") return {true, nullptr};
    std::size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t'))
      ++i;
    if (i > max_pad) return {false, ostrel::NewError("multipart: bad boundary line")};
    if (i < v.size()) {
      const char c = v[i];
      if (c == '\n') {
        w.Consume(i + 1);
        return {false, nullptr};
      }
      if (c == '\r' && i + 1 < v.size()) {
        if (v[i + 1] != '\n') return {false, ostrel::NewError("multipart: bad boundary line")};
        w.Consume(i + 2);
        return {false, nullptr};
      }
      // Only a lone "\r" or a lone "-" at the very end may still become a valid line end.
      const bool may_grow = c == '\r' || (c == '-' && i == 0 && v.size() == 1);
      if (!may_grow) return {false, ostrel::NewError("multipart: bad boundary line")};
    }
    if (w.Eof()) return {false, Unexpected()};
    if (auto err = w.More()) return {false, err};
  }
}

struct PartHead {
  std::string name;
  std::string filename;
  bool has_filename = false;
  std::string content_type;
};

ostrel::Result<PartHead> ReadPartHead(Window& w, std::size_t max_bytes) {
  PartHead head;
  std::size_t used = 0;
  for (;;) {
    std::string_view v = w.View();
    std::size_t nl = v.find('\n');
    if (nl == std::string_view::npos) {
      if (used + v.size() > max_bytes) {
        return {{}, ostrel::NewError("multipart: part header too large")};
      }
      if (w.Eof()) return {{}, Unexpected()};
      if (auto err = w.More()) return {{}, err};
      continue;
    }
    used += nl + 1;
    if (used > max_bytes) return {{}, ostrel::NewError("multipart: part header too large")};
    std::string_view line = v.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      w.Consume(nl + 1);
      return {std::move(head), nullptr};
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return {{}, ostrel::NewError("multipart: malformed MIME header line")};
    }
    const std::string key = Lower(Trim(line.substr(0, colon)));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (key == "content-disposition") {
      auto [type, params] = ParseMediaParams(value);
      if (type == "form-data") {
        if (const auto* n = Param(params, "name")) head.name = *n;
        if (const auto* f = Param(params, "filename")) {
          head.filename = *f;
          head.has_filename = !f->empty();
        }
      }
    } else if (key == "content-type") {
      head.content_type = std::string(value);
    }
    w.Consume(nl + 1);
  }
}

// Whether the handler reads this file part: the first of a field it names.
bool HandlerReads(const MultipartLimits& limits, const MultipartForm& form,
                  const std::string& field) {
  if (limits.file_fields.empty()) return true;
  return std::find(limits.file_fields.begin(), limits.file_fields.end(), field) !=
             limits.file_fields.end() &&
         form.File(field) == nullptr;
}

}  // namespace

const ostrel::Error& ErrMultipartBodyTooLarge() {
  static const ostrel::Error err = ostrel::NewError("multipart: request body too large");
  return err;
}

class SpoolFile {
 public:
  explicit SpoolFile(int fd) : fd_(fd) {}
  ~SpoolFile() { ::close(fd_); }
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  int Fd() const { return fd_; }
  // The bytes written: where the next part begins.
  std::int64_t Size() const { return size_; }
  ostrel::Error Append(std::string_view data) {
    if (auto err = WriteAll(fd_, data)) return err;
    size_ += static_cast<std::int64_t>(data.size());
    return nullptr;
  }

 private:
  const int fd_;
  std::int64_t size_ = 0;
};

ostrel::Error FilePart::Append(std::string_view data, std::int64_t& room,
                               const MultipartLimits& limits, std::shared_ptr<SpoolFile>& spool) {
  if (data.empty()) return nullptr;
  const auto n = static_cast<std::int64_t>(data.size());
  if (!spool_ && n <= room) {
    if (held_.Held() == 0) {
      held_ = goutils::dnet::BudgetLease(*limits.budget, limits.peer);
      if (limits.yield) held_.OnYield(limits.yield, limits.activity);
    }
    if (held_.GrowTo(size + n, "upload part")) {
      data_.append(data);
      room -= n;
      size += n;
      return nullptr;
    }
  }
  if (!spool_) {
    if (!spool) {
      auto [fd, err] = OpenSpoolFile(limits.spool_dir);
      if (err) return err;
      spool = std::make_shared<SpoolFile>(fd);
    }
    spool_ = spool;
    offset_ = spool_->Size();
    room += static_cast<std::int64_t>(data_.size());
    if (auto werr = spool_->Append(data_)) return werr;
    std::string().swap(data_);
    held_.Release();
  }
  if (auto err = spool_->Append(data)) return err;
  size += n;
  return nullptr;
}

PartReader FilePart::Open() const {
  return spool_ ? PartReader(spool_, offset_, size) : PartReader(data_);
}

int PartReader::Fd() const {
  return spool_ && offset_ == 0 && size_ == spool_->Size() ? spool_->Fd() : -1;
}

ostrel::Result<std::int64_t> PartReader::CopyTo(int out_fd) const {
  if (!spool_) {
    if (auto err = WriteAll(out_fd, data_)) return {0, err};
    return {static_cast<std::int64_t>(data_.size()), nullptr};
  }
  std::string block(kBlock, '\0');
  std::int64_t done = 0;
  while (done < size_) {
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), size_ - done));
    const ssize_t n = ::pread(spool_->Fd(), block.data(), want, offset_ + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, ostrel::ErrnoError(errno)};
    }
    if (n == 0) return {done, ostrel::NewError("multipart: temporary file cut short")};
    if (auto err = WriteAll(out_fd, std::string_view(block.data(), static_cast<std::size_t>(n)))) {
      return {done, err};
    }
    done += n;
  }
  return {done, nullptr};
}

const FilePart* MultipartForm::File(std::string_view field) const {
  for (const auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

std::vector<std::string> MultipartForm::Values(std::string_view field) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values) {
    if (k == field) out.push_back(v);
  }
  return out;
}

bool MultipartForm::HasValue(std::string_view field) const {
  return std::any_of(values.begin(), values.end(),
                     [&](const auto& kv) { return kv.first == field; });
}

ostrel::Result<std::string> MultipartBoundary(std::string_view content_type) {
  auto [type, params] = ParseMediaParams(content_type);
  if (type != "multipart/form-data") {
    return {{}, ostrel::NewError("request Content-Type isn't multipart/form-data")};
  }
  const std::string* b = Param(params, "boundary");
  if (b == nullptr || b->empty() || b->size() > 70) {
    return {{}, ostrel::NewError("no multipart boundary param in Content-Type")};
  }
  return {*b, nullptr};
}

ostrel::Result<MultipartForm> ParseMultipartForm(ostrel::Reader& body, std::string_view boundary,
                                                 const MultipartLimits& limits) {
  MultipartForm form;
  if (boundary.empty()) return {{}, ostrel::NewError("multipart: empty boundary")};
  const std::string delim = "--" + std::string(boundary);
  const std::string sep = "\r\n" + delim;
  Window w(body, limits.max_body_bytes);
  if (auto err = SkipPreamble(w, delim)) return {{}, err};
  std::int64_t room = std::min(limits.max_memory, kFormMemory);
  std::int64_t value_room = limits.max_value_bytes;
  form.values_held = goutils::dnet::BudgetLease(*limits.budget, limits.peer);
  if (limits.yield) form.values_held.OnYield(limits.yield, limits.activity);
  std::shared_ptr<SpoolFile> spool;  // opened by the first part that spills
  std::int64_t value_bytes = 0;
  for (int parts = 0;; ++parts) {
    auto [closed, derr] = AfterDelimiter(w, limits.max_header_bytes);
    if (derr) return {{}, derr};
    if (closed) {
      // Read whole, the form waits on its handler alone: nothing of it yields any more.
      form.values_held.SetRank(goutils::dnet::ShareHolder::kNever);
      for (FilePart& f : form.files)
        f.Keep();
      return {std::move(form), nullptr};
    }
    if (parts >= limits.max_parts) return {{}, ostrel::NewError("multipart: too many parts")};
    auto head_read = ReadPartHead(w, limits.max_header_bytes);
    if (head_read.err) return {{}, head_read.err};
    PartHead& head = head_read.value;
    const bool is_file = head.has_filename && !head.name.empty();
    // Nameless parts, and file parts the handler does not read, are read past.
    const bool skipped = head.name.empty() || (is_file && !HandlerReads(limits, form, head.name));
    FilePart file;
    std::string value;
    auto sink = [&](std::string_view data) -> ostrel::Error {
      if (skipped) return nullptr;
      if (is_file) return file.Append(data, room, limits, spool);
      value_room -= static_cast<std::int64_t>(data.size());
      if (value_room < 0) return ostrel::NewError("multipart: message too large");
      value_bytes += static_cast<std::int64_t>(data.size());
      if (!form.values_held.GrowTo(value_bytes, "upload value")) {
        return ostrel::NewError("multipart: no memory left for form values");
      }
      value.append(data);
      return nullptr;
    };
    for (;;) {
      std::string_view v = w.View();
      std::size_t p = v.find(sep);
      if (p != std::string_view::npos) {
        if (auto err = sink(v.substr(0, p))) return {{}, err};
        w.Consume(p + sep.size());
        break;
      }
      if (w.Eof()) return {{}, Unexpected()};
      if (v.size() >= sep.size()) {
        const std::size_t safe = v.size() - (sep.size() - 1);
        if (auto err = sink(v.substr(0, safe))) return {{}, err};
        w.Consume(safe);
      }
      if (auto err = w.More()) return {{}, err};
    }
    if (skipped) continue;
    if (is_file) {
      file.field = std::move(head.name);
      file.filename = std::move(head.filename);
      file.content_type = std::move(head.content_type);
      form.files.push_back(std::move(file));
    } else {
      form.values.emplace_back(std::move(head.name), std::move(value));
    }
  }
}

}  // namespace plg::plgnet
