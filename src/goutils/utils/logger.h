// The process logger interface ILogger, the call-site capture of its calls, the
// process-wide GlobalLogger, and DefaultLogger, which writes to standard error until the
// application logger is installed.
#pragma once

#include <array>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "goutils/utils/log_record.h"
#include "ostrel/format.h"

namespace goutils::utils {

// A format text that remembers where the call was written: loggers take it in place of a
// number of stack levels to skip. A function that logs on behalf of its caller takes a
// LogFormat itself and passes it on, so the record names the caller's line.
struct LogFormat {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> LogFormat(
      const S& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

// The first argument of a print-style call, which carries the call site the same way.
struct LogArg {
  template <class T>
  LogArg(const T& value, std::source_location where = std::source_location::current())
      : arg(value), where(where) {}
  ostrel::FmtArg arg;
  std::source_location where;
};

// Which operation made a call; DefaultLogger prints them differently.
enum class LogCallKind : std::uint8_t {
  Print,       // Debug, Info, Warn, Err: the arguments joined
  Format,      // Debugf, Infof, Warnf, Errf
  TypeFormat,  // DebugTypef, InfoTypef, WarnTypef, ErrTypef
  Msg,         // Msgf
};

struct LogCall {
  LogCallKind kind;
  LogLevel level;
  std::string_view type;
  std::string_view format;
  std::span<const ostrel::FmtArg> args;
  std::source_location where;
};

class ILogger {
 public:
  virtual ~ILogger() = default;
  virtual void Close() = 0;
  // False when no output takes the level, so the call can skip building its message.
  virtual bool LevelEnabled(LogLevel) const { return true; }
  virtual void Log(const LogCall& call) = 0;

  template <class... A>
  void Debug(LogArg first, const A&... rest) {
    Print(kLogDebug, first, rest...);
  }
  template <class... A>
  void Info(LogArg first, const A&... rest) {
    Print(kLogInfo, first, rest...);
  }
  template <class... A>
  void Warn(LogArg first, const A&... rest) {
    Print(kLogWarn, first, rest...);
  }
  template <class... A>
  void Err(LogArg first, const A&... rest) {
    Print(kLogError, first, rest...);
  }
  template <class... A>
  void Debugf(LogFormat format, const A&... args) {
    Call(LogCallKind::Format, kLogDebug, {}, format, args...);
  }
  template <class... A>
  void Infof(LogFormat format, const A&... args) {
    Call(LogCallKind::Format, kLogInfo, {}, format, args...);
  }
  template <class... A>
  void Warnf(LogFormat format, const A&... args) {
    Call(LogCallKind::Format, kLogWarn, {}, format, args...);
  }
  template <class... A>
  void Errf(LogFormat format, const A&... args) {
    Call(LogCallKind::Format, kLogError, {}, format, args...);
  }
  template <class... A>
  void DebugTypef(std::string_view type, LogFormat format, const A&... args) {
    Call(LogCallKind::TypeFormat, kLogDebug, type, format, args...);
  }
  template <class... A>
  void InfoTypef(std::string_view type, LogFormat format, const A&... args) {
    Call(LogCallKind::TypeFormat, kLogInfo, type, format, args...);
  }
  template <class... A>
  void WarnTypef(std::string_view type, LogFormat format, const A&... args) {
    Call(LogCallKind::TypeFormat, kLogWarn, type, format, args...);
  }
  template <class... A>
  void ErrTypef(std::string_view type, LogFormat format, const A&... args) {
    Call(LogCallKind::TypeFormat, kLogError, type, format, args...);
  }
  // The record names the line that wrote the format (see LogFormat).
  template <class... A>
  void Msgf(std::string_view type, LogLevel level, LogFormat format, const A&... args) {
    Call(LogCallKind::Msg, level, type, format, args...);
  }

 protected:
  template <class... A>
  void Call(LogCallKind kind, LogLevel level, std::string_view type, const LogFormat& format,
            const A&... args) {
    if (!LevelEnabled(level)) return;
    std::array<ostrel::FmtArg, sizeof...(A)> list{ostrel::FmtArg(args)...};
    Log(LogCall{kind, level, type, format.text, list, format.where});
  }

 private:
  template <class... A>
  void Print(LogLevel level, const LogArg& first, const A&... rest) {
    if (!LevelEnabled(level)) return;
    std::array<ostrel::FmtArg, 1 + sizeof...(A)> list{first.arg, ostrel::FmtArg(rest)...};
    Log(LogCall{LogCallKind::Print, level, {}, {}, list, first.where});
  }
};

// Writes each call at once to standard error, as "2006/01/02 15:04:05 text"; the type is
// not printed. Formats even without arguments.
class DefaultLogger final : public ILogger {
 public:
  void Close() override {}
  void Log(const LogCall& call) override;
};

// The process logger: a DefaultLogger until SetLogger installs another.
ILogger& GlobalLogger();
// Installs the logger for every later call; null goes back to the DefaultLogger. A logger
// once installed is kept alive for the rest of the process, as calls may still be using it.
void SetLogger(std::shared_ptr<ILogger> logger);

// "[file.cpp:0042]": the base name of the call site's file and its line.
std::string GetCallerInfo(std::source_location where = std::source_location::current());

}  // namespace goutils::utils
