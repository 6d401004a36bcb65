// The program's main sequence: preparing the process, the start-up and close hooks of the
// program, the wait for the end of the process and the closing steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ostrel/time.h"

namespace myproj::prjconf {

// The application close wait group: start-up takes a hold for the life of the process.
void AppCloseWgAdd(std::int64_t n);
void AppCloseWgDone();
// Returns once no hold remains or the end of the process was requested.
void AppCloseWgWait();
// Ends AppCloseWgWait whatever holds remain (the program's stop signals). Safe to call
// from any thread, more than once.
void RequestAppExit();
bool AppExitRequested();

// Pauses of the sequence, shortened by tests: after a refused start, after an unreadable
// declaration file, and before the close hook closes every plug-in.
struct ProgramPauses {
  ostrel::Duration failed_start{std::chrono::seconds(1)};
  ostrel::Duration appconf_error{std::chrono::seconds(1)};
  ostrel::Duration before_close{std::chrono::seconds(1)};
};
ProgramPauses& Pauses();

// Called by the start-up hook with the declaration file (empty when none) before the
// console and the declarations are loaded: the program registers its data sources there.
void SetBeforeDeclarations(std::function<void(const std::string& configfile)> fn);

// The program's package start: appends the start-up hook and the close hook.
void RegisterProgramHooks();
// Reads the flags and variables, starts the executors, creates the console, loads the
// declaration file and takes the process's hold. Always true.
bool AppStartupHook();
// Waits `before_close`, then closes every plug-in in the registry.
void AppCloseHook();

// The console declaration for the listen address (escaped as a JSON string).
std::string ConsoleDeclaration(std::string_view addr);

// Registers every top-level member of a JSON file as a factory variable holding its text
// (members of an array under their decimal positions); `accept` may refuse a member.
void LoadAppVarsFromFile(const std::string& file,
                         const std::function<bool(std::string_view, std::string_view)>& accept);

// Starts and checks the process-wide executors and logs the start state.
void PlgBaseInit();

// The last step: the fatal-record file, then the application logger; later log lines go to
// standard error.
void DeferProj();

// For a close that has run past its deadline: logs that it did and which plug-ins are still
// closing (id and type), then closes the logger, so that its lines are written out.
void LogOverdueClose(std::chrono::seconds deadline);

// The main sequence; its result is the exit code. The closing steps run however the
// sequence ends (a panic passes on after them).
int Run();

// Joins the default executors and background jobs, then stops the network runtime for good; the
// program's last step after Run.
void JoinProcessThreads();

}  // namespace myproj::prjconf
