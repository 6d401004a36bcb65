// The exception that stands for a panic: a message plus the call stack captured where it
// was thrown. Panics are caught only at the task and thread boundaries that write dumps.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace ostrel {

// The return addresses of a call stack. Capturing is cheap; the names, files and lines are
// looked up only when Text() is asked for (when a dump is written).
class StackTrace {
 public:
  StackTrace() = default;
  // The stack of the caller of Capture, less `skip` more frames.
  static StackTrace Capture(int skip = 0);

  // One frame per line. Each return address is looked up one byte back, inside the call it
  // returns from, so a call that is its function's last instruction still names that
  // function rather than the one placed after it.
  std::string Text() const;
  const std::vector<void*>& Frames() const { return frames_; }

 private:
  std::vector<void*> frames_;
};

class Panic : public std::exception {
 public:
  explicit Panic(std::string message);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const { return message_; }
  // The call stack at the throw.
  const StackTrace& Stack() const { return stack_; }

 private:
  std::string message_;
  StackTrace stack_;
};

// The current thread's call stack as text, one frame per line.
std::string CurrentStackText(int skip = 0);

// The message of whatever was caught in a catch (...) block.
std::string CurrentExceptionText();

}  // namespace ostrel
