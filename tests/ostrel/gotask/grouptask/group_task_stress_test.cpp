// Lost-task stress: many threads post around the ends of drains while the manual clock makes
// every dispatcher tick an idle clean-up; every accepted post must run, in order per group.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "ostrel/format.h"
#include "ostrel/gotask/grouptask/group_task.h"
#include "testutil/threads.h"

namespace ostrel::gotask::grouptask {
namespace {

constexpr int kStressPosters = 8;
constexpr int kStressRounds = 2000;

struct StressGroupState {
  std::atomic<bool> running{false};
  // The last sequence number run per poster, and whether its first function ran.
  std::array<std::atomic<int>, kStressPosters> last{};
  std::array<std::atomic<bool>, kStressPosters> first_ran{};
};

// Every poster posts two functions to the group of each round and never to it again, so a
// record stranded at the end of a drain is never rescued by a later post; the second post
// is timed to land around the end of the first one's drain.
TEST(GroupTaskStress, EveryAcceptedPostRunsInOrderAroundDrainEndsAndCleanups) {
  ManualClock clock;
  auto gt = NewGroupTask(clock);
  gt->ConfigMinWork(2);
  gt->ConfigMaxWork(8);
  gt->Start();

  std::vector<StressGroupState> groups(kStressRounds);
  for (auto& g : groups)
    for (auto& l : g.last)
      l = -1;
  std::atomic<int> accepted{0};
  std::atomic<int> ran{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> out_of_order{0};

  // Each step passes a dispatcher tick and makes every idle group old enough to remove.
  std::atomic<bool> stop_clock{false};
  std::thread clock_thread([&] {
    while (!stop_clock) {
      clock.Advance(std::chrono::seconds(121));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  std::vector<std::thread> posters;
  for (int p = 0; p < kStressPosters; p++) {
    posters.emplace_back([&, p] {
      std::minstd_rand rnd(static_cast<unsigned>(p + 1));
      for (int round = 0; round < kStressRounds; round++) {
        // "7" and 7 are different groups; both kinds take part.
        Value id = round % 2 ? Value(round) : Value(Sprintf("%d", round));
        StressGroupState* st = &groups[static_cast<std::size_t>(round)];
        auto post = [&](int seq) {
          Error err = gt->PostTaskFunc(id, [&, st, p, seq] {
            if (st->running.exchange(true)) overlaps++;
            if (st->last[static_cast<std::size_t>(p)].exchange(seq) >= seq) out_of_order++;
            ran++;
            st->running = false;
            if (seq == 0) st->first_ran[static_cast<std::size_t>(p)] = true;
          });
          if (err == nullptr) accepted++;
        };
        post(0);
        // The second post follows the first's run by a short, uneven gap: it lands around
        // the moment that drain finds the queue empty.
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!st->first_ran[static_cast<std::size_t>(p)] &&
               std::chrono::steady_clock::now() < give_up) {
          std::this_thread::yield();
        }
        for (unsigned spin = rnd() % 400; spin > 0; spin--)
          std::atomic_signal_fence(std::memory_order_seq_cst);
        post(1);
      }
    });
  }
  for (auto& t : posters)
    t.join();

  bool all_ran = testutil::Eventually([&] { return ran.load() == accepted.load(); });
  stop_clock = true;
  clock_thread.join();
  // Stop would wait for stranded records for ever: a failing run leaves the executor be.
  if (!all_ran) static_cast<void>(gt.release());
  ASSERT_TRUE(all_ran) << ran.load() << " of " << accepted.load() << " accepted posts ran";
  EXPECT_EQ(accepted.load(), kStressPosters * kStressRounds * 2);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_EQ(gt->TaskCnt(), 0);
  EXPECT_NE(gt->StatusString().find("清理"), std::string::npos);  // clean-ups did happen
}

}  // namespace
}  // namespace ostrel::gotask::grouptask
