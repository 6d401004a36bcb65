// Panic capture: raw frame addresses at the throw, resolved to text only when a dump needs it.
// Symbols and lines come from gcc's libbacktrace through Boost.Stacktrace.
#include "ostrel/panic.h"

#include <boost/stacktrace.hpp>

namespace ostrel {

StackTrace StackTrace::Capture(int skip) {
  boost::stacktrace::stacktrace st(static_cast<std::size_t>(skip) + 1, 64);
  StackTrace trace;
  trace.frames_.reserve(st.size());
  for (const auto& f : st)
    trace.frames_.push_back(const_cast<void*>(f.address()));
  return trace;
}

std::string StackTrace::Text() const {
  std::string out;
  for (void* addr : frames_) {
    boost::stacktrace::frame f(static_cast<const char*>(addr) - 1);
    out += boost::stacktrace::to_string(f);
    out += '\n';
  }
  return out;
}

Panic::Panic(std::string message) : message_(std::move(message)), stack_(StackTrace::Capture(1)) {}

std::string CurrentStackText(int skip) {
  return StackTrace::Capture(skip + 1).Text();
}

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace ostrel
