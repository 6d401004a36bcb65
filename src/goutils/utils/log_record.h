// Log records of the process logger: levels and their texts, the record, its layout by a
// record format (FormatLogRecord), and the writer interface that receives records.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/utils/logop.h"
#include "ostrel/bytes.h"
#include "ostrel/time.h"

namespace goutils::utils {

// 0 to 7: "LV0", "LV1", "DEBG", "TRAC", "INFO", "WARN", "EROR", "LogLV7".
using LogLevel = std::int64_t;
// A writer's filter operator: 0 every level, 1 equal, 2 at least, 3 at most (IsFilter).
using LogOp = std::uint8_t;

inline constexpr LogLevel kLogDebug = 2;
inline constexpr LogLevel kLogInfo = 4;
inline constexpr LogLevel kLogWarn = 5;
inline constexpr LogLevel kLogError = 6;

// The level's text; levels outside 0 to 7 print as "LV" and the number.
std::string LogLevelText(LogLevel level);

// One log entry, never changed once queued.
struct LogRecord {
  LogLevel Level = 0;
  // Local time of the logging call.
  ostrel::Time Created;
  // The call site; none (line 0) for raw messages.
  std::source_location Where{};
  std::string Typestr;
  std::string Msg;
  // Raw bytes of LogMsgRaw; no writer prints them.
  ostrel::Bytes Buf;

  // "<source folder>/<qualified function>:<line>", e.g.
  // "plg/plgbase/plg::plgbase::PlgBase::Msgf:120"; empty without a call site.
  std::string Source() const;
};
using LogRecordRef = std::shared_ptr<const LogRecord>;

// The record written where records were lost: level 5, the type, "N records dropped".
LogRecordRef DroppedRecordsNotice(std::int64_t dropped, std::string_view type,
                                  ostrel::Time created);

// The function name of a call site without return type, parameters and template
// arguments list: "static std::string ns::T::F(int) const" gives "ns::T::F".
std::string QualifiedFunctionName(std::string_view pretty_name);

// A record format taken apart once, for laying out many records: see FormatLogRecord.
class LogRecordLayout {
 public:
  explicit LogRecordLayout(std::string_view format = {});
  // Appends the record laid out; for file names (for_file_name) every inserted text is escaped
  // with EscapeLogFileText.
  void Append(std::string& out, const LogRecord& rec, bool for_file_name = false) const;
  // False when every record gives the same text (the format inserts nothing).
  bool PerRecord() const { return per_record_; }
  // Every text the layout can give, with `any` standing for each text it inserts.
  std::string Pattern(std::string_view any) const;

 private:
  struct Piece {
    char verb;  // the letter after "%"; 0 for the text before the first "%"
    std::string text;
  };
  std::vector<Piece> pieces_;
  bool per_record_ = false;
};

// The record laid out by the format: %D yyyy-mm-dd, %E yyyymmdd, %d yy-mm-dd, %e yymmdd,
// %T hh:mm:ss and the zone, %t hh:mm, %L level text, %M message, %P type, %S source, %s the
// source after its last "/"; inserted texts as one line (AppendLogLineText). Any other letter after
// "%" prints nothing, and "%%" nothing. An empty format or no record gives the empty text.
std::string FormatLogRecord(std::string_view format, const LogRecordRef& rec);
// The same, appended to out. For file names (for_file_name) every inserted text is escaped
// with EscapeLogFileText.
void AppendLogRecord(std::string& out, std::string_view format, const LogRecord& rec,
                     bool for_file_name = false);

// Appends the text as one line of a log: line feed and carriage return become "\n" and
// "\r", other control characters "\xNN" (C1 controls "\u00NN"); tabs and every other byte
// stay. A message or type from outside (a file name with CR LF) cannot forge log lines.
void AppendLogLineText(std::string& out, std::string_view text);

// The text as one line and one element of a path, different texts giving different names:
// "%", "/", "\\", control characters and leading dots become "%" and two upper-case
// hexadecimal digits ("../a" gives "%2E%2E%2Fa"); every other byte stays as it is.
std::string EscapeLogFileText(std::string_view text);

class ILogWriter {
 public:
  virtual ~ILogWriter() = default;
  virtual void Close() = 0;
  virtual void LogWrite(const LogRecordRef& rec) = 0;
  // Whether the writer may take a record of this level; loggers skip calls that no writer
  // takes. A writer whose answer changes calls NoteLogFilterChange().
  virtual bool PassesLevel(LogLevel) const { return true; }
  // Takes several records at once, in order, as LogWrite would one by one; false when the
  // writer takes them only through LogWrite (the default), so the logger calls that instead.
  virtual bool LogWriteBatch(std::span<const LogRecordRef>) { return false; }
  // Records the writer took and lost (its runner refused them, or it was closed).
  virtual std::int64_t DroppedRecords() const { return 0; }
};

// Counts changes of writer filters, so that loggers know when to ask their writers again.
std::uint64_t LogFilterEpoch();
void NoteLogFilterChange();

// The level filter of a writer: level and operator, both 0 (every record) at first.
class LogLevelFilter {
 public:
  void Set(LogLevel level, LogOp op) {
    level_.store(level, std::memory_order_relaxed);
    op_.store(op, std::memory_order_relaxed);
    NoteLogFilterChange();
  }
  bool Passes(LogLevel level) const {
    return IsFilter(op_.load(std::memory_order_relaxed), level_.load(std::memory_order_relaxed),
                    level);
  }

 private:
  std::atomic<LogLevel> level_{0};
  std::atomic<LogOp> op_{0};
};

}  // namespace goutils::utils
