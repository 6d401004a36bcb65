// The console and per-type file writers: filters, formats, file names per type, rotation at
// the size limit and on reopening, sanitised type names, errors, and nothing lost on close.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "goutils/utils/log_console_writer.h"
#include "goutils/utils/log_file_writer.h"
#include "ostrel/format.h"
#include "testutil/files.h"

namespace goutils::utils {
namespace {

namespace fs = std::filesystem;

LogRecordRef WriterRecord(std::string type, std::string msg, LogLevel level = 4) {
  auto rec = std::make_shared<LogRecord>();
  rec->Level = level;
  rec->Created =
      ostrel::Time::Date(2024, 10, 24, 9, 5, 7, 0, ostrel::Location::Fixed("CST", 8 * 3600));
  rec->Typestr = std::move(type);
  rec->Msg = std::move(msg);
  return rec;
}

using testutil::ReadWholeFile;

class LogWritersTest : public testutil::TempFolderTest {
 protected:
  // Every file under the folder, relative to it.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(Dir())) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), Dir()).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Keeps what it is given and runs it when told, or drops it unrun.
class HeldRunner final : public LogTaskRunner {
 public:
  explicit HeldRunner(bool refuse) : refuse_(refuse) {}
  ostrel::Error Post(const ostrel::Value&, std::function<void()> fn) override {
    if (refuse_) return ostrel::NewError("refused");
    held_.push_back(std::move(fn));
    return nullptr;
  }
  void Stop() override {}
  std::string StatusSimpleString() const override { return "held"; }
  void RunAll() {
    for (auto& fn : held_)
      fn();
    held_.clear();
  }
  void DropAll() { held_.clear(); }

