// Catching panics around tasks and writing them to dump files. CatchPanic(fn, args...) runs
// fn and takes over anything it throws, as a deferred catcher would at the end of fn.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/panic.h"
#include "ostrel/value.h"

namespace ostrel {

// A caught panic: the default text form of its value and the call stack where it was thrown
// (for exceptions other than Panic, the stack where it was caught), turned into text only by
// whoever writes it down.
struct CaughtPanic {
  std::string value;
  StackTrace stack;
};

// Describes the exception being handled; call only inside a catch block.
CaughtPanic CurrentPanic();

template <class T>
concept PanicArgFunc = std::is_invocable_r_v<Value, const T&>;
template <class T>
concept PanicArgValue = std::constructible_from<Value, const T&> && !PanicArgFunc<T>;

// An extra argument handed to the panic handler with the panic: a value, or a function that
// gives one when the dump is written.
class PanicArg {
 public:
  template <PanicArgValue T>
  PanicArg(const T& v) : value_(v) {}
  template <PanicArgFunc F>
  PanicArg(const F& fn) : fn_(fn) {}

  // The value, calling the function form.
  Value Get() const { return fn_ ? fn_() : value_; }

 private:
  Value value_;
  std::function<Value()> fn_;
};

// While true (from process start) the base library's executors guard each task with
// CatchPanic; while false a panic passes on.
extern std::atomic<bool> PanicCatchEnabled;

using PanicCatchHandlerFunc = void (*)(const CaughtPanic&, std::span<const PanicArg>);
// The handler of caught panics; none (caught panics leave no trace) until
// EnablePanicRecordFile installs PanicRecordFile.
void SetPanicCatchHandler(PanicCatchHandlerFunc fn);
PanicCatchHandlerFunc PanicCatchHandler();

// Hands the exception being handled to the handler; call only inside a catch block.
void HandleCaughtPanic(std::span<const PanicArg> args = {});

// Runs fn. While PanicCatchEnabled is on, anything fn throws is taken over and handed to the
// handler with the extra arguments, and CatchPanic returns false; otherwise it passes on.
template <class F, class... A>
bool CatchPanic(F&& fn, const A&... args) {
  if (!PanicCatchEnabled.load(std::memory_order_relaxed)) {
    std::forward<F>(fn)();
    return true;
  }
  try {
    std::forward<F>(fn)();
    return true;
  } catch (...) {
    std::array<PanicArg, sizeof...(A)> list{PanicArg(args)...};
    HandleCaughtPanic(list);
    return false;
  }
}

// Turns catching on and records every caught panic in a dump file in `dir` (created when
// missing), named "<dir>/<program>-<pid>-dump-yyyymmdd-N.log".
void EnablePanicRecordFile(std::string_view dir);
std::string PanicDumpDir();
std::string PanicDumpPrefix();
// Writes one dump file (or, when it cannot be opened, the panic to standard error). The
// first extra argument, when a text, is written before the panic.
void PanicRecordFile(const CaughtPanic& panic, std::span<const PanicArg> args);

// A std::terminate handler: records what ended the process (the exception that escaped, with
// the stack where it was thrown, or the stack of the call) with the panic handler, or on
// standard error when there is none, and aborts. Installed by the program's main.
[[noreturn]] void TerminateWithDump();

}  // namespace ostrel
