// Caught panics and their dump files, including a panic inside a background job.
#include "ostrel/panic_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include "ostrel/files.h"
#include "ostrel/format.h"
#include "ostrel/go.h"
#include "ostrel/panic.h"
#include "ostrel/wait_group.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

std::string ReadDumpFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PanicDumpTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / ("ostrel_dump_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    EnablePanicRecordFile(dir_.string());
  }
  void TearDown() override {
    SetPanicCatchHandler(nullptr);
    fs::remove_all(dir_);
  }
  // The dump files, sorted by their number.
  std::vector<fs::path> Dumps() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_))
      out.push_back(e.path());
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
      return std::stoi(a.stem().string().substr(a.stem().string().rfind('-') + 1)) <
             std::stoi(b.stem().string().substr(b.stem().string().rfind('-') + 1));
    });
    return out;
  }

  fs::path dir_;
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
  std::regex name(R"((.*)-(\d{8})-(\d+)\.log)");
  std::smatch m1, m2;
  std::string n1 = dumps[0].string(), n2 = dumps[1].string();
  ASSERT_TRUE(std::regex_match(n1, m1, name)) << n1;
  ASSERT_TRUE(std::regex_match(n2, m2, name)) << n2;
  EXPECT_EQ(m1[1], prefix);
  EXPECT_EQ(m1[2], Time::Now().Format("20060102"));
  EXPECT_EQ(std::stoi(m2[3]), std::stoi(m1[3]) + 1);

  std::regex body(
      R"(while handling x\r\n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,3})?\]:boom\r\n-{45}\r\n[^]+)");
  std::string first = ReadDumpFile(dumps[0]);
  EXPECT_TRUE(std::regex_match(first, body)) << first;
  std::string second = ReadDumpFile(dumps[1]);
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
  std::string text = ReadDumpFile(dumps[0]);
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

}  // namespace
}  // namespace ostrel
