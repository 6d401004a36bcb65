// Caught panics and their dump files, including a panic inside a background job that must
// end only that job.
#include "ostrel/panic_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "ostrel/files.h"
#include "ostrel/format.h"
#include "ostrel/go.h"
#include "ostrel/panic.h"
#include "ostrel/wait_group.h"
#include "testutil/files.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using testutil::ReadWholeFile;

// The number at the end of a dump file's name.
int DumpFileNumber(const fs::path& p) {
  std::string stem = p.stem().string();
  return std::stoi(stem.substr(stem.rfind('-') + 1));
}

// "2006-01-02 15:04:05" with an optional ".999" of one to three digits.
bool IsDumpTimeText(std::string_view t) {
  auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (t.size() < 19) return false;
  std::string_view fixed = t.substr(0, 19);
  for (std::size_t i = 0; i < fixed.size(); i++) {
    char want = "####-##-## ##:##:##"[i];
    if (want == '#' ? !digits(fixed.substr(i, 1)) : fixed[i] != want) return false;
  }
  std::string_view frac = t.substr(19);
  return frac.empty() || (frac[0] == '.' && frac.size() <= 4 && digits(frac.substr(1)));
}

class PanicDumpTest : public testing::Test {
 protected:
  void SetUp() override { EnablePanicRecordFile(dir_.string()); }
  void TearDown() override { SetPanicCatchHandler(nullptr); }
  // The dump files, sorted by their number.
  std::vector<fs::path> Dumps() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_))
      out.push_back(e.path());
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
      return DumpFileNumber(a) < DumpFileNumber(b);
    });
    return out;
  }

  // Not there yet: EnablePanicRecordFile makes it.
  testutil::TempFolder tmp_;
  const fs::path dir_ = tmp_.Dir() / "dumps";
};

TEST_F(PanicDumpTest, NamesAndContent) {
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_EQ(PanicDumpDir(), dir_.string() + "/");
  std::string prefix = Sprintf("%s/%s-%d-dump", dir_.string(),
                               ExtractFileNameWithOutPathAndExt(ProgramPath()), ::getpid());
  EXPECT_EQ(PanicDumpPrefix(), prefix);

  EXPECT_FALSE(CatchPanic([] { throw Panic("boom"); }, "while handling x"));
  EXPECT_FALSE(
      CatchPanic([] { throw std::runtime_error("plain"); }, [] { return Value("lazy data"); }));
  EXPECT_TRUE(CatchPanic([] {}));

  auto dumps = Dumps();
  ASSERT_EQ(dumps.size(), 2u);
  int n = DumpFileNumber(dumps[0]);
  std::string today = Time::Now().Format("20060102");
  EXPECT_EQ(dumps[0].string(), Sprintf("%s-%s-%d.log", prefix, today, n));
  EXPECT_EQ(dumps[1].string(), Sprintf("%s-%s-%d.log", prefix, today, n + 1));

  std::string first = ReadWholeFile(dumps[0]);
  std::string head = "while handling x\r\n[";
  std::string after_time = "]:boom\r\n" + std::string(45, '-') + "\r\n";
  std::size_t time_end = first.find(after_time);
  ASSERT_EQ(first.rfind(head, 0), 0u) << first;
  ASSERT_NE(time_end, std::string::npos) << first;
  EXPECT_TRUE(IsDumpTimeText(std::string_view(first).substr(head.size(), time_end - head.size())))
      << first;
  EXPECT_GT(first.size(), time_end + after_time.size()) << "no stack: " << first;
  std::string second = ReadWholeFile(dumps[1]);
  EXPECT_EQ(second.rfind("lazy data\r\n[", 0), 0u) << second;
  EXPECT_NE(second.find("]:plain\r\n"), std::string::npos) << second;
  EXPECT_EQ(fs::status(dumps[0]).permissions() & fs::perms::others_all, fs::perms::none);
}

