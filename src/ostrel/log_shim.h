// The base library's minimal logging, for use before (or without) the application logger:
// a Logger interface, SysLogger with a level filter, and one replaceable output function.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/format.h"

namespace ostrel {

using LogLevel = std::int8_t;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void LogPrintList(LogLevel level, std::string_view format,
                            std::span<const FmtArg> args) = 0;
  // Formats printf-style (also without arguments, so "%%" prints "%").
  template <class... A>
  void LogPrintf(LogLevel level, std::string_view format, const A&... args) {
    std::array<FmtArg, sizeof...(A)> list{FmtArg(args)...};
    LogPrintList(level, format, list);
  }
};

// Drops records below its show level and hands the rest to the package's output function.
class SysLogger : public Logger {
 public:
  SysLogger(std::string sender, LogLevel showlvl, int skiplvl)
      : sender_(std::move(sender)), showlvl_(showlvl), skiplvl_(skiplvl) {}
  void SetShowLvl(LogLevel level) { showlvl_.store(level); }
  void LogPrintList(LogLevel level, std::string_view format, std::span<const FmtArg> args) override;

 private:
  std::string sender_;
  std::atomic<LogLevel> showlvl_;
  int skiplvl_;
};

// The package's SysLogger: no sender, show level 0, skip level 2.
SysLogger& DefaultSysLogger();

// The package's output: (call levels to skip, level, sender, text).
using LogOutputFunc = std::function<void(int, LogLevel, std::string_view, std::string_view)>;
void SetLogOutputFunc(LogOutputFunc fn);
void LogOutput(int skip, LogLevel level, std::string_view sender, std::string_view text);
// The default output: "2006/01/02 15:04:05 text" and a line feed (unless the text ends with
// one) on standard error; level and sender are not printed.
void DefaultLogOutput(int skip, LogLevel level, std::string_view sender, std::string_view text);

void LogPrintList(std::string_view format, std::span<const FmtArg> args);
template <class... A>
void LogPrintf(std::string_view format, const A&... args) {
  std::array<FmtArg, sizeof...(A)> list{FmtArg(args)...};
  LogPrintList(format, list);
}

}  // namespace ostrel
