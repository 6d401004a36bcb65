// LoggerConsoleWriter: prints the records that pass its level filter on standard output,
// in order, from the console runner's workers.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "goutils/utils/log_record.h"
#include "goutils/utils/log_task_runner.h"

namespace goutils::utils {

class LoggerConsoleWriter final : public ILogWriter {
 public:
  // Format "[%d %t] [%L] %M (%s)\r\n", every level. Lines are written to fd.
  explicit LoggerConsoleWriter(LogTaskRunner& runner = ConsoleLogTaskRunner(), int fd = 1);
  LoggerConsoleWriter(const LoggerConsoleWriter&) = delete;
  LoggerConsoleWriter& operator=(const LoggerConsoleWriter&) = delete;
  ~LoggerConsoleWriter() override { Close(); }

  LoggerConsoleWriter& SetMsgFormat(std::string_view format);
  LoggerConsoleWriter& SetLvlFilter(LogLevel level, LogOp op);

  // Formats here and prints on the runner, keyed by this writer.
  void LogWrite(const LogRecordRef& rec) override;
  // Waits until the lines handed over so far are printed.
  void Close() override;
  bool PassesLevel(LogLevel level) const override { return filter_.Passes(level); }

 private:
  LogTaskRunner& runner_;
  const int fd_;
  std::mutex mu_;
  std::string format_;
  LogLevelFilter filter_;
  LogPendingTasks pending_;
};

std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter();

}  // namespace goutils::utils
