// The record pool: a record that comes back, from whichever thread, is handed out again with
// nothing of its last call left in it.
#include "goutils/utils/log_record_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace goutils::utils {
namespace {

void FillLogRecord(LogRecord& rec, int i) {
  rec.Level = 6;
  rec.Created = ostrel::Time::Unix(1700000000 + i, 5);
  rec.Where = std::source_location::current();
  rec.Typestr = "plug" + std::to_string(i);
  rec.Msg = std::string(100 + i, 'm');
  rec.Buf = ostrel::Bytes::Copy("raw bytes");
}

void ExpectCleared(const LogRecord& rec) {
  EXPECT_EQ(rec.Level, 0);
  EXPECT_TRUE(rec.Created.IsZero());
  EXPECT_EQ(rec.Where.line(), 0u);
  EXPECT_EQ(rec.Source(), "");
  EXPECT_EQ(rec.Typestr, "");
  EXPECT_EQ(rec.Msg, "");
  EXPECT_TRUE(rec.Buf.view().empty());
}

TEST(LogRecordPool, RecordsComeBackClearedFromAnyThread) {
  // Released on this thread: the next record is the same one, cleared.
  std::shared_ptr<LogRecord> first = NewPooledLogRecord();
  FillLogRecord(*first, 0);
  const LogRecord* address = first.get();
  first.reset();
  std::shared_ptr<LogRecord> again = NewPooledLogRecord();
  EXPECT_EQ(again.get(), address);
  ExpectCleared(*again);

  // Made here, released by other threads, handed out again here: every one cleared.
  for (int round = 0; round < 3; round++) {
    std::vector<std::shared_ptr<LogRecord>> recs;
    for (int i = 0; i < 1000; i++) {
      recs.push_back(NewPooledLogRecord());
      ExpectCleared(*recs.back());
      FillLogRecord(*recs.back(), i);
    }
    std::thread releaser([moved = std::move(recs)]() mutable { moved.clear(); });
    releaser.join();
  }
  std::set<const LogRecord*> live;
  std::vector<std::shared_ptr<LogRecord>> held;
  for (int i = 0; i < 2000; i++) {
    held.push_back(NewPooledLogRecord());
    EXPECT_TRUE(live.insert(held.back().get()).second) << "a record handed out twice";
    ExpectCleared(*held.back());
  }
}

}  // namespace
}  // namespace goutils::utils
