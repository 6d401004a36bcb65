// The posting facade: the default executors reached through it are the process's own, and
// posts keep their order per key.
#include "goutils/utils/default_executors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "goutils/utils/multi_group_task.h"
#include "ostrel/gotask/grouptask/group_task.h"
#include "ostrel/value.h"
#include "testutil/threads.h"

namespace goutils::utils {
namespace {

TEST(DefaultExecutors, AreTheProcesssDefaults) {
  EXPECT_EQ(&DefaultWorkersExecutor(), static_cast<ostrel::KeyedExecutor*>(&DefaultWorkers()));
  EXPECT_EQ(&DefaultGroupTaskExecutor(),
            static_cast<ostrel::KeyedExecutor*>(&ostrel::gotask::grouptask::DefaultGroupTask()));
}

TEST(DefaultExecutors, PostsRunInOrderPerKey) {
  for (ostrel::KeyedExecutor* exec : {&DefaultWorkersExecutor(), &DefaultGroupTaskExecutor()}) {
    std::mutex mu;
    std::vector<int> a, b;
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; i++) {
      ASSERT_EQ(exec->Post(ostrel::Value("facade-a"),
                           [&, i] {
                             std::lock_guard lock(mu);
                             a.push_back(i);
                             ran++;
                           }),
                nullptr);
      ASSERT_EQ(exec->Post(ostrel::Value("facade-b"),
                           [&, i] {
                             std::lock_guard lock(mu);
                             b.push_back(i);
                             ran++;
                           }),
                nullptr);
    }
    ASSERT_TRUE(testutil::Eventually([&] { return ran.load() == 200; }));
    std::lock_guard lock(mu);
    for (int i = 0; i < 100; i++) {
      EXPECT_EQ(a[static_cast<std::size_t>(i)], i);
      EXPECT_EQ(b[static_cast<std::size_t>(i)], i);
    }
  }
}

}  // namespace
}  // namespace goutils::utils
