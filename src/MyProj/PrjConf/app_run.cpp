// The main sequence of the program, the application close wait group and the closing steps.
#include "MyProj/PrjConf/app_run.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "goutils/dnet/net_runtime.h"
#include "goutils/proj/log_config.h"
#include "goutils/utils/app_hooks.h"
#include "goutils/utils/logger.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/safe_logger.h"
#include "ostrel/go.h"
#include "ostrel/golog/multi_file.h"
#include "ostrel/gotask/grouptask/group_task.h"
#include "ostrel/log_shim.h"
#include "ostrel/numconv.h"
#include "ostrel/panic_record.h"
#include "ostrel/program_args.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/wait_group.h"
#include "plg/plgbase/closing_plugs.h"

namespace myproj::prjconf {
namespace {

// The debug text of this build.
constexpr std::string_view kDebugText = "0";
// How long a close past its deadline waits for the logger to write out its last lines.
constexpr std::chrono::seconds kLogFlushLimit{5};

struct CloseWaitGroup {
  ostrel::Mutex mu;
  std::condition_variable cv;
  std::int64_t count PEX_GUARDED_BY(mu) = 0;
  bool exit_requested PEX_GUARDED_BY(mu) = false;
};

CloseWaitGroup& CloseWg() {
  static auto* wg = new CloseWaitGroup;  // never destroyed: signal threads may still use it
  return *wg;
}

ostrel::Mutex logger_mu;
std::shared_ptr<goutils::utils::SafeLogger>& AppLogger() PEX_REQUIRES(logger_mu) {
  static auto* logger = new std::shared_ptr<goutils::utils::SafeLogger>;
  return *logger;
}

void StartProjWithoutFataLog() {
  goutils::utils::PanicRecoverEnabled.store(true);
  ostrel::LogPrintf("create panic log path");
  ostrel::EnablePanicRecordFile("log");
  // The logger writes through the default worker groups: make them as the start-up wants
  // them (dispatcher mode, 2 to 32 workers) before it does.
  (void)goutils::utils::CheckInitialDefaultWorkers(2, 2, 32, 8192);
  auto logger = goutils::proj::CreateAppLogger();
  ostrel::MutexLock lock(logger_mu);
  AppLogger() = std::move(logger);
}

// The closing steps of Run: close hooks, log files, the logger.
struct ClosingSteps {
  ~ClosingSteps() {
    goutils::utils::DoAppClose();
    ostrel::golog::DefaultMultiFile().Close();
    DeferProj();
  }
};

}  // namespace

void AppCloseWgAdd(std::int64_t n) {
  auto& wg = CloseWg();
  ostrel::MutexLock lock(wg.mu);
  wg.count += n;
  if (wg.count < 0) throw ostrel::Panic("sync: negative WaitGroup counter");
  if (wg.count == 0) wg.cv.notify_all();
}

void AppCloseWgDone() {
  AppCloseWgAdd(-1);
}

void AppCloseWgWait() {
  auto& wg = CloseWg();
  ostrel::MutexLock lock(wg.mu);
  wg.cv.wait(lock.Native(), [&] {
    wg.mu.AssertHeld();
    return wg.count == 0 || wg.exit_requested;
  });
}

void RequestAppExit() {
  auto& wg = CloseWg();
  ostrel::MutexLock lock(wg.mu);
  wg.exit_requested = true;
  wg.cv.notify_all();
}

bool AppExitRequested() {
  auto& wg = CloseWg();
  ostrel::MutexLock lock(wg.mu);
  return wg.exit_requested;
}

ProgramPauses& Pauses() {
  static ProgramPauses pauses;
  return pauses;
}

void DeferProj() {
  goutils::utils::DeferFatalRec();
  std::shared_ptr<goutils::utils::SafeLogger> logger;
  {
    ostrel::MutexLock lock(logger_mu);
    logger = std::move(AppLogger());
  }
  if (!logger) return;
  // What is logged from here on (threads still ending, a close that runs past its deadline)
  // goes to standard error instead of a logger that refuses it.
  goutils::utils::SetLogger(nullptr);
  logger->Close();
}

void LogOverdueClose(std::chrono::seconds deadline) {
  auto& log = goutils::utils::GlobalLogger();
  log.WarnTypef("STATE", "closing took over %d s: exiting", static_cast<int>(deadline.count()));
  for (const plg::plgbase::ClosingPlug& plug : plg::plgbase::PlugsStillClosing())
    log.WarnTypef("STATE", "[%s] still closing, type:%s", plug.id, plug.type);
  // The close writes out what the logger holds; a writer that hangs as well is waited for a
  // few seconds only. A thread of its own: the job pool may be full of the jobs that hang.
  auto flushed = std::make_shared<ostrel::WaitGroup>();
  flushed->Add(1);
  std::thread([&log, flushed] {
    log.Close();
    flushed->Done();
  }).detach();
  (void)flushed->WaitFor(kLogFlushLimit);  // past it the lines are as far as they got
}

int Run() {
  auto debug = ostrel::ParseInt64(kDebugText);
  goutils::utils::DebugMode.store(debug ? static_cast<int>(*debug) : 1);
  if (goutils::utils::DebugMode.load() == 1) {
    goutils::utils::GlobalLogger().InfoTypef("STATE", "args: %v", ostrel::ProgramArgs());
  }
  StartProjWithoutFataLog();
  ClosingSteps closing;
  if (!goutils::utils::DoAppStartup()) {
    goutils::utils::GlobalLogger().InfoTypef("STATE", "启动DoAppStartup, 程序正常退出");
    std::this_thread::sleep_for(Pauses().failed_start);
    return 0;
  }
  AppCloseWgWait();
  return 0;
}

void JoinProcessThreads() {
  // The network runtime goes last: jobs still closing connections wait for its threads to end
  // them, and once stopped it never starts again.
  goutils::utils::DefaultWorkers().Stop();
  ostrel::gotask::grouptask::DefaultGroupTask().Stop();
  ostrel::JoinBackgroundJobs();
  goutils::dnet::ShutdownNetRuntime();
}

}  // namespace myproj::prjconf
