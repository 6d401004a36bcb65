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
    : fd_(fd),
      layout_("[%d %t] [%L] %M (%s)\r\n"),
      // No lingering: the runner's workers are the process's shared DefaultWorkers.
      queue_(runner,
             ostrel::Value(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this))),
             kQueueLimit, std::chrono::microseconds(0),
             [this](std::vector<std::string>& lines, std::int64_t dropped) {
               PrintBatch(lines, dropped);
             }) {}

LoggerConsoleWriter& LoggerConsoleWriter::SetMsgFormat(std::string_view format) {
  LogRecordLayout layout(format);
  ostrel::MutexLock lock(mu_);
  layout_ = std::move(layout);
  return *this;
}

LoggerConsoleWriter& LoggerConsoleWriter::SetLvlFilter(LogLevel level, LogOp op) {
  filter_.Set(level, op);
  return *this;
}

void LoggerConsoleWriter::LogWrite(const LogRecordRef& rec) {
  LogWriteBatch(std::span<const LogRecordRef>(&rec, 1));
}

bool LoggerConsoleWriter::LogWriteBatch(std::span<const LogRecordRef> recs) {
  std::vector<std::string> lines;
  {
    ostrel::MutexLock lock(mu_);
    for (const LogRecordRef& rec : recs) {
      if (!rec || !filter_.Passes(rec->Level)) continue;
      layout_.Append(lines.emplace_back(), *rec);
    }
  }
  queue_.PushAll(std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  return true;
}

void LoggerConsoleWriter::PrintBatch(const std::vector<std::string>& lines, std::int64_t dropped) {
  if (dropped > 0) {
    std::string notice;
    {
      ostrel::MutexLock lock(mu_);
      layout_.Append(notice, *DroppedRecordsNotice(dropped, "", ostrel::Time::Now()));
    }
    WriteConsoleLine(fd_, notice);
  }
  for (const std::string& line : lines)
    WriteConsoleLine(fd_, line);
}

void LoggerConsoleWriter::Close() {
  queue_.WaitIdle();
}

std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter() {
  return std::make_shared<LoggerConsoleWriter>();
}

}  // namespace goutils::utils
