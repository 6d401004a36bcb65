// Panic handling of the application utilities: dump file names and lines, the hook, the
// switch, and GoFunc2 jobs that end by a panic.
#include "goutils/utils/panic_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "goutils/utils/app_hooks.h"
#include "ostrel/files.h"
#include "ostrel/format.h"
#include "ostrel/panic.h"
#include "ostrel/wait_group.h"
#include "testutil/files.h"

namespace goutils::utils {
namespace {

namespace fs = std::filesystem;

using testutil::ReadWholeFile;

class AppPanicTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_log_dir_ = LogDir();
    SetLogDir(dir_.string() + "/");
  }
  void TearDown() override {
    SetLogDir(saved_log_dir_);
    SetPanicHook(nullptr);
    PanicRecoverEnabled = true;
  }
  // The dump files by their sequence number.
  std::map<int, fs::path> Dumps() const {
    std::map<int, fs::path> out;
    if (!fs::exists(dir_)) return out;
    // <program>-<pid>-N-yyyymmdd-dump.log
    std::string head = ostrel::Sprintf(
        "%s-%d-", ostrel::ExtractFileNameWithOutPathAndExt(ostrel::ProgramPath()), ::getpid());
    std::string tail = "-" + ostrel::Time::Now().Format("20060102") + "-dump.log";
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string file = e.path().filename().string();
      EXPECT_TRUE(file.starts_with(head) && file.ends_with(tail)) << file;
      std::string n = file.substr(head.size(), file.size() - head.size() - tail.size());
      EXPECT_TRUE(!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) << file;
      out[std::stoi(n)] = e.path();
    }
    return out;
  }

  // Not there yet: the handler makes it on demand.
  testutil::TempFolder tmp_;
  const fs::path dir_ = tmp_.Dir() / "dumps";
  std::string saved_log_dir_;
};

TEST_F(AppPanicTest, DumpFileLines) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(PanicHandler([] { throw ostrel::Panic("boom"); }));
  EXPECT_FALSE(PanicHandler([] { throw std::out_of_range("second"); }));
  EXPECT_TRUE(PanicHandler([] {}));
  std::string out = testing::internal::GetCapturedStdout();

  auto dumps = Dumps();  // the folder was made on demand
  ASSERT_EQ(dumps.size(), 2u);
  EXPECT_EQ(std::next(dumps.begin())->first, dumps.begin()->first + 1);
  std::string first = ReadWholeFile(dumps.begin()->second);
  // "[2006-01-02 15:04:05]:boom", the line of equals signs, the stack.
  ASSERT_GT(first.size(), 38u) << first;
  EXPECT_EQ(first[0], '[');
  EXPECT_TRUE(ostrel::ParseTime("2006-01-02 15:04:05", first.substr(1, 19)).ok()) << first;
  EXPECT_EQ(first.substr(20, 18), "]:boom\r\n========\r\n") << first;
  EXPECT_NE(ReadWholeFile(std::next(dumps.begin())->second).find("]:second\r\n========\r\n"),
            std::string::npos);
  EXPECT_NE(out.find("存储异常到文件:  " + dumps.begin()->second.string() +
                     "\nhas error\nboom\ndebug stack output:\n"),
            std::string::npos)
      << out;
}

TEST_F(AppPanicTest, DebugStringDump) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(PanicHandlerWithDebugString("WsHttpService-onHttpHandle",
                                           [] { throw ostrel::Panic("bad frame"); }));
  std::string out = testing::internal::GetCapturedStdout();
  auto dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  std::string text = ReadWholeFile(dumps.begin()->second);
  EXPECT_EQ(text.rfind("bad frame\r\n========\r\n", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with("\n数据:WsHttpService-onHttpHandle")) << text;
  EXPECT_TRUE(out.ends_with("has error\nbad frame\ndebug stack output:\n")) << out;
}

TEST_F(AppPanicTest, UnopenableFile) {
  std::ofstream(dir_.string()) << "a file where the folder should be";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(PanicHandler([] { throw ostrel::Panic("lost"); }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("存储异常文件失败: open " + dir_.string() + "/", 0), 0u) << err;
  EXPECT_NE(err.find(": not a directory\n捕捉到的异常: lost\n异常堆栈信息: "), std::string::npos)
      << err;

  testing::internal::CaptureStdout();
  PanicHandlerWithDebugString("ctx", [] { throw ostrel::Panic("lost too"); });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("捕捉到的异常: lost too\n异常堆栈信息: "), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\n数据: ctx\n")) << out;
  fs::remove(dir_);
}

TEST_F(AppPanicTest, HookClaimsPanics) {
  std::vector<std::string> claimed;
  SetPanicHook([&](const CaughtPanic& p, const ostrel::Args& args) {
    claimed.push_back(p.value + (args.empty() ? "" : "|" + args[0].AsString()));
    return true;
  });
  PanicHandler([] { throw ostrel::Panic("one"); });
  PanicHandlerWithDebugString("data", [] { throw ostrel::Panic("two"); });
  EXPECT_EQ(claimed, (std::vector<std::string>{"one", "two|data"}));
  EXPECT_TRUE(Dumps().empty());
}

TEST_F(AppPanicTest, GoFunc2EndsOnlyThePanickingJob) {
  testing::internal::CaptureStdout();
  std::atomic<int> ok{0};
  ostrel::WaitGroup wg;
  wg.Add(11);
  GoFunc2([&] {
    wg.Done();
    throw ostrel::Panic("job panicked");
  });
  for (int i = 0; i < 10; i++) {
    GoFunc2([&] {
      ok++;
      wg.Done();
    });
  }
  wg.Wait();
  ostrel::JoinBackgroundJobs();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ok.load(), 10);
  auto dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(ReadWholeFile(dumps.begin()->second).find("]:job panicked\r\n"), std::string::npos);
}

TEST(AppPanicDeathTest, DisabledRecoveryLetsThePanicThrough) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PanicRecoverEnabled = false;
        GoFunc2([] { throw ostrel::Panic("not caught"); });
        ostrel::JoinBackgroundJobs();
      },
      "");
}

}  // namespace
}  // namespace goutils::utils
