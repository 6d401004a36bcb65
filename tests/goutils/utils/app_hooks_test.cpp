// Start-up and close hooks, the package values and the standard error redirection, and the
// components this package shares with the base library.
#include "goutils/utils/app_hooks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <type_traits>

#include "goutils/utils/bytes_builder.h"
#include "goutils/utils/dlinklist.h"
#include "goutils/utils/json_builder.h"
#include "testutil/files.h"

namespace goutils::utils {
namespace {

// The components named twice are one type reachable under both names.
static_assert(std::is_same_v<BytesBuilder, ostrel::BytesBuilder>);
static_assert(std::is_same_v<SyncQueue, ostrel::SyncQueue>);
static_assert(std::is_same_v<DLinklist, ostrel::DLinklist>);
static_assert(std::is_base_of_v<ostrel::BytesBuilder, JSONBuilder>);

TEST(AppHooks, StartupStopsAtFirstFalse) {
  AppHooks hooks;
  EXPECT_TRUE(hooks.DoAppStartup());
  std::vector<std::string> ran;
  hooks.AppendStartupEvent([&] {
    ran.push_back("first");
    return false;
  });
  hooks.AppendStartupEvent([&] {
    ran.push_back("second");
    return true;
  });
  EXPECT_FALSE(hooks.DoAppStartup());
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
}

TEST(AppHooks, CloseRunsAllInOrder) {
  AppHooks hooks;
  hooks.DoAppClose();
  std::vector<int> ran;
  bool added = false;
  hooks.AppendCloseEvent([&] { ran.push_back(1); });
  hooks.AppendCloseEvent([&] {
    ran.push_back(2);
    if (!added) hooks.AppendCloseEvent([&] { ran.push_back(3); });  // runs in this pass too
    added = true;
  });
  hooks.DoAppClose();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  ran.clear();
  hooks.DoAppClose();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(AppHooks, PackageValues) {
  EXPECT_EQ(LogDir(), "log/");
  EXPECT_EQ(PathSeparator, "/");
  EXPECT_EQ(StartDir(), ostrel::GetExecuteFileDirectory());
  EXPECT_EQ(DebugMode.load(), 0);
  ostrel::Duration d = MeasureTickResolution(ostrel::SystemClock());
  EXPECT_GE(d, std::chrono::milliseconds(1));
  EXPECT_LT(d, std::chrono::seconds(1));
}

TEST(AppHooks, RedirectStderr) {
  EXPECT_EQ(ErrText(RedirectStderr(-1)), "bad file descriptor");
  testutil::TempFolder tmp;
  std::string file = tmp.Path("app_stderr.txt");
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  int saved = ::dup(STDERR_FILENO);
  EXPECT_EQ(RedirectStderr(fd), nullptr);
  std::fputs("to the file\n", stderr);
  std::fflush(stderr);
  EXPECT_EQ(RedirectStderr(saved), nullptr);
  ::close(saved);
  ::close(fd);
  DeferFatalRec();
  EXPECT_EQ(testutil::ReadWholeFile(file), "to the file\n");
}

TEST(AppJSONBuilder, AddEscapeStr) {
  JSONBuilder b = NewJSONBuilder();
  b.ObjectBegin().AddEscapeStr("k\"", "é\"✓").Spliter().Add("n", 1).ObjectEnd();
  EXPECT_EQ(b.String(), R"({"k\"":"é\"\u2713","n":1})");
  EXPECT_EQ(ToJSONValString(ostrel::Value(2)), "2");
}

}  // namespace
}  // namespace goutils::utils
