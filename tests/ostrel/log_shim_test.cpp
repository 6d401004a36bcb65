// The logging shim: level filter, formatting and the default output line.
#include "ostrel/log_shim.h"

#include <gtest/gtest.h>

#include <regex>

namespace ostrel {
namespace {

struct Captured {
  int skip;
  LogLevel level;
  std::string sender, text;
};

class LogShimTest : public testing::Test {
 protected:
  void SetUp() override {
    SetLogOutputFunc(
        [this](int skip, LogLevel level, std::string_view sender, std::string_view text) {
          lines_.push_back({skip, level, std::string(sender), std::string(text)});
        });
  }
  void TearDown() override { SetLogOutputFunc(nullptr); }

  std::vector<Captured> lines_;
};

TEST_F(LogShimTest, SysLoggerFiltersByShowLevel) {
  SysLogger logger("sp", 3, 4);
  logger.LogPrintf(2, "dropped %d", 1);
  EXPECT_TRUE(lines_.empty());
  logger.LogPrintf(3, "kept %d%%", 5);
  logger.SetShowLvl(0);
  logger.LogPrintf(0, "100%%");  // formatted even without arguments
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].text, "kept 5%");
  EXPECT_EQ(lines_[0].sender, "sp");
  EXPECT_EQ(lines_[0].level, 3);
  EXPECT_EQ(lines_[0].skip, 4);
  EXPECT_EQ(lines_[1].text, "100%");
}

TEST_F(LogShimTest, PackageLogPrintf) {
  LogPrintf("create panic log path");
  DefaultSysLogger().LogPrintf(1, "x=%v", 2.5);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].text, "create panic log path");
  EXPECT_EQ(lines_[0].skip, 2);
  EXPECT_EQ(lines_[0].level, 0);
  EXPECT_EQ(lines_[0].sender, "");
  EXPECT_EQ(lines_[1].text, "x=2.5");
  EXPECT_EQ(lines_[1].skip, 2);
}

TEST(LogShim, DefaultOutputLine) {
  testing::internal::CaptureStderr();
  DefaultLogOutput(2, 6, "sender", "hello");
  DefaultLogOutput(2, 6, "sender", "ends\n");
  std::string out = testing::internal::GetCapturedStderr();
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ends\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

}  // namespace
}  // namespace ostrel
