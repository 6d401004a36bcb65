// Byte sources and operating-system errors: the Reader interface with its end-of-input
// error, a reader over a text or a file, and error texts in the form "open x: reason".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/error.h"

namespace ostrel {

// The error a Reader returns at the end of its input ("EOF"); compared by identity.
const Error& ErrEOF();
// The error of an operation on something already closed ("io: read/write on closed pipe");
// compared by identity.
const Error& ErrClosedPipe();

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes into buf. At the end of the input it returns the last bytes
  // read (possibly none) together with ErrEOF(); any other error ends the input too.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
};

// Reads a text held by the reader.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

// Reads an open file descriptor; the reader does not close it.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;

 private:
  int fd_;
};

// The system's text for an errno value, starting in lower case ("no such file or directory").
std::string ErrnoText(int err);
// An error for a failed system call: "bad file descriptor".
Error ErrnoError(int err);
// An error for a failed operation on a path: "open log/x.log: permission denied".
Error PathError(std::string_view op, std::string_view path, int err);
// An error for a failed operation on two paths: "rename a b: no such file or directory".
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err);

// The errno value behind an error made by the functions above, 0 for any other error.
int ErrnoOf(const Error& err);

}  // namespace ostrel
