// Short background jobs: Go() hands a job to the process's bounded job pool, run under a
// panic guard; the pool is joined at exit. Long-lived loops belong in a std::jthread.
#pragma once

#include <cstdint>
#include <functional>

namespace ostrel {

// Runs a job under the panic catching of its caller's package; what escapes the guard ends
// the process, as an uncaught panic does.
using JobGuard = void (*)(const std::function<void()>& job);

// The base library's guard: CatchPanic while PanicCatchEnabled is on.
void CatchPanicGuard(const std::function<void()>& job);

// Starts fn as a background job under `guard`. Jobs start at once while fewer than
// kMaxJobThreads are busy; beyond that they wait in order for a free thread.
void Go(std::function<void()> fn, JobGuard guard = &CatchPanicGuard);
inline constexpr int kMaxJobThreads = 64;

// Waits until every job started by Go has ended and joins the pool's threads; a later Go
// starts new ones. The program calls it once after its close hooks.
void JoinBackgroundJobs();
// Jobs started by Go that have not ended.
std::int64_t BackgroundJobCount();

// A number for the calling thread, distinct per thread, from 1 in order of first use.
std::uint64_t GetCurrentGoRoutineID();

}  // namespace ostrel
