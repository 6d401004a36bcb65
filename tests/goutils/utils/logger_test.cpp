// DefaultLogger's lines on standard error, the caller texts, call sites passed on through
// LogFormat, and swapping the process logger.
#include "goutils/utils/logger.h"

#include <gtest/gtest.h>

#include <vector>

namespace goutils::utils {
namespace {

// Each captured stderr line without its "2006/01/02 15:04:05 " prefix.
std::vector<std::string> DefaultLoggerLines(const std::string& captured) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < captured.size()) {
    std::size_t end = captured.find('\n', start);
    std::string line = captured.substr(start, end - start);
    EXPECT_GT(line.size(), 20u);
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[13], ':');
    lines.push_back(line.substr(20));
    start = end == std::string::npos ? captured.size() : end + 1;
  }
  return lines;
}

// A helper that logs for its caller: the line shown is the caller's.
void LogForCaller(ILogger& logger, LogFormat format, int n) {
  logger.Msgf("type", 4, format, n);
}

TEST(DefaultLoggerTest, LinesPerOperation) {
  DefaultLogger logger;
  testing::internal::CaptureStderr();
  const int line = __LINE__ + 1;
  logger.Debug("a", 1, 2);
  logger.Info("i");
  logger.Warn("w");
  logger.Err(3);
  logger.Debugf("d%d", 1);
  logger.Infof("100%%");
  logger.Warnf("w%s", "x");
  logger.Errf("e");
  logger.DebugTypef("T", "dt");
  logger.InfoTypef("T", "it");
  logger.WarnTypef("T", "wt");
  logger.ErrTypef("T", "et");
  logger.Msgf("T", 5, "m%d", 7);
  logger.Msgf("T", 9, "x");
  logger.Close();
  std::vector<std::string> lines = DefaultLoggerLines(testing::internal::GetCapturedStderr());
  auto src = [&](int n) { return ostrel::Sprintf(" (logger_test.cpp:%.4d)", line + n); };
  auto info = [&](int n) { return ostrel::Sprintf("[logger_test.cpp:%.4d]", line + n); };
  std::vector<std::string> want = {
      "[debug]a1 2" + src(0), "[info]i" + src(1),    "[Warn]w" + src(2),   "[err]3" + src(3),
      "[debug]d1" + src(4),   "[info]100%" + src(5), "[warn]wx" + src(6),  "[err]e" + src(7),
      "[debug]dt" + src(8),   "[info]it" + src(9),   src(10) + "[warn]wt", "[err]et" + src(11),
      info(12) + "WARNm7",    info(13) + "LV9x",
  };
  EXPECT_EQ(lines, want);
}

TEST(DefaultLoggerTest, CallerTextsAndForwardedCallSites) {
  const int line = __LINE__ + 1;
  EXPECT_EQ(GetCallerInfo(), ostrel::Sprintf("[logger_test.cpp:%.4d]", line));
  EXPECT_EQ(GetCallerInfo(std::source_location()), "");

  DefaultLogger logger;
  testing::internal::CaptureStderr();
  const int call = __LINE__ + 1;
  LogForCaller(logger, "n=%d", 5);
  std::vector<std::string> lines = DefaultLoggerLines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], ostrel::Sprintf("[logger_test.cpp:%.4d]INFOn=5", call));
}

// Counts the calls it gets.
class CountingLogger final : public ILogger {
 public:
  void Close() override {}
  void Log(const LogCall& call) override { types.emplace_back(call.type); }
  std::vector<std::string> types;
};

TEST(GlobalLoggerTest, SetLoggerSwapsAndNullRestoresTheDefault) {
  ILogger& before = GlobalLogger();
  EXPECT_NE(dynamic_cast<DefaultLogger*>(&before), nullptr);
  auto counting = std::make_shared<CountingLogger>();
  SetLogger(counting);
  GlobalLogger().InfoTypef("STATE", "started");
  SetLogger(nullptr);
  EXPECT_EQ(&GlobalLogger(), &before);
  EXPECT_EQ(counting->types, std::vector<std::string>{"STATE"});
}

}  // namespace
}  // namespace goutils::utils
