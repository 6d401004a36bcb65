// The exception that stands for a panic: a message plus the call stack captured where it
// was thrown. Panics are caught only at the task and thread boundaries that write dumps.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace ostrel {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const { return message_; }
  // The call stack at the throw, one frame per line; resolved on first use.
  const std::string& StackText() const;

 private:
  std::string message_;
  std::vector<void*> frames_;
  mutable std::string stack_text_;
};

// The current thread's call stack as text, one frame per line.
std::string CurrentStackText(int skip = 0);

// The message of whatever was caught in a catch (...) block.
std::string CurrentExceptionText();

}  // namespace ostrel
