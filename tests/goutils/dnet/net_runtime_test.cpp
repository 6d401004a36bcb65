// The network runtime: its threads outlive what a completion throws; the hand-over of blocking
// work never runs it on the posting thread, not even when the blocking executor is full, and
// keeps it until there is room, within a bound.
#include "goutils/dnet/net_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>

#include "goutils/dnet/asio_runtime.h"
#include "goutils/utils/app_hooks.h"
#include "ostrel/executor.h"
#include "testutil/files.h"
#include "testutil/threads.h"

namespace goutils::dnet {
namespace {

using testutil::EndChild;

// Fills the blocking executor with jobs that wait at the gate: its queue is full and every
// worker it may start (128) waits at the gate, so no room opens and nothing posted later runs
// before the gate opens. The gate outlives the jobs that are still queued when it opens.
std::shared_ptr<testutil::Gate> FillBlockingExecutor() {
  constexpr int kMostWorkers = 128;
  auto gate = std::make_shared<testutil::Gate>();
  // Workers start one by one as the queue fills, each taking a job from it: posts go on
  // until the last has started and the queue is still full.
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        ostrel::Closure job([gate] { gate->Wait(); });
        return ostrel::TryPostBlocking(job) && gate->Waiting() >= kMostWorkers;
      },
      std::chrono::seconds(60)))
      << "the blocking executor did not fill";
  return gate;
}

TEST(NetRuntime, AThrowingCompletionIsRecordedAndTheThreadsServeOn) {
  testutil::TempFolder dumps;
  const std::string saved = utils::LogDir();
  utils::SetLogDir(dumps.Dir().string() + "/");
  // More throws than there are I/O threads: none of them is lost to one.
  for (int i = 0; i < 2 * NetRuntimeThreads(); ++i)
    boost::asio::post(IoContext(), [] { throw std::runtime_error("completion failed"); });
  std::atomic<int> served{0};
  for (int i = 0; i < 2 * NetRuntimeThreads(); ++i)
    boost::asio::post(IoContext(), [&] { served++; });
  EXPECT_TRUE(testutil::Eventually([&] { return served.load() == 2 * NetRuntimeThreads(); }));
  EXPECT_TRUE(testutil::Eventually([&] {
    return std::distance(std::filesystem::directory_iterator(dumps.Dir()),
                         std::filesystem::directory_iterator()) == 2 * NetRuntimeThreads();
  }));
  utils::SetLogDir(saved);
}

TEST(PostBlockingWork, AFullExecutorDelaysWorkAndNeverRunsItHere) {
  std::vector<std::thread::id> ran;
  std::mutex mu;
  {
    auto gate = FillBlockingExecutor();
    for (int i = 0; i < 3; ++i) {
      PostBlockingWork([&] {
        std::lock_guard lock(mu);
        ran.push_back(std::this_thread::get_id());
      });
    }
    std::lock_guard lock(mu);
    EXPECT_TRUE(ran.empty()) << "the posting thread ran none of it";
    gate->Open();
  }
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard lock(mu);
    return ran.size() == 3;
  }));
  for (auto id : ran)
    EXPECT_NE(id, std::this_thread::get_id());
}

TEST(PostBlockingWork, WorkBeyondTheWaitingBoundIsDroppedAndCounted) {
  std::atomic<int> ran{0};
  const std::uint64_t before = DroppedBlockingWork();
  constexpr int kPosted = 16384 + 100;
  std::uint64_t dropped = 0;
  {
    auto gate = FillBlockingExecutor();
    for (int i = 0; i < kPosted; ++i)
      PostBlockingWork([&] { ran++; });
    dropped = DroppedBlockingWork() - before;
    EXPECT_EQ(dropped, 100u);
    gate->Open();
  }
  // Nothing is lost without a count.
  EXPECT_TRUE(testutil::Eventually(
      [&] { return static_cast<std::uint64_t>(ran.load()) + dropped == kPosted; }));
}

std::ptrdiff_t ProcessThreads() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                       std::filesystem::directory_iterator());
}

// In a child, as the close path does: once the runtime is shut down, a post or a timer
// that comes later (from a job still ending) starts no I/O thread and runs nothing.
void UseAfterShutdown() {
  std::atomic<bool> ran{false};
  boost::asio::post(IoContext(), [&] { ran = true; });
  if (!testutil::Eventually([&] { return ran.load(); })) EndChild(2);
  const std::ptrdiff_t running = ProcessThreads();
  ShutdownNetRuntime();
  if (ProcessThreads() != running - NetRuntimeThreads()) EndChild(3);
  ran = false;
  boost::asio::post(IoContext(), [&] { ran = true; });
  boost::asio::steady_timer timer(IoContext());
  timer.expires_after(std::chrono::milliseconds(0));
  timer.async_wait([&](boost::system::error_code) { ran = true; });
  if (!IoContext().stopped()) EndChild(4);
  if (ProcessThreads() != running - NetRuntimeThreads()) EndChild(5);
  if (ran.load()) EndChild(6);
  EndChild(0);
}

TEST(NetRuntime, NothingStartsItAgainAfterTheShutdown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(UseAfterShutdown(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace goutils::dnet