 private:
  const bool refuse_;
  std::vector<std::function<void()>> held_;
};

TEST_F(LogWritersTest, ConsoleWriterPrintsInOrderThroughItsFilter) {
  int fd = ::open(Path("console.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  {
    LoggerConsoleWriter writer(ConsoleLogTaskRunner(), fd);
    writer.LogWrite(WriterRecord("t", "default format"));
    writer.SetMsgFormat("%L %M|").SetLvlFilter(4, 2);
    writer.LogWrite(WriterRecord("t", "debug", 2));
    for (int i = 0; i < 200; i++)
      writer.LogWrite(WriterRecord("t", std::to_string(i), 5));
    EXPECT_FALSE(writer.PassesLevel(3));
    EXPECT_TRUE(writer.PassesLevel(6));
    writer.Close();  // waits for the lines handed over
  }
  ::close(fd);
  std::string want = "[24-10-24 09:05] [INFO] default format ()\r\n";
  for (int i = 0; i < 200; i++)
    want += "WARN " + std::to_string(i) + "|";
  EXPECT_EQ(ReadWholeFile(Dir() / "console.txt"), want);
}

TEST_F(LogWritersTest, CloseDoesNotWaitForLinesTheRunnerRefusedOrDropped) {
  HeldRunner refusing(true);
  LoggerConsoleWriter refused(refusing, -1);
  refused.LogWrite(WriterRecord("", "lost"));
  refused.Close();

  HeldRunner dropping(false);
  LoggerConsoleWriter dropped(dropping, -1);
  dropped.LogWrite(WriterRecord("", "lost"));
  dropping.DropAll();
  dropped.Close();
}

TEST_F(LogWritersTest, FileNamesPerType) {
  struct Case {
    std::string pattern, type, want;
  } cases[] = {
      {"log/run.log", "", "log/run.log"},
      {"log/run.log", "A", "log/run-A.log"},
      {"log/run", "A", "log/run-A"},
      {"log/%E.log", "plug1", "log/20241024-plug1.log"},
      {"log.d/run", "B", "log.d/run-B"},
      {"log/run.log", "../../evil", "log/run-___.._evil.log"},
      {"log/%P/x.log", "..", "log/__/x-__.log"},
  };
  for (const Case& c : cases) {
    fs::remove_all(Dir());
    LoggerTypeFileWriter writer(Path(c.pattern));
    writer.SetMsgFormat("%M\n");
    writer.LogWrite(WriterRecord(c.type, "m"));
    writer.Close();
    EXPECT_EQ(Files(), std::vector<std::string>{c.want}) << c.pattern << " " << c.type;
    EXPECT_EQ(ReadWholeFile(Dir() / c.want), "m\n") << c.want;
  }
}

TEST_F(LogWritersTest, DefaultFormatAndLevelFilter) {
  LoggerTypeFileWriter writer(Path("run.log"));
  writer.SetLvlFilter(5, 2);
  writer.LogWrite(WriterRecord("T", "info", 4));
  writer.LogWrite(WriterRecord("T", "warn", 5));
  writer.Close();
  EXPECT_EQ(ReadWholeFile(Dir() / "run-T.log"), "[2024-10-24 09:05:07 CST] [WARN] warn ()\r\n");
}

TEST_F(LogWritersTest, RotatesAtTheSizeLimitAndOnReopening) {
  const std::string line(99, 'x');  // 100 bytes with the line feed
  {
    LoggerTypeFileWriter writer(Path("run.log"));
    writer.SetMsgFormat("%M\n").ConfigMaxFileSize(1024);
    for (int i = 0; i < 12; i++)
      writer.LogWrite(WriterRecord("A", line));
    writer.Close();
  }
  // Eleven records reach 1024 bytes and close the file; the twelfth moves it to .1.
  EXPECT_EQ(Files(), (std::vector<std::string>{"run-A.log", "run-A.log.1"}));
  EXPECT_EQ(ReadWholeFile(Dir() / "run-A.log.1").size(), 1100u);
  EXPECT_EQ(ReadWholeFile(Dir() / "run-A.log"), line + "\n");

  // A second run with the same pattern moves the first run's file away.
  LoggerTypeFileWriter again(Path("run.log"));
  again.SetMsgFormat("%M\n");
  again.LogWrite(WriterRecord("A", "second run"));
  again.Close();
  EXPECT_EQ(Files(), (std::vector<std::string>{"run-A.log", "run-A.log.1", "run-A.log.2"}));
  EXPECT_EQ(ReadWholeFile(Dir() / "run-A.log"), "second run\n");
  EXPECT_EQ(ReadWholeFile(Dir() / "run-A.log.1"), line + "\n");
}

TEST_F(LogWritersTest, CloseWritesEveryRecordHandedOver) {
  LoggerTypeFileWriter writer(Path("run.log"));
  writer.SetMsgFormat("%M\n").ConfigFileCacheSize(64 * 1024);
  EXPECT_EQ(writer.GetCacheSize(), 64 * 1024);
  std::string want_a, want_b;
  for (int i = 0; i < 2000; i++) {
    writer.LogWrite(WriterRecord(i % 2 ? "A" : "B", std::to_string(i)));
    (i % 2 ? want_a : want_b) += std::to_string(i) + "\n";
  }
  writer.Close();
  EXPECT_EQ(ReadWholeFile(Dir() / "run-A.log"), want_a);
  EXPECT_EQ(ReadWholeFile(Dir() / "run-B.log"), want_b);
  writer.LogWrite(WriterRecord("A", "after close"));
  writer.Close();
  EXPECT_EQ(ReadWholeFile(Dir() / "run-A.log"), want_a);
}

TEST_F(LogWritersTest, FileErrorsArePrintedAndTheNextRecordTriesAgain) {
  std::ofstream(Dir() / "blocker") << "a file where a folder should be";
  const std::string pattern = Path("blocker/sub/run.log");
  auto runner = std::make_unique<HeldRunner>(false);
  HeldRunner& held = *runner;
  LoggerTypeFileWriter writer(pattern, std::move(runner));
  writer.SetMsgFormat("%M\n");
  writer.LogWrite(WriterRecord("A", "lost"));
  testing::internal::CaptureStderr();
  held.RunAll();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("FileLogWriter(" + ostrel::Quote(Path("blocker/sub/run")) + "): "))
      << err;
  EXPECT_NE(err.find("not a directory"), std::string::npos) << err;

  fs::remove(Dir() / "blocker");
  writer.LogWrite(WriterRecord("A", "kept"));
  held.RunAll();
  writer.Close();
  EXPECT_EQ(ReadWholeFile(Dir() / "blocker/sub/run-A.log"), "kept\n");
  EXPECT_EQ(writer.GetWorkStatus(), "held");
}

}  // namespace
}  // namespace goutils::utils
