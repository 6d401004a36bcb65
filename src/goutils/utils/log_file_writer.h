// LoggerTypeFileWriter: one log file per log type, appended through a buffer, closed at a
// size limit and rotated to numbered copies whenever a file of the same name opens again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/utils/log_record.h"
#include "goutils/utils/log_task_runner.h"
#include "ostrel/cache_file.h"
#include "ostrel/mutex.h"
#include "ostrel/string_hash.h"

namespace goutils::utils {

class LoggerTypeFileWriter final : public ILogWriter {
 public:
  // pattern: the file name, which may hold record placeholders such as %E; each type's file
  // is the formatted name, "-" and the type (when not empty), then the extension. Format
  // "[%D %T] [%L] %M (%S)\r\n", every level, no size limit, the default buffer.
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
  // Each file's buffer; 0 or less: 4096 bytes, written out whenever the type's worker has
  // no further record at hand.
  LoggerTypeFileWriter& ConfigFileCacheSize(std::int64_t bytes);
  std::int64_t GetCacheSize() const;
  std::string GetWorkStatus() const;

  // Queues the record for its type's worker; records of one type are written in order.
  // Waits while the type has kTypeQueueLimit records waiting.
  void LogWrite(const LogRecordRef& rec) override;
  bool LogWriteBatch(std::span<const LogRecordRef> recs) override;
  // Writes the records handed over so far, stops the workers, flushes and closes every file.
  void Close() override;
  bool PassesLevel(LogLevel level) const override { return filter_.Passes(level); }
  std::int64_t DroppedRecords() const override;

  static constexpr std::size_t kTypeQueueLimit = 8192;

 private:
  struct Settings {
    std::string filenamefmt;
    std::string fileext;
    std::string format = "[%D %T] [%L] %M (%S)\r\n";
    std::int64_t max_file_size = 0;
    std::int64_t cache_size = 0;
    // Worked out from the texts above whenever they change.
    LogRecordLayout layout;
    LogRecordLayout name_layout;
    std::string fixed_name;  // the name when name_layout inserts nothing
  };
  struct TypeFileRec;

  template <class F>
  LoggerTypeFileWriter& ChangeSettings(F&& change);
  std::shared_ptr<const Settings> CurrentSettings() const;
  std::shared_ptr<TypeFileRec> TypeRec(std::string_view type);
  // Hands records of one type over; the queue pushes them with one lock.
  void PushRun(std::string_view type, std::vector<LogRecordRef>& run);
  void WriteBatch(TypeFileRec& typerec, const std::vector<LogRecordRef>& batch,
                  std::int64_t dropped);
  void OnTaskLogRec(TypeFileRec& typerec, const LogRecord& rec, const Settings& settings);
  ostrel::Error CheckFile(TypeFileRec& typerec, const LogRecord& rec, const Settings& settings);

  std::unique_ptr<LogTaskRunner> task_worker_;
  mutable ostrel::Mutex mu_;
  std::shared_ptr<const Settings> settings_ PEX_GUARDED_BY(mu_);
  ostrel::StringMap<std::shared_ptr<TypeFileRec>> type_map_ PEX_GUARDED_BY(mu_);
  LogLevelFilter filter_;
  std::atomic<bool> closed_{false};
  // Records of types closed already, and records offered after Close.
  std::atomic<std::int64_t> dropped_{0};
};

std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(std::string_view pattern);

}  // namespace goutils::utils
