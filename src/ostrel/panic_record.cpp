// Dump files of caught panics: one file per panic, numbered by a process-wide counter, and
// standard error when the file cannot be opened.
#include "ostrel/panic_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "ostrel/files.h"
#include "ostrel/format.h"
#include "ostrel/host_paths.h"
#include "ostrel/io.h"
#include "ostrel/mutex.h"
#include "ostrel/panic.h"
#include "ostrel/print_stderr.h"

namespace ostrel {

std::atomic<bool> PanicCatchEnabled{true};

namespace {

std::atomic<PanicCatchHandlerFunc> g_panic_catch_handler{nullptr};
std::atomic<std::int32_t> g_panic_dump_count{0};

struct PanicDumpNames {
  Mutex mu;
  std::string dir PEX_GUARDED_BY(mu);
  std::string prefix PEX_GUARDED_BY(mu);
};

PanicDumpNames& PanicDumpNamesSingleton() {
  static auto* names = new PanicDumpNames();
  return *names;
}

void WriteDumpText(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The first extra argument when it is a text (or a function giving one).
std::optional<std::string> PanicDataText(std::span<const PanicArg> args) {
  if (args.empty()) return std::nullopt;
  Value v = args[0].Get();
  if (v.kind() != Kind::String) return std::nullopt;
  return v.AsString();
}

}  // namespace

CaughtPanic CurrentPanic() {
  try {
    throw;
  } catch (const Panic& p) {
    return {p.Message(), p.Stack()};
  } catch (...) {
    return {CurrentExceptionText(), StackTrace::Capture(1)};
  }
}

void SetPanicCatchHandler(PanicCatchHandlerFunc fn) {
  g_panic_catch_handler.store(fn);
}

PanicCatchHandlerFunc PanicCatchHandler() {
  return g_panic_catch_handler.load();
}

void HandleCaughtPanic(std::span<const PanicArg> args) {
  PanicCatchHandlerFunc handler = g_panic_catch_handler.load();
  if (handler == nullptr) return;
  handler(CurrentPanic(), args);
}

void EnablePanicRecordFile(std::string_view dir) {
  PanicCatchEnabled.store(true);
  SetPanicCatchHandler(&PanicRecordFile);
  std::string folder(dir);
  if (!folder.empty()) {
    if (folder.back() != '/' && folder.back() != '\\') folder += PathSeparator;
    RegisterHostPath(folder, HostPathKind::kFolder);
    ForceCreatePath(folder);
  }
  std::string prefix =
      Sprintf("%s%s-%d-dump", folder, ExtractFileNameWithOutPathAndExt(ProgramPath()), ::getpid());
  PanicDumpNames& names = PanicDumpNamesSingleton();
  MutexLock lock(names.mu);
  names.dir = std::move(folder);
  names.prefix = std::move(prefix);
}

std::string PanicDumpDir() {
  PanicDumpNames& names = PanicDumpNamesSingleton();
  MutexLock lock(names.mu);
  return names.dir;
}

std::string PanicDumpPrefix() {
  PanicDumpNames& names = PanicDumpNamesSingleton();
  MutexLock lock(names.mu);
  return names.prefix;
}

void PanicRecordFile(const CaughtPanic& panic, std::span<const PanicArg> args) {
  Time now = Time::Now();
  std::int32_t n = g_panic_dump_count.fetch_add(1) + 1;
  std::string file = Sprintf("%s-%s-%d.log", PanicDumpPrefix(), now.Format("20060102"), n);
  std::string when = now.Format("2006-01-02 15:04:05.999");
  std::optional<std::string> data = PanicDataText(args);

  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) {
    std::string text = "存储异常文件失败: " + PathError("open", file, errno)->Error() + "\n";
    text += "捕捉到的异常: " + panic.value + "\n";
    if (data) text += *data + "\r\n";
    text += Sprintf("[%s]异常堆栈信息:%s\r\n", when, panic.stack.Text());
    PrintStderr(text);
    return;
  }
  std::string notice = "存储异常到文件:  " + file + "\n";
  std::fwrite(notice.data(), 1, notice.size(), stdout);
  std::fflush(stdout);
  std::string text;
  if (data) text += *data + "\r\n";
  text += Sprintf("[%s]:%s\r\n", when, panic.value);
  text.append(45, '-');
  text += "\r\n";
  text += panic.stack.Text();
  WriteDumpText(fd, text);
  ::close(fd);
}

void TerminateWithDump() {
  // A second failure while the dump is written must not start another one.
  static std::atomic<bool> entered{false};
  if (entered.exchange(true)) std::abort();
  CaughtPanic panic;
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (...) {
      panic = CurrentPanic();
    }
  } else {
    panic = {"std::terminate called without an exception", StackTrace::Capture()};
  }
  const std::array<PanicArg, 1> what{PanicArg(std::string("terminate: the process ends"))};
  if (PanicCatchHandlerFunc handler = PanicCatchHandler()) {
    handler(panic, what);
  } else {
    PrintStderr("terminate: the process ends: " + panic.value + "\n" + panic.stack.Text());
  }
  std::abort();
}

}  // namespace ostrel
