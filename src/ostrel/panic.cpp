// Panic capture: raw frame addresses at the throw, resolved to text only when a dump needs it.
// Symbols and lines come from gcc's libbacktrace through Boost.Stacktrace.
#include "ostrel/panic.h"

#include <boost/stacktrace.hpp>

namespace ostrel {
namespace {

std::vector<void*> CaptureFrames(int skip) {
  boost::stacktrace::stacktrace st(static_cast<std::size_t>(skip) + 1, 64);
  std::vector<void*> frames;
  frames.reserve(st.size());
  for (const auto& f : st)
    frames.push_back(const_cast<void*>(f.address()));
  return frames;
}

std::string FramesText(const std::vector<void*>& frames) {
  std::string out;
  for (void* addr : frames) {
    boost::stacktrace::frame f(addr);
    out += boost::stacktrace::to_string(f);
    out += '\n';
  }
  return out;
}

}  // namespace

Panic::Panic(std::string message) : message_(std::move(message)), frames_(CaptureFrames(1)) {}

const std::string& Panic::StackText() const {
  if (stack_text_.empty() && !frames_.empty()) stack_text_ = FramesText(frames_);
  return stack_text_;
}

std::string CurrentStackText(int skip) {
  return FramesText(CaptureFrames(skip + 1));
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
