// The console writer: one write call per line, so lines of different writers never mix.
#include "goutils/utils/log_console_writer.h"

#include <unistd.h>

#include <cerrno>

namespace goutils::utils {
namespace {

void WriteConsoleLine(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

LoggerConsoleWriter::LoggerConsoleWriter(LogTaskRunner& runner, int fd)
    : runner_(runner), fd_(fd), format_("[%d %t] [%L] %M (%s)\r\n") {}

LoggerConsoleWriter& LoggerConsoleWriter::SetMsgFormat(std::string_view format) {
  std::lock_guard lock(mu_);
  format_ = format;
  return *this;
}

LoggerConsoleWriter& LoggerConsoleWriter::SetLvlFilter(LogLevel level, LogOp op) {
  filter_.Set(level, op);
  return *this;
}

void LoggerConsoleWriter::LogWrite(const LogRecordRef& rec) {
  if (!rec || !filter_.Passes(rec->Level)) return;
  std::string line;
  {
    std::lock_guard lock(mu_);
    line = FormatLogRecord(format_, rec);
  }
  // A line the runner refuses is lost.
  (void)PostCounted(
      runner_, ostrel::Value(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this))),
      pending_, [fd = fd_, line = std::move(line)] { WriteConsoleLine(fd, line); });
}

void LoggerConsoleWriter::Close() {
  pending_.Wait();
}

std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter() {
  return std::make_shared<LoggerConsoleWriter>();
}

}  // namespace goutils::utils
