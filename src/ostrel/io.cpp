// Readers over texts and file descriptors, and errors that carry the errno they came from
// so that callers can tell "not found" from other failures.
#include "ostrel/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel {
namespace {

// An operating-system error; the errno lets callers tell "not found" from other failures.
class ErrnoErrorBase final : public ErrorBase {
 public:
  ErrnoErrorBase(std::string text, int err) : ErrorBase(std::move(text)), errno_(err) {}
  int Errno() const { return errno_; }

 private:
  int errno_;
};

}  // namespace

const Error& ErrEOF() {
  static const Error* err = new Error(NewError("EOF"));
  return *err;
}

const Error& ErrClosedPipe() {
  static const Error* err = new Error(NewError("io: read/write on closed pipe"));
  return *err;
}

Result<std::size_t> StringReader::Read(std::span<std::uint8_t> buf) {
  std::size_t n = std::min(buf.size(), text_.size() - pos_);
  std::memcpy(buf.data(), text_.data() + pos_, n);
  pos_ += n;
  if (n == 0 && !buf.empty()) return {0, ErrEOF()};
  return {n, nullptr};
}

Result<std::size_t> FdReader::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return {0, nullptr};
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return {static_cast<std::size_t>(n), nullptr};
    if (n == 0) return {0, ErrEOF()};
    if (errno != EINTR) return {0, PathError("read", "", errno)};
  }
}

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

Error ErrnoError(int err) {
  return std::make_shared<const ErrnoErrorBase>(ErrnoText(err), err);
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(err);
  return std::make_shared<const ErrnoErrorBase>(std::move(text), err);
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  std::string text(op);
  text += ' ';
  text += from;
  text += ' ';
  text += to;
  text += ": ";
  text += ErrnoText(err);
  return std::make_shared<const ErrnoErrorBase>(std::move(text), err);
}

int ErrnoOf(const Error& err) {
  auto* e = dynamic_cast<const ErrnoErrorBase*>(err.get());
  return e ? e->Errno() : 0;
}

}  // namespace ostrel
