// The log file registry's close path: a writer closes once, gives up its group and flushes
// its file; the empty registry closes at once.
#include "ostrel/golog/multi_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "ostrel/golog/golog.h"
#include "ostrel/gotask/grouptask/group_task.h"
#include "ostrel/io.h"
#include "testutil/files.h"
#include "testutil/threads.h"

namespace ostrel::golog {
namespace {

namespace fs = std::filesystem;

TEST(SingleCacheFileWriterTest, ClosesOnceAndFlushesItsFile) {
  testutil::TempFolder tmp;
  fs::path file = tmp.Dir() / "golog.log";
  auto cache = std::make_unique<CacheFile>();
  ASSERT_EQ(cache->Open(file.string(), 0), nullptr);
  ASSERT_EQ(cache->Write("buffered\n"), nullptr);

  const std::string session = "golog-writer-" + std::to_string(::getpid());
  auto& tasks = gotask::grouptask::DefaultGroupTask();
  ASSERT_EQ(tasks.PostTaskFunc(Value(session), [] {}), nullptr);
  SingleCacheFileWriter writer(session, std::move(cache));

  EXPECT_EQ(writer.Close(), nullptr);
  EXPECT_EQ(tasks.GroupStatus(Value(session)), "NULL");
  EXPECT_EQ(testutil::ReadWholeFile(file), "buffered\n");
  EXPECT_EQ(writer.Close(), ErrClosedPipe());
  EXPECT_EQ(ErrClosedPipe()->Error(), "io: read/write on closed pipe");

  SingleCacheFileWriter without_file("golog-nofile", nullptr);
  EXPECT_EQ(without_file.Close(), nullptr);
}

TEST(MultiFileTest, EmptyRegistryClosesAtOnce) {
  MultiFile& files = DefaultMultiFile();
  ASSERT_EQ(files.Len(), 0);
  // With nothing to close there is nothing to wait for: closing on a thread of its own
  // finishes while this thread watches (a hung close fails the test instead of hanging it).
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::thread closer([&files, closed] {
    files.Close();
    files.Close();
    *closed = true;
  });
  const bool finished = testutil::Eventually([&] { return closed->load(); });
  EXPECT_TRUE(finished);
  if (finished) {
    closer.join();
  } else {
    closer.detach();
  }
  EXPECT_EQ(files.Len(), 0);
  MultiFile own;
  own.Close();
  EXPECT_EQ(own.Len(), 0);
}

TEST(GoLogTest, RecordsComeBackCleared) {
  GoLog& log = DefaultGoLog();
  auto rec = log.NewRecord();
  rec->Level = 5;
  rec->Typestr = "STATE";
  rec->Msg = Value("text");
  GoLogRecord* raw = rec.get();
  log.ReleaseRecord(std::move(rec));
  auto again = log.NewRecord();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Level, 0);
  EXPECT_TRUE(again->Typestr.empty());
  EXPECT_TRUE(again->Msg.IsNull());
  int delivered = 0;
  log.Disp().Sub("s", "t", [&](std::string_view, std::string_view, const Args&) {
    delivered++;
    return true;
  });
  EXPECT_EQ(log.Disp().Pub("t", 0, {}), 1);
  EXPECT_EQ(delivered, 1);
  log.Disp().Unsub("s", "t");
}

}  // namespace
}  // namespace ostrel::golog
