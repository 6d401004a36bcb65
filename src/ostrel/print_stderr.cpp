// PrintStderr: a replaceable sink read through an atomic snapshot, standard error by default.
#include "ostrel/print_stderr.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace ostrel {
namespace {

using StderrSinkPtr = std::shared_ptr<const StderrSink>;

// Null while texts go to standard error.
std::atomic<StderrSinkPtr>& StderrSinkSlot() {
  static auto* slot = new std::atomic<StderrSinkPtr>();
  return *slot;
}

void WriteStderrFd(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void PrintStderr(std::string_view text) {
  if (StderrSinkPtr sink = StderrSinkSlot().load()) {
    (*sink)(text);
    return;
  }
  WriteStderrFd(text);
}

StderrSink SetStderrSink(StderrSink sink) {
  StderrSinkPtr next = sink ? std::make_shared<const StderrSink>(std::move(sink)) : nullptr;
  StderrSinkPtr old = StderrSinkSlot().exchange(std::move(next));
  return old ? *old : StderrSink();
}

}  // namespace ostrel
