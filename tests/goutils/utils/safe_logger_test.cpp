// SafeLogger: the records its calls make, the level fast path, the full queue and its
// warning, a failing writer, and closing with records still queued.
#include "goutils/utils/safe_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "goutils/utils/app_hooks.h"
#include "ostrel/panic.h"
#include "testutil/files.h"
#include "testutil/stderr.h"

namespace goutils::utils {
namespace {

namespace fs = std::filesystem;

// Keeps what it is given; can hold the drain thread on its first record, or panic on the
// message "boom".
class RecordingWriter final : public ILogWriter {
 public:
  explicit RecordingWriter(bool hold_first = false, bool panics = false)
      : held_(!hold_first), panics_(panics) {}

  void LogWrite(const LogRecordRef& rec) override {
    if (!filter_.Passes(rec->Level)) return;
    std::unique_lock lock(mu_);
    if (!held_) {
      blocked_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return held_; });
    }
    if (panics_ && rec->Msg == "boom") throw ostrel::Panic("writer boom");
    records_.push_back(rec);
    cv_.notify_all();
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closes_++;
  }
  bool PassesLevel(LogLevel level) const override { return filter_.Passes(level); }

  void SetFilter(LogLevel level, LogOp op) { filter_.Set(level, op); }
  void WaitBlocked() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return blocked_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = true;
    cv_.notify_all();
  }
  std::vector<LogRecordRef> WaitRecords(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return records_.size() >= n; });
    return records_;
  }
  std::vector<LogRecordRef> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_;
  const bool panics_;
  bool blocked_ = false;
  std::vector<LogRecordRef> records_;
  int closes_ = 0;
  LogLevelFilter filter_;
};

std::vector<std::string> Messages(const std::vector<LogRecordRef>& records) {
  std::vector<std::string> out;
  for (const auto& r : records)
    out.push_back(r->Msg);
  return out;
}

TEST(SafeLoggerTest, RecordsOfEachCall) {
  ostrel::ManualClock clock;
  SafeLogger logger(0, clock);
  auto writer = std::make_shared<RecordingWriter>();
  logger.AddWriter(writer);

  const int line = __LINE__ + 1;
  logger.Infof("%d stays as written");
  logger.Debug("a", 1, 2);
  logger.Warnf("n=%d", 3);
  logger.ErrTypef("plug1", "e%s", "!");
  logger.LogMsgf("plug2", 3, "", "x", 4, 5);
  logger.LogTypef("plug3", 7, "%v", 1.5);
  logger.Msgf("plug4", 5, "m");
  logger.LogMsgRaw("raw", ostrel::Bytes::Copy("bytes"), "got %d", 5);

  auto records = writer->WaitRecords(8);
  EXPECT_EQ(Messages(records), (std::vector<std::string>{"%d stays as written", "a1 2", "n=3", "e!",
                                                         "x4 5", "1.5", "m", "got 5"}));
  const std::vector<std::pair<LogLevel, std::string>> want = {
      {4, ""},      {2, ""},      {5, ""},      {6, "plug1"},
      {3, "plug2"}, {7, "plug3"}, {5, "plug4"}, {4, "raw"}};
  for (std::size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(records[i]->Level, want[i].first) << i;
    EXPECT_EQ(records[i]->Typestr, want[i].second) << i;
    EXPECT_TRUE(records[i]->Created.Equal(clock.Now())) << i;
  }
  for (int i = 0; i < 7; i++) {
    EXPECT_TRUE(records[i]->Source().ends_with("SafeLoggerTest_RecordsOfEachCall_Test::TestBody:" +
                                               std::to_string(line + i)))
        << records[i]->Source();
  }
  EXPECT_EQ(records[7]->Source(), "");
  EXPECT_EQ(records[7]->Buf.view(), "bytes");

  logger.Close();
  EXPECT_EQ(writer->Closes(), 1);
  logger.Close();
  EXPECT_EQ(writer->Closes(), 1);
}

TEST(SafeLoggerTest, CallsNoWriterTakesAreNotQueued) {
  SafeLogger logger(0);
  auto writer = std::make_shared<RecordingWriter>();
  writer->SetFilter(4, 2);  // info and above
  logger.AddWriter(writer);
  logger.Debugf("dropped %d", 1);
  logger.Debug("dropped");
  logger.Infof("kept");
  EXPECT_EQ(Messages(writer->WaitRecords(1)), std::vector<std::string>{"kept"});
  EXPECT_EQ(logger.Status(), "writer num:1, cache:0, push:1, push fail:0");

  writer->SetFilter(4, 3);  // info and below: a change reaches the next call
  logger.Debugf("debug");
  logger.Warnf("warn");
  logger.Logf(9, "outside the table");  // levels beyond 7 always reach the writers
  EXPECT_EQ(Messages(writer->WaitRecords(2)), (std::vector<std::string>{"kept", "debug"}));
  EXPECT_TRUE(logger.RemoveWriter(writer));
  EXPECT_FALSE(logger.RemoveWriter(writer));
  logger.Infof("no writer");
  logger.Close();
  EXPECT_EQ(logger.Status(), "writer num:0, cache:0, push:3, push fail:0");
}

