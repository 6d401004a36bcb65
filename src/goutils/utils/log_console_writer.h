// LoggerConsoleWriter: prints the records that pass its level filter on standard output,
// in order, from the console runner's workers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/utils/log_record.h"
#include "goutils/utils/log_task_runner.h"
#include "ostrel/mutex.h"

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

  // Formats the record and queues the line for the runner, keyed by this writer.
  void LogWrite(const LogRecordRef& rec) override;
  bool LogWriteBatch(std::span<const LogRecordRef> recs) override;
  // Waits until the lines handed over so far are printed.
  void Close() override;
  bool PassesLevel(LogLevel level) const override { return filter_.Passes(level); }
  std::int64_t DroppedRecords() const override { return queue_.Dropped(); }

  // Lines waiting for the runner at most; more make LogWrite wait.
  static constexpr std::size_t kQueueLimit = 8192;

 private:
  void PrintBatch(const std::vector<std::string>& lines, std::int64_t dropped);

  const int fd_;
  ostrel::Mutex mu_;
  LogRecordLayout layout_ PEX_GUARDED_BY(mu_);
  LogLevelFilter filter_;
  LogBatchQueue<std::string> queue_;
};

std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter();

}  // namespace goutils::utils
