// The dump files of this package: a sequence number shared by both handlers, the folder
// made when missing, and the dump echoed to standard output.
#include "goutils/utils/panic_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "goutils/utils/app_hooks.h"
#include "ostrel/atomic_snapshot.h"
#include "ostrel/files.h"
#include "ostrel/format.h"
#include "ostrel/host_paths.h"
#include "ostrel/io.h"
#include "ostrel/print_stderr.h"
#include "ostrel/timeutil.h"

namespace goutils::utils {

std::atomic<bool> PanicRecoverEnabled{true};

namespace {

using PanicHookPtr = std::shared_ptr<const PanicHookFunc>;

ostrel::AtomicSnapshot<const PanicHookFunc>& PanicHookSlot() {
  static auto* slot = new ostrel::AtomicSnapshot<const PanicHookFunc>();
  return *slot;
}

std::atomic<std::int32_t> g_app_dump_count{0};

void WriteText(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PrintOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool OfferToHook(const CaughtPanic& panic, const ostrel::Args& args) {
  PanicHookPtr hook = PanicHookSlot().Load();
  return hook && *hook && (*hook)(panic, args);
}

// Opens the next dump file; fills `file` with its name.
int OpenAppDumpFile(std::string& file, ostrel::Error& err) {
  std::string dir = LogDir();
  std::string program = ostrel::ExtractFileNameWithOutPathAndExt(ostrel::ProgramPath());
  ostrel::Time now = ostrel::Time::Now();
  std::int32_t n = g_app_dump_count.fetch_add(1) + 1;
  if (!dir.empty()) ostrel::RegisterHostPath(dir, ostrel::HostPathKind::kFolder);
  ostrel::ForceCreatePath(dir);
  file = ostrel::Sprintf("%s%s-%d-%d-%s-dump.log", dir, program, ::getpid(), n,
                         now.Format("20060102"));
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) err = ostrel::PathError("open", file, errno);
  return fd;
}

}  // namespace

void SetPanicHook(PanicHookFunc hook) {
  PanicHookSlot().Store(hook ? std::make_shared<const PanicHookFunc>(std::move(hook)) : nullptr);
}

void HandlePanic() {
  CaughtPanic panic = ostrel::CurrentPanic();
  if (OfferToHook(panic, {})) return;
  std::string file;
  ostrel::Error err;
  int fd = OpenAppDumpFile(file, err);
  const std::string stack = panic.stack.Text();
  if (fd < 0) {
    ostrel::PrintStderr("存储异常文件失败: " + err->Error() + "\n捕捉到的异常: " + panic.value +
                        "\n异常堆栈信息: " + stack + "\n");
    return;
  }
  PrintOut("存储异常到文件:  " + file + "\n");
  WriteText(fd, ostrel::Sprintf("[%s]:%s\r\n", ostrel::NowString(), panic.value) + "========\r\n" +
                    stack);
  PrintOut("has error\n" + panic.value + "\ndebug stack output:\n" + stack + "\n");
  ::close(fd);
}

void HandlePanicWithDebugString(std::string_view data) {
  CaughtPanic panic = ostrel::CurrentPanic();
  if (OfferToHook(panic, {ostrel::Value(data)})) return;
  std::string file;
  ostrel::Error err;
  int fd = OpenAppDumpFile(file, err);
  const std::string stack = panic.stack.Text();
  if (fd < 0) {
    PrintOut("存储异常文件失败: " + err->Error() + "\n捕捉到的异常: " + panic.value +
             "\n异常堆栈信息: " + stack + "\n数据: " + std::string(data) + "\n");
    return;
  }
  PrintOut("存储异常到文件:  " + file + "\n");
  WriteText(fd, panic.value + "\r\n========\r\n");
  PrintOut("has error\n" + panic.value + "\ndebug stack output:\n");
  WriteText(fd, stack + "\n数据:" + std::string(data));
  ::close(fd);
}

void PanicRecoverGuard(const std::function<void()>& fn) {
  if (PanicRecoverEnabled.load(std::memory_order_relaxed)) {
    PanicHandler(fn);
  } else {
    fn();
  }
}

}  // namespace goutils::utils
