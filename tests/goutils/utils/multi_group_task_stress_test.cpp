// Worker group stress in every work type: posts that land around the ends of drains while
// a manual clock makes every idle round a clean-up must all run, and run in order per group;
// many posters on shared keys keep the order per key and never overlap within a key.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/multi_group_test_util.h"
#include "ostrel/format.h"

namespace goutils::utils {
namespace {

using mgt_test::Eventually;
using mgt_test::StartedMultiGroupTask;
using ostrel::Value;

constexpr int kLostPosters = 8;
constexpr int kLostRounds = 1500;

struct LostPostGroup {
  std::atomic<bool> running{false};
  // The last sequence number run per poster, and whether its first function ran.
  std::array<std::atomic<int>, kLostPosters> last{};
  std::array<std::atomic<bool>, kLostPosters> first_ran{};
};

class MultiGroupTaskStress : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(WorkTypes, MultiGroupTaskStress, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return ostrel::Sprintf("Type%d", info.param); });

// Every poster posts two functions to the group of each round and never to it again, so a
// record stranded at the end of a drain, or dropped with a group removed by the clean-up, is
// never rescued by a later post; the second post lands around the end of the first's drain.
TEST_P(MultiGroupTaskStress, EveryAcceptedPostRunsInOrderAroundDrainEndsAndCleanups) {
  ostrel::ManualClock clock;
  auto task = StartedMultiGroupTask(static_cast<std::uint8_t>(GetParam()), clock);
  std::vector<LostPostGroup> groups(kLostRounds);
  for (auto& g : groups)
    for (auto& l : g.last)
      l = -1;
  std::atomic<int> accepted{0};
  std::atomic<int> ran{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> out_of_order{0};

  // Each step ends the idle sleeps and dispatcher ticks, and makes every idle group old
  // enough to remove.
  std::atomic<bool> stop_clock{false};
  std::thread clock_thread([&] {
    while (!stop_clock) {
      clock.Advance(std::chrono::seconds(121));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  std::vector<std::thread> posters;
  for (int p = 0; p < kLostPosters; p++) {
    posters.emplace_back([&, p] {
      std::minstd_rand rnd(static_cast<unsigned>(p + 1));
      const auto pi = static_cast<std::size_t>(p);
      for (int round = 0; round < kLostRounds; round++) {
        // "7" and 7 are different groups; both kinds take part.
        Value id = round % 2 ? Value(round) : Value(ostrel::Sprintf("%d", round));
        LostPostGroup* st = &groups[static_cast<std::size_t>(round)];
        auto post = [&](int seq) {
          ostrel::Error err = task->PostTaskFunc(id, [&, st, pi, seq] {
            if (st->running.exchange(true)) overlaps++;
            if (st->last[pi].exchange(seq) >= seq) out_of_order++;
            ran++;
            st->running = false;
            if (seq == 0) st->first_ran[pi] = true;
          });
          if (err == nullptr) accepted++;
        };
        post(0);
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!st->first_ran[pi] && std::chrono::steady_clock::now() < give_up)
          std::this_thread::yield();
        for (unsigned spin = rnd() % 400; spin > 0; spin--)
          std::atomic_signal_fence(std::memory_order_seq_cst);
        post(1);
      }
    });
  }
  for (auto& t : posters)
    t.join();

  bool all_ran = Eventually([&] { return ran.load() == accepted.load(); });
  // Stop would wait for stranded records for ever: a failing run leaves the executor be.
  if (!all_ran) {
    stop_clock = true;
    clock_thread.join();
    static_cast<void>(new MultiGroupTaskRef(task));
  }
  ASSERT_TRUE(all_ran) << ran.load() << " of " << accepted.load() << " accepted posts ran";
  EXPECT_EQ(accepted.load(), kLostPosters * kLostRounds * 2);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_EQ(task->TaskCnt(), 0);
  // Clean-ups did happen meanwhile. Type 0 workers clean up after ten idle rounds in a row
  // only, which a steady stream of posts never leaves them; the clean-up and the posts are
  // the same code in every type.
  if (GetParam() != 0) {
    EXPECT_NE(task->StatusString().find("清理"), std::string::npos);
  }
  task->Stop();
  stop_clock = true;
  clock_thread.join();
}

TEST_P(MultiGroupTaskStress, OrderPerKeyHoldsUnderLoad) {
  constexpr int kPosters = 6;
  constexpr int kPosts = 6000;
  constexpr int kKeys = 24;
  auto task = StartedMultiGroupTask(static_cast<std::uint8_t>(GetParam()));
  struct KeyState {
    std::atomic<bool> running{false};
    std::array<std::atomic<int>, kPosters> last{};
  };
  std::vector<KeyState> keys(kKeys);
  for (auto& k : keys)
    for (auto& l : k.last)
      l = -1;
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  std::atomic<int> faults{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; p++) {
    posters.emplace_back([&, p] {
      const auto pi = static_cast<std::size_t>(p);
      for (int i = 0; i < kPosts; i++) {
        int key = (i * 7 + p) % kKeys;
        KeyState* k = &keys[static_cast<std::size_t>(key)];
        ostrel::Error err = task->PostTaskFunc(Value(key), [&, k, pi, i] {
          if (k->running.exchange(true)) faults++;
          if (k->last[pi].exchange(i) >= i) faults++;
          k->running = false;
          ran++;
        });
        if (err) refused++;
      }
    });
  }
  for (auto& t : posters)
    t.join();
  task->Stop();  // returns once every accepted task has run
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(ran.load(), kPosters * kPosts);
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
}  // namespace goutils::utils
