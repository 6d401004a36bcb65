// Hook lists and package values of the application utilities; the tick resolution is
// measured on a Ticker so that tests can pass their own clock.
#include "goutils/utils/app_hooks.h"

#include <unistd.h>

#include <cerrno>

#include "ostrel/io.h"
#include "ostrel/mutex.h"
#include "ostrel/ticker.h"

namespace goutils::utils {

std::atomic<int> DebugMode{0};

namespace {

struct AppPackageValues {
  ostrel::Mutex mu;
  std::string log_dir PEX_GUARDED_BY(mu) = "log/";
  std::atomic<std::int64_t> tick_resolution_ns{2000000};
};

AppPackageValues& PackageValues() {
  static auto* values = new AppPackageValues();
  return *values;
}

}  // namespace

bool AppHooks::DoAppStartup() {
  for (std::size_t i = 0; i < startup_.size(); i++) {
    if (!startup_[i]()) return false;
  }
  return true;
}

void AppHooks::DoAppClose() {
  for (std::size_t i = 0; i < close_.size(); i++)
    close_[i]();
}

AppHooks& DefaultAppHooks() {
  static auto* hooks = new AppHooks();
  return *hooks;
}

std::string LogDir() {
  AppPackageValues& values = PackageValues();
  ostrel::MutexLock lock(values.mu);
  return values.log_dir;
}

void SetLogDir(std::string dir) {
  AppPackageValues& values = PackageValues();
  ostrel::MutexLock lock(values.mu);
  values.log_dir = std::move(dir);
}

const std::string& StartDir() {
  static const auto* dir = new std::string(ostrel::GetExecuteFileDirectory());
  return *dir;
}

ostrel::Duration TickResolution() {
  return ostrel::Duration(PackageValues().tick_resolution_ns.load());
}

ostrel::Duration MeasureTickResolution(ostrel::Clock& clock) {
  ostrel::Ticker ticker(std::chrono::milliseconds(2), clock);
  ostrel::MonoTime start = clock.Mono();
  for (int i = 0; i < 10; i++)
    ticker.Wait();
  return (clock.Mono() - start) / 10;
}

void StartPackage(ostrel::Clock& clock) {
  StartDir();
  PackageValues().tick_resolution_ns.store(MeasureTickResolution(clock).count());
}

ostrel::Error RedirectStderr(int fd) {
  if (::dup2(fd, STDERR_FILENO) < 0) return ostrel::ErrnoError(errno);
  return nullptr;
}

// No part of the program opens a fatal-record file, so there is never one to close.
void DeferFatalRec() {}

}  // namespace goutils::utils