TEST_F(PanicDumpTest, UnopenableFileGoesToStderr) {
  fs::remove_all(dir_);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(CatchPanic([] { throw Panic("lost"); }, "ctx"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("存储异常文件失败: open " + dir_.string() + "/", 0), 0u) << err;
  EXPECT_NE(err.find(": no such file or directory\n捕捉到的异常: lost\nctx\r\n["),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("]异常堆栈信息:"), std::string::npos) << err;
}

TEST_F(PanicDumpTest, NoHandlerDropsAndDisabledPassesOn) {
  SetPanicCatchHandler(nullptr);
  EXPECT_FALSE(CatchPanic([] { throw Panic("dropped"); }));
  EXPECT_TRUE(Dumps().empty());
  PanicCatchEnabled = false;
  EXPECT_THROW(CatchPanic([] { throw Panic("passes"); }), Panic);
  PanicCatchEnabled = true;
}

TEST_F(PanicDumpTest, PanicInJobEndsOnlyThatJob) {
  std::atomic<int> after_panic{0};
  std::atomic<int> others{0};
  WaitGroup wg;
  wg.Add(1);
  Go([&] {
    wg.Done();
    throw Panic("job failed");
    after_panic++;  // never reached
  });
  for (int i = 0; i < 20; i++) {
    wg.Add(1);
    Go([&] {
      others++;
      wg.Done();
    });
  }
  wg.Wait();
  JoinBackgroundJobs();
  EXPECT_EQ(others.load(), 20);
  EXPECT_EQ(after_panic.load(), 0);
  EXPECT_EQ(BackgroundJobCount(), 0);
  auto dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  std::string text = ReadWholeFile(dumps[0]);
  EXPECT_NE(text.find("]:job failed\r\n"), std::string::npos) << text;
  // The pool keeps serving after the panic and after the join.
  std::atomic<bool> ran{false};
  Go([&] { ran = true; });
  JoinBackgroundJobs();
  EXPECT_TRUE(ran);
}

TEST(Go, ThreadIdsAreDistinct) {
  std::uint64_t mine = GetCurrentGoRoutineID();
  EXPECT_EQ(GetCurrentGoRoutineID(), mine);
  EXPECT_GE(mine, 1u);
  std::atomic<std::uint64_t> other{0};
  std::thread([&] { other = GetCurrentGoRoutineID(); }).join();
  EXPECT_NE(other.load(), mine);
  EXPECT_NE(other.load(), 0u);
}

TEST(GoDeathTest, UncaughtPanicEndsProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Go([] { throw Panic("escapes"); }, [](const std::function<void()>& job) { job(); });
        JoinBackgroundJobs();
      },
      "");
}

// An exception that leaves a thread ends the process, but not without a record of what and
// where.
TEST(TerminateDeathTest, LeavesADumpBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs in a new process that starts this test again: it takes the folder
  // of the first run from the environment.
  std::optional<testutil::TempFolder> tmp;
  if (std::getenv("PEX_TERMINATE_DUMPS") == nullptr) {
    tmp.emplace();
    ::setenv("PEX_TERMINATE_DUMPS", tmp->Dir().c_str(), 1);
  }
  const std::string dir = std::getenv("PEX_TERMINATE_DUMPS");
  EXPECT_EXIT(
      {
        EnablePanicRecordFile(dir);
        std::set_terminate(&TerminateWithDump);
        std::thread([] { throw std::length_error("field value too large"); }).join();
      },
      testing::KilledBySignal(SIGABRT), "");
  ::unsetenv("PEX_TERMINATE_DUMPS");
  std::vector<fs::path> dumps;
  for (const auto& e : fs::directory_iterator(dir))
    dumps.push_back(e.path());
  ASSERT_EQ(dumps.size(), 1u);
  std::string text = ReadWholeFile(dumps[0]);
  EXPECT_NE(text.find("terminate: the process ends\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("]:field value too large\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("LeavesADumpBeforeTheProcessEnds"), std::string::npos) << "the throw's stack";
}

}  // namespace
}  // namespace ostrel
