// "log.xml": size texts, filters driving writers and their levels, the messages for bad
// filters, load errors, and the application logger's creation.
#include "goutils/proj/log_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testutil/files.h"

namespace goutils::proj {
namespace {

namespace fs = std::filesystem;

using testutil::ReadWholeFile;

class LogConfigTest : public testutil::TempFolderTest {
 protected:
  void TearDown() override { utils::SetLogger(nullptr); }
  std::string WriteConfig(const std::string& text) const {
    std::string file = Path("log.xml");
    std::ofstream(file) << text;
    return file;
  }
};

TEST(StrToNumSuffixTest, Table) {
  struct Case {
    std::string text;
    std::int64_t want;
  } cases[] = {
      {"10M", 10485760},
      {"512k", 524288},
      {"4096", 4096},
      {"1g", 1073741824},
      {"2K", 2048},
      {"K", 0},
      {"7", 7},
      {"", 0},
      {"10X", 0},
      {"abc", 0},
      {"-1K", -1024},
      {"1.5M", 0},
      {"9999999999G", std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(strToNumSuffix(c.text, 1024), c.want) << c.text;
  EXPECT_EQ(strToNumSuffix("3k", 1000), 3000);
}

TEST_F(LogConfigTest, FiltersDriveWritersAndLevels) {
  auto filter = [&](const std::string& head, const std::string& body, const std::string& name) {
    return head + body + "<type>file</type>" + "<property name=\"filename\">\n  " + Path(name) +
           " \r\n</property>" + "<property name=\"format\"> %L </property></filter>\n";
  };
  std::string file = WriteConfig(
      "<logging>\n" +
      filter("<filter enabled=\"true\">",
             "<tag>a</tag><level>WARNING</level><levelmatch>LT</levelmatch>", "lt.log") +
      filter("<filter>", "<level>INFO</level><levelmatch>EQ</levelmatch>", "eq.log") +
      filter("<filter>", "<level>DEBUG</level>", "ge.log") +
      filter("<filter enabled=\"false\">", "<level>DEBUG</level>", "off.log") +
      filter("<filter enabled=\"False\">", "<level>CRITICAL</level>", "critical.log") +
      "</logging>\n");

  utils::SafeLogger logger(0);
  ASSERT_EQ(SafeLoggerLoadXmlConfiguration(logger, file), nullptr);
  EXPECT_EQ(logger.Status(), "writer num:4, cache:0, push:0, push fail:0");
  for (int level = 0; level < 8; level++)
    logger.Logf(level, "x");
  logger.Close();

  EXPECT_EQ(ReadWholeFile(Dir() / "lt.log"), "LV0\r\nLV1\r\nDEBG\r\nTRAC\r\nINFO\r\nWARN\r\n");
  EXPECT_EQ(ReadWholeFile(Dir() / "eq.log"), "INFO\r\n");
  EXPECT_EQ(ReadWholeFile(Dir() / "ge.log"), "DEBG\r\nTRAC\r\nINFO\r\nWARN\r\nEROR\r\nLogLV7\r\n");
  EXPECT_EQ(ReadWholeFile(Dir() / "critical.log"), "EROR\r\nLogLV7\r\n");
  EXPECT_FALSE(fs::exists(Dir() / "off.log"));
}

TEST_F(LogConfigTest, BadFiltersAreReported) {
  std::string file = WriteConfig(
      "<root>"
      "<filter><level>info</level><type>console</type>"
      "<property name=\"color\">red</property></filter>"
      "<filter><level>INFO</level><type>syslog</type></filter>"
      "<filter><level>INFO</level><type>file</type>"
      "<property name=\"filename\"> </property><property name=\"rotate\">1</property></filter>"
      "</root>");
  utils::SafeLogger logger(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(SafeLoggerLoadXmlConfiguration(logger, file), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "LoadConfiguration: Error: Required child <level> for filter has unknown value in " +
                file + ": info\n" +
                "LoadConfiguration: Warning: Unknown property \"color\" for console filter in " +
                file + "\n" + "LoadConfiguration: Error: Could not load XML configuration in " +
                file + ": unknown filter type \"syslog\"\n" +
                "LoadConfiguration: Warning: Unknown property \"rotate\" for file filter in " +
                file + "\n" +
                "LoadConfiguration: Error: Required property \"filename\" for file filter "
                "missing in " +
                file + "\n");
  // Only the console filter made a writer, at level 4 and above.
  EXPECT_EQ(logger.Status(), "writer num:1, cache:0, push:0, push fail:0");
  EXPECT_FALSE(logger.LevelEnabled(3));
  EXPECT_TRUE(logger.LevelEnabled(4));
  logger.Close();
}

TEST_F(LogConfigTest, LoadErrors) {
  utils::SafeLogger logger(0);
  const std::string missing = Path("missing.xml");
  ostrel::Error err = SafeLoggerLoadXmlConfiguration(logger, missing);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "LoadConfiguration: Error: Could not open \"" + missing +
                              "\" for reading: open " + missing + ": no such file or directory\n");

  err = SafeLoggerLoadXmlConfiguration(logger, Dir().string());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "LoadConfiguration: Error: Could not read \"" + Dir().string() +
                              "\": read " + Dir().string() + ": is a directory\n");

  std::string broken = WriteConfig("<logging><filter></logging>");
  err = SafeLoggerLoadXmlConfiguration(logger, broken);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(
      err->Error().starts_with("LoadConfiguration: Error: Could not parse XML "
                               "configuration in \"" +
                               broken + "\": "))
      << err->Error();
  EXPECT_TRUE(err->Error().ends_with("\n"));
  EXPECT_EQ(logger.Status(), "writer num:0, cache:0, push:0, push fail:0");
  logger.Close();
}

TEST_F(LogConfigTest, CreateAppLoggerFromTheStartFolderOrWithAConsole) {
  WriteConfig(
      "<logging><filter><level>INFO</level><type>file</type>"
      "<property name=\"filename\">" +
      Path("app.log") + "</property></filter></logging>");
  auto logger = CreateAppLogger(Dir().string());
  EXPECT_EQ(&utils::GlobalLogger(), logger.get());
  EXPECT_EQ(logger->Status(), "writer num:1, cache:0, push:0, push fail:0");
  const int line = __LINE__ + 1;
  utils::GlobalLogger().InfoTypef("STATE", "started %d", 1);
  logger->Close();
  std::string text = ReadWholeFile(Dir() / "app-STATE.log");
  EXPECT_TRUE(
      text.ends_with("] [INFO] started 1 (goutils::proj::{anonymous}::LogConfigTest_"
                     "CreateAppLoggerFromTheStartFolderOrWithAConsole_Test::TestBody:" +
                     std::to_string(line) + ")\r\n"))
      << text;

  // A log.xml that cannot be read leaves the logger without writers, and says why.
  fs::remove(Dir() / "log.xml");
  fs::create_directory(Dir() / "log.xml");
  testing::internal::CaptureStderr();
  auto unreadable = CreateAppLogger(Dir().string());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not read"), std::string::npos);
  EXPECT_EQ(unreadable->Status(), "writer num:0, cache:0, push:0, push fail:0");
  unreadable->Close();

  auto console = CreateAppLogger(Path("nowhere"));
  EXPECT_EQ(console->Status(), "writer num:1, cache:0, push:0, push fail:0");
  EXPECT_TRUE(console->LevelEnabled(0));
  console->Close();
}

}  // namespace
}  // namespace goutils::proj
