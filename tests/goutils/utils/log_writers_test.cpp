// The console and per-type file writers: filters, formats, file names per type, rotation at
// the size limit and on reopening, escaped type names, errors, and no record lost unseen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "goutils/utils/log_console_writer.h"
#include "goutils/utils/log_file_writer.h"
#include "goutils/utils/safe_logger.h"
#include "ostrel/format.h"
#include "testutil/files.h"
#include "testutil/stderr.h"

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
  const std::string out = Path("console.txt");
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  HeldRunner refusing(true);
  LoggerConsoleWriter refused(refusing, fd);
  refused.SetMsgFormat("%M\n");
  refused.LogWrite(WriterRecord("", "refused"));
  EXPECT_EQ(refused.DroppedRecords(), 1);
  refused.Close();  // returns: nothing is held for it

  HeldRunner dropping(false);
  LoggerConsoleWriter dropped(dropping, fd);
  dropped.SetMsgFormat("%M\n");
  dropped.LogWrite(WriterRecord("", "discarded"));
  EXPECT_EQ(dropped.DroppedRecords(), 0);  // held, not lost yet
  dropping.DropAll();
  EXPECT_EQ(dropped.DroppedRecords(), 1);
  dropped.Close();
  EXPECT_EQ(ReadWholeFile(out), "");

  // The next line that gets through says how many went missing before it.
  dropped.LogWrite(WriterRecord("", "next"));
  dropping.RunAll();
  dropped.Close();
  ::close(fd);
  EXPECT_EQ(ReadWholeFile(out), "1 records dropped\nnext\n");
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
      {"log/run.log", "../../evil", "log/run-%2E%2E%2F..%2Fevil.log"},
      {"log/%P/x.log", "..", "log/%2E%2E/x-%2E%2E.log"},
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

TEST_F(LogWritersTest, BatchesOfMixedTypesKeepEachTypesOrderAndFilter) {
  LoggerTypeFileWriter writer(Path("run.log"));
  writer.SetMsgFormat("%M\n").SetLvlFilter(4, 2);
  std::vector<LogRecordRef> batch = {WriterRecord("A", "a1"),       WriterRecord("B", "b1"),
                                     WriterRecord("A", "debug", 2), nullptr,
                                     WriterRecord("B", "b2"),       WriterRecord("A", "a2"),
                                     WriterRecord("A", "a3"),       WriterRecord("", "untyped")};
  EXPECT_TRUE(writer.LogWriteBatch(batch));
  writer.LogWrite(WriterRecord("B", "b3"));
  writer.Close();
  EXPECT_EQ(ReadWholeFile(Dir() / "run-A.log"), "a1\na2\na3\n");
  EXPECT_EQ(ReadWholeFile(Dir() / "run-B.log"), "b1\nb2\nb3\n");
  EXPECT_EQ(ReadWholeFile(Dir() / "run.log"), "untyped\n");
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

// Runs what it is given on a thread of its own, but holds at most two functions of a key
// and refuses more, as a worker group with a full queue does.
class BoundedRunner final : public LogTaskRunner {
 public:
  BoundedRunner() : thread_([this] { Run(); }) {}
  ~BoundedRunner() override { Stop(); }
  ostrel::Error Post(const ostrel::Value& key, std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    if (stopped_ || std::count(keys_.begin(), keys_.end(), key) >= 2) {
      return ostrel::NewError("queue full");
    }
    held_.push_back(std::move(fn));
    keys_.push_back(key);
    cv_.notify_all();
    return nullptr;
  }
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  std::string StatusSimpleString() const override { return "bounded"; }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopped_ || !held_.empty(); });
      if (held_.empty()) return;
      std::function<void()> fn = std::move(held_.front());
      held_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      keys_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> held_;
  std::deque<ostrel::Value> keys_;  // of the held functions and the one running
  bool stopped_ = false;
  std::thread thread_;
};

TEST_F(LogWritersTest, FileWriterLosesNothingToARunnerThatHoldsLittle) {
  // More records than a type may keep waiting: the writer waits for its worker instead.
  const int per_type = static_cast<int>(LoggerTypeFileWriter::kTypeQueueLimit) + 3000;
  LoggerTypeFileWriter writer(Path("run.log"), std::make_unique<BoundedRunner>());
  writer.SetMsgFormat("%M\n").ConfigFileCacheSize(64 * 1024);
  std::string want[3];
  for (int i = 0; i < per_type; i++) {
    for (int t = 0; t < 3; t++) {
      writer.LogWrite(WriterRecord(std::string(1, static_cast<char>('A' + t)), std::to_string(i)));
      want[t] += std::to_string(i) + "\n";
    }
  }
  writer.Close();
  EXPECT_EQ(writer.DroppedRecords(), 0);
  for (int t = 0; t < 3; t++) {
    std::string file = std::string("run-") + static_cast<char>('A' + t) + ".log";
    EXPECT_TRUE(ReadWholeFile(Dir() / file) == want[t]) << file;
  }
}

TEST_F(LogWritersTest, EveryRecordOfABusyTypeReachesItsFileOrIsCountedAndReported) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10000;
  for (int limit : {0, 1024}) {
    SafeLogger logger(limit);
    auto writer = NewLoggerTypeFileWriter(Path("load" + std::to_string(limit) + ".log"));
    writer->SetMsgFormat("%M\n").ConfigFileCacheSize(64 * 1024);
    logger.AddWriter(writer);
    testutil::StderrCapture overflow_warnings;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kPerThread; i++)
          logger.InfoTypef("plug1", "%d %d", t, i);
      });
    }
    for (auto& th : threads)
      th.join();
    logger.Close();

    // The records of the type, and the logger's reports of the gaps in its untyped file.
    std::istringstream lines(
        ReadWholeFile(Dir() / ("load" + std::to_string(limit) + "-plug1.log")) +
        ReadWholeFile(Dir() / ("load" + std::to_string(limit) + ".log")));
    std::vector<int> last(kThreads, -1);
    std::int64_t written = 0, reported = 0, out_of_order = 0;
    for (std::string line; std::getline(lines, line);) {
      int t = 0, i = 0;
      if (line.ends_with(" records dropped")) {
        reported += std::stoll(line);
      } else if (std::sscanf(line.c_str(), "%d %d", &t, &i) == 2 && t >= 0 && t < kThreads) {
        if (i <= last[t]) out_of_order++;
        last[t] = i;
        written++;
      }
    }
    const std::string status = logger.Status();
    const std::int64_t push_fail = std::stoll(status.substr(status.find("push fail:") + 10));
    EXPECT_EQ(written + push_fail, kThreads * kPerThread) << status;
    EXPECT_EQ(reported, push_fail) << status;
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(writer->DroppedRecords(), 0);
    if (limit == 0) {
      EXPECT_EQ(push_fail, 0);
    }
  }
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
