// DefaultLogger's lines, the process-wide logger slot and caller texts.
#include "goutils/utils/logger.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "ostrel/files.h"
#include "ostrel/log_shim.h"
#include "ostrel/mutex.h"

namespace goutils::utils {
namespace {

// " (file.cpp:0042)", or nothing when the call site is unknown.
std::string DefaultLoggerSrc(const std::source_location& where) {
  if (where.line() == 0) return {};
  return ostrel::Sprintf(" (%s:%.4d)", ostrel::PathBase(where.file_name()), where.line());
}

std::string_view DefaultLoggerTag(LogLevel level, bool print_style) {
  switch (level) {
    case kLogDebug:
      return "[debug]";
    case kLogInfo:
      return "[info]";
    case kLogWarn:
      return print_style ? "[Warn]" : "[warn]";
    default:
      return "[err]";
  }
}

struct GlobalLoggerSlot {
  DefaultLogger fallback;
  std::atomic<ILogger*> current{&fallback};
  ostrel::Mutex mu;
  std::vector<std::shared_ptr<ILogger>> kept PEX_GUARDED_BY(mu);
};

GlobalLoggerSlot& LoggerSlot() {
  static auto* slot = new GlobalLoggerSlot();
  return *slot;
}

}  // namespace

void DefaultLogger::Log(const LogCall& call) {
  std::string text;
  switch (call.kind) {
    case LogCallKind::Print:
      text = DefaultLoggerTag(call.level, true);
      text += ostrel::SprintList(call.args);
      text += DefaultLoggerSrc(call.where);
      break;
    case LogCallKind::Format:
    case LogCallKind::TypeFormat:
      if (call.kind == LogCallKind::TypeFormat && call.level == kLogWarn) {
        text = DefaultLoggerSrc(call.where);
        text += DefaultLoggerTag(call.level, false);
        ostrel::AppendFormat(text, call.format, call.args);
      } else {
        text = DefaultLoggerTag(call.level, false);
        ostrel::AppendFormat(text, call.format, call.args);
        text += DefaultLoggerSrc(call.where);
      }
      break;
    case LogCallKind::Msg:
      text = call.where.line() == 0 ? std::string() : GetCallerInfo(call.where);
      text += LogLevelText(call.level);
      ostrel::AppendFormat(text, call.format, call.args);
      break;
  }
  // Straight to the default output: the shim's output may one day lead back here.
  ostrel::DefaultLogOutput(0, 0, "", text);
}

ILogger& GlobalLogger() {
  return *LoggerSlot().current.load(std::memory_order_acquire);
}

void SetLogger(std::shared_ptr<ILogger> logger) {
  GlobalLoggerSlot& slot = LoggerSlot();
  ostrel::MutexLock lock(slot.mu);
  if (!logger) {
    slot.current.store(&slot.fallback, std::memory_order_release);
    return;
  }
  slot.current.store(logger.get(), std::memory_order_release);
  if (std::find(slot.kept.begin(), slot.kept.end(), logger) == slot.kept.end()) {
    slot.kept.push_back(std::move(logger));
  }
}

std::string GetCallerInfo(std::source_location where) {
  if (where.line() == 0) return {};
  return ostrel::Sprintf("[%s:%.4d]", ostrel::PathBase(where.file_name()), where.line());
}

}  // namespace goutils::utils
