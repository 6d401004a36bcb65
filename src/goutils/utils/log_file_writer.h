// LoggerTypeFileWriter: one log file per log type, appended through a buffer, closed at a
// size limit and rotated to numbered copies whenever a file of the same name opens again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "goutils/utils/log_record.h"
#include "goutils/utils/log_task_runner.h"
#include "ostrel/cache_file.h"
#include "ostrel/string_hash.h"

namespace goutils::utils {

class LoggerTypeFileWriter final : public ILogWriter {
 public:
  // pattern: the file name, which may hold record placeholders such as %E; each type's file
  // is the formatted name, "-" and the type (when not empty), then the extension. Format
  // "[%D %T] [%L] %M (%S)\r\n", every level, no size limit, flushed after every record.
  explicit LoggerTypeFileWriter(std::string_view pattern,
                                std::unique_ptr<LogTaskRunner> runner = NewFileLogTaskRunner());
  LoggerTypeFileWriter(const LoggerTypeFileWriter&) = delete;
  LoggerTypeFileWriter& operator=(const LoggerTypeFileWriter&) = delete;
  ~LoggerTypeFileWriter() override { Close(); }

  // The extension is the text from the last "." of the last path element.
  LoggerTypeFileWriter& ConfigFileFormat(std::string_view pattern);
  LoggerTypeFileWriter& SetMsgFormat(std::string_view format);
  LoggerTypeFileWriter& SetLvlFilter(LogLevel level, LogOp op);
  // A file is closed once it holds this many bytes (0 or less: no limit); the type's next
  // record rotates it away and starts a new one.
  LoggerTypeFileWriter& ConfigMaxFileSize(std::int64_t bytes);
  // Each file's buffer; 0 or less: 4096 bytes, flushed after every record.
  LoggerTypeFileWriter& ConfigFileCacheSize(std::int64_t bytes);
  std::int64_t GetCacheSize() const;
  std::string GetWorkStatus() const;

  // Hands the record to the type's worker; records of one type are written in order.
  void LogWrite(const LogRecordRef& rec) override;
  // Writes the records handed over so far, stops the workers, flushes and closes every file.
  void Close() override;
  bool PassesLevel(LogLevel level) const override { return filter_.Passes(level); }

 private:
  struct Settings {
    std::string filenamefmt;
    std::string fileext;
    std::string format = "[%D %T] [%L] %M (%S)\r\n";
    std::int64_t max_file_size = 0;
    std::int64_t cache_size = 0;
  };
  // One per log type; used by one worker at a time (the type is the group key).
  struct TypeFileRec {
    std::string typestr;
    std::string lastfilename;
    ostrel::CacheFile file;
    std::int64_t curr_file_size = 0;
    std::string line;  // reused for every record
  };

  template <class F>
  LoggerTypeFileWriter& ChangeSettings(F&& change);
  void OnTaskLogRec(TypeFileRec& typerec, const LogRecord& rec, const Settings& settings);
  ostrel::Error CheckFile(TypeFileRec& typerec, const LogRecord& rec, const Settings& settings);

  std::unique_ptr<LogTaskRunner> task_worker_;
  mutable std::mutex mu_;
  std::shared_ptr<const Settings> settings_;
  ostrel::StringMap<std::shared_ptr<TypeFileRec>> type_map_;
  LogLevelFilter filter_;
  LogPendingTasks pending_;
  std::atomic<bool> closed_{false};
};

std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(std::string_view pattern);

}  // namespace goutils::utils
