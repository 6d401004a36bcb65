// The logging shim's output goes through one function pointer snapshot, so replacing it
// while other threads log is safe.
#include "ostrel/log_shim.h"

#include <memory>

#include "ostrel/print_stderr.h"
#include "ostrel/time.h"

namespace ostrel {
namespace {

using LogOutputPtr = std::shared_ptr<const LogOutputFunc>;

std::atomic<LogOutputPtr>& LogOutputSlot() {
  static auto* slot =
      new std::atomic<LogOutputPtr>(std::make_shared<const LogOutputFunc>(DefaultLogOutput));
  return *slot;
}

}  // namespace

void SysLogger::LogPrintList(LogLevel level, std::string_view format,
                             std::span<const FmtArg> args) {
  if (level < showlvl_.load()) return;
  std::string text;
  AppendFormat(text, format, args);
  LogOutput(skiplvl_, level, sender_, text);
}

SysLogger& DefaultSysLogger() {
  static auto* logger = new SysLogger("", 0, 2);
  return *logger;
}

void SetLogOutputFunc(LogOutputFunc fn) {
  LogOutputSlot().store(
      std::make_shared<const LogOutputFunc>(fn ? std::move(fn) : DefaultLogOutput));
}

void LogOutput(int skip, LogLevel level, std::string_view sender, std::string_view text) {
  LogOutputPtr fn = LogOutputSlot().load();
  (*fn)(skip, level, sender, text);
}

void DefaultLogOutput(int, LogLevel, std::string_view, std::string_view text) {
  std::string line = Time::Now().Format("2006/01/02 15:04:05 ");
  line += text;
  if (line.back() != '\n') line += '\n';
  PrintStderr(line);
}

void LogPrintList(std::string_view format, std::span<const FmtArg> args) {
  std::string text;
  AppendFormat(text, format, args);
  LogOutput(2, 0, "", text);
}

}  // namespace ostrel