TEST(SafeLoggerTest, FullQueueDropsAndWarnsOncePerTwoMinutes) {
  ostrel::ManualClock clock;
  SafeLogger logger(4, clock);
  auto writer = std::make_shared<RecordingWriter>(true);
  logger.AddWriter(writer);
  logger.Infof("first");
  writer->WaitBlocked();  // the drain thread holds "first"
  for (int i = 0; i < 4; i++)
    logger.Infof("queued");

  testing::internal::CaptureStderr();
  logger.Infof("dropped 1");
  std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_NE(warned.find("日志堆积[4]已经满了, 最大缓存数量[4], 压入日志将被忽略, 当前日志执行:0x"),
            std::string::npos)
      << warned;
  EXPECT_TRUE(warned.ends_with(", 耗时:0 ms\n")) << warned;

  clock.Advance(std::chrono::seconds(10));
  testing::internal::CaptureStderr();
  logger.Infof("dropped 2");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  clock.Advance(std::chrono::seconds(111));
  testing::internal::CaptureStderr();
  logger.Infof("dropped 3");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("耗时:121000 ms"), std::string::npos);
  EXPECT_EQ(logger.Status(), "writer num:1, cache:4, push:5, push fail:3");

  writer->Release();
  writer->WaitRecords(5);
  logger.Infof("after the gap");  // there is room again: the gap is reported before it
  logger.Close();
  auto records = writer->Records();
  EXPECT_EQ(Messages(records),
            (std::vector<std::string>{"first", "queued", "queued", "queued", "queued",
                                      "3 records dropped", "after the gap"}));
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[5]->Level, kLogWarn);
  EXPECT_EQ(records[5]->Typestr, "");
  EXPECT_TRUE(records[5]->Created.Equal(clock.Now()));
}

TEST(SafeLoggerTest, DropsLeftUnreportedAreReportedBeforeTheWritersClose) {
  SafeLogger logger(1);
  auto writer = std::make_shared<RecordingWriter>(true);
  logger.AddWriter(writer);
  logger.Infof("first");
  writer->WaitBlocked();
  logger.Infof("queued");
  testutil::StderrCapture warning;
  logger.Infof("dropped");
  logger.Infof("dropped");
  std::thread closer([&] { logger.Close(); });
  writer->Release();
  closer.join();
  EXPECT_EQ(Messages(writer->Records()),
            (std::vector<std::string>{"first", "queued", "2 records dropped"}));
  logger.Infof("after close");  // refused, but no writer is left to tell
  EXPECT_EQ(logger.Status(), "writer num:1, cache:0, push:2, push fail:3");
  EXPECT_EQ(writer->Records().size(), 3u);
  EXPECT_NE(warning.Text().find("日志堆积[1]已经满了"), std::string::npos);
}

TEST(SafeLoggerTest, WriterPanicIsDumpedAndLoggingGoesOn) {
  testutil::TempFolder tmp;
  const fs::path& dir = tmp.Dir();
  std::string saved = LogDir();
  SetLogDir(dir.string() + "/");

  SafeLogger logger(0);
  auto failing = std::make_shared<RecordingWriter>(false, true);
  auto other = std::make_shared<RecordingWriter>();
  logger.AddWriter(failing);
  logger.AddWriter(other);
  testing::internal::CaptureStdout();
  logger.Infof("a");
  logger.Infof("boom");
  logger.Infof("c");
  EXPECT_EQ(Messages(other->WaitRecords(3)), (std::vector<std::string>{"a", "boom", "c"}));
  EXPECT_EQ(Messages(failing->WaitRecords(2)), (std::vector<std::string>{"a", "c"}));
  logger.Close();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("writer boom"), std::string::npos) << out;
  EXPECT_EQ(failing->Closes(), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  SetLogDir(saved);
}

TEST(SafeLoggerTest, CloseWritesWhatIsQueuedThenRefuses) {
  SafeLogger logger(0);
  auto writer = std::make_shared<RecordingWriter>(true);
  logger.AddWriter(writer);
  logger.Infof("0");
  writer->WaitBlocked();
  for (int i = 1; i <= 100; i++)
    logger.Infof("%d", i);
  std::thread closer([&] { logger.Close(); });
  writer->Release();
  closer.join();
  auto records = writer->Records();
  ASSERT_EQ(records.size(), 101u);
  for (int i = 0; i <= 100; i++)
    EXPECT_EQ(records[i]->Msg, std::to_string(i));
  EXPECT_EQ(writer->Closes(), 1);

  logger.Infof("late");
  EXPECT_EQ(logger.Status(), "writer num:1, cache:0, push:101, push fail:1");
  EXPECT_EQ(writer->Records().size(), 101u);
}

}  // namespace
}  // namespace goutils::utils
