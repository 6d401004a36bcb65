// Process-level plumbing of the application utilities: start-up and close hooks, the debug
// switch, the package's folders and timer resolution, and the standard error redirection.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/clock.h"
#include "ostrel/error.h"
#include "ostrel/files.h"

namespace goutils::utils {

using ostrel::PathSeparator;

using StartupEvent = std::function<bool()>;
using CloseEvent = std::function<void()>;

// Hook lists: filled while the process starts and run on the main thread (no lock).
class AppHooks {
 public:
  void AppendStartupEvent(StartupEvent hook) { startup_.push_back(std::move(hook)); }
  void AppendCloseEvent(CloseEvent hook) { close_.push_back(std::move(hook)); }
  // Runs the start-up hooks in order; false at the first that answers false.
  bool DoAppStartup();
  // Runs every close hook in order, including hooks added while they run.
  void DoAppClose();

 private:
  std::vector<StartupEvent> startup_;
  std::vector<CloseEvent> close_;
};

// The process's hook lists, and the functions that use them.
AppHooks& DefaultAppHooks();
inline void AppendStartupEvent(StartupEvent hook) {
  DefaultAppHooks().AppendStartupEvent(std::move(hook));
}
inline void AppendCloseEvent(CloseEvent hook) {
  DefaultAppHooks().AppendCloseEvent(std::move(hook));
}
inline bool DoAppStartup() {
  return DefaultAppHooks().DoAppStartup();
}
inline void DoAppClose() {
  DefaultAppHooks().DoAppClose();
}

// 0 at start; set by the start sequence and the application control plug-in.
extern std::atomic<int> DebugMode;

// The folder of dump files, "log/" relative to the working directory.
std::string LogDir();
void SetLogDir(std::string dir);
// The absolute folder of the program file, taken at first use.
const std::string& StartDir();
// The measured resolution of a periodic timer; 2 ms until StartPackage measures it.
ostrel::Duration TickResolution();
// Ten ticks of a 2 ms ticker on `clock`, averaged.
ostrel::Duration MeasureTickResolution(ostrel::Clock& clock);

// The package start: takes StartDir and measures TickResolution. Called once by the program.
void StartPackage(ostrel::Clock& clock = ostrel::SystemClock());

// Makes standard error a duplicate of `fd`; the system's error when that fails.
ostrel::Error RedirectStderr(int fd);
// The end-of-process step that would close a fatal-record file; none is ever opened.
void DeferFatalRec();

}  // namespace goutils::utils
