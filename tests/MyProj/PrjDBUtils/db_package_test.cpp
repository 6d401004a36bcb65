// The database package's start-up objects: a statement queue that holds 1024 items with no
// worker, and a five-slot counter that is kept but not installed as the connection limiter.
#include "MyProj/PrjDBUtils/db_package.h"

#include <gtest/gtest.h>

#include <vector>

#include "goutils/db-utils/dbconn.h"
#include "goutils/db-utils/sql_db.h"
#include "goutils/utils/block_counter.h"
#include "goutils/utils/queue_task.h"
#include "goutils/utils/speed_monitor.h"

namespace myproj::prjdbutils {
namespace {

TEST(DBPackageTest, QueueTaskHoldsTheLimitWithoutWorkers) {
  StartPackage();
  std::shared_ptr<DBQueueTask> task = PackageDBQueueTask();
  ASSERT_NE(task, nullptr);
  ASSERT_NE(task->db_exec_queue, nullptr);
  goutils::utils::QueueTask& q = *task->db_exec_queue;
  EXPECT_EQ(q.WorkerNum(), 0);
  for (int i = 0; i < 1024; i++)
    ASSERT_EQ(q.Push(i), nullptr) << i;
  EXPECT_EQ(ostrel::ErrText(q.Push(1024)), "队列超过堆积数量[1024]！");
  EXPECT_EQ(task->PushMonitor->CurrN.load(), 1024);
  EXPECT_EQ(q.PopTaskArgMaxFunc(2000, [](const ostrel::Args&) { return true; }), 1024);
  EXPECT_EQ(task->PopMonitor->CurrN.load(), 1024);
  EXPECT_EQ(q.WorkerNum(), 0);

  StartPackage();  // a second start keeps the first objects
  EXPECT_EQ(PackageDBQueueTask(), task);
}

TEST(DBPackageTest, FiveSlotCounterIsNotTheConnectionLimiter) {
  StartPackage();
  std::shared_ptr<goutils::utils::BlockCounter> counter = PackageBlockCounter();
  ASSERT_NE(counter, nullptr);
  auto [db, err] = goutils::dbutils::SqlDB::Open("sqlite3", ":memory:");
  ASSERT_EQ(err, nullptr);
  EXPECT_EQ(goutils::dbutils::NewDBConnWithDriverName(db, "sqlite3", "sqlite")->Block(), nullptr);

  std::vector<std::shared_ptr<goutils::utils::BlockItem>> held;
  for (int i = 0; i < 5; i++)
    held.push_back(counter->BeginUse2());
  EXPECT_EQ(counter->UseCnt(), 5);
  EXPECT_FALSE(counter->TryBeginUse());
  for (auto& item : held)
    item->EndUse();
  EXPECT_EQ(counter->UseCnt(), 0);
  StartPackage();
  EXPECT_EQ(PackageBlockCounter(), counter);
}

}  // namespace
}  // namespace myproj::prjdbutils
