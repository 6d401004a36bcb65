// Panic handling of the application utilities: PanicHandler(fn) runs fn and records what it
// throws in "log/<program>-<pid>-N-yyyymmdd-dump.log"; GoFunc2 starts a job guarded by it.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <utility>

#include "ostrel/go.h"
#include "ostrel/panic_record.h"
#include "ostrel/value.h"

namespace goutils::utils {

using ostrel::CaughtPanic;
using ostrel::GetCurrentGoRoutineID;

// While true (from process start) GoFunc2 and the executors of this package guard their
// tasks with PanicHandler; while false a panic passes on.
extern std::atomic<bool> PanicRecoverEnabled;

// Offered every caught panic first (with the extra arguments); answering true ends its
// handling. Nothing in the program sets one.
using PanicHookFunc = std::function<bool(const CaughtPanic&, const ostrel::Args&)>;
void SetPanicHook(PanicHookFunc hook);

// Record the exception being handled; call only inside a catch block.
void HandlePanic();
void HandlePanicWithDebugString(std::string_view data);

// Runs fn and takes over anything it throws, whatever PanicRecoverEnabled says; false when
// a panic was caught.
template <class F>
bool PanicHandler(F&& fn) {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (...) {
    HandlePanic();
    return false;
  }
}
// The same, with a text (a handler's name or the message being handled) in the dump.
template <class F>
bool PanicHandlerWithDebugString(std::string_view data, F&& fn) {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (...) {
    HandlePanicWithDebugString(data);
    return false;
  }
}

// PanicHandler while PanicRecoverEnabled is on, fn bare otherwise.
void PanicRecoverGuard(const std::function<void()>& fn);

// Starts fn as a background job (ostrel::Go) guarded by PanicRecoverGuard.
inline void GoFunc2(std::function<void()> fn) {
  ostrel::Go(std::move(fn), &PanicRecoverGuard);
}

}  // namespace goutils::utils
