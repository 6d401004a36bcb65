// A stress run for executors that keep posts in order per group: posts land around the ends
// of drains while a manual clock makes every idle round a clean-up, and every one must run.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "ostrel/error.h"
#include "ostrel/format.h"
#include "ostrel/value.h"
#include "testutil/threads.h"

namespace testutil {

struct LostPostResult {
  int accepted = 0;
  int ran = 0;
  int overlaps = 0;      // two functions of one group running at once
  int out_of_order = 0;  // a poster's functions run out of posting order
  bool all_ran = false;  // every accepted post ran within 20 s
};

using PostFunc =
    std::function<ostrel::Error(const ostrel::Value& group_id, std::function<void()> fn)>;

// Every poster posts two functions to the group of each round and never to it again, so a
// record stranded at the end of a drain, or dropped with a group removed by a clean-up, is
// never rescued by a later post. The second post follows the first's run by a short, uneven
// gap: it lands around the moment that drain finds the queue empty.
template <std::size_t kPosters>
LostPostResult RunLostPostStress(int rounds, const PostFunc& post_func) {
  struct GroupState {
    std::atomic<bool> running{false};
    // The last sequence number run per poster, and whether its first function ran.
    std::array<std::atomic<int>, kPosters> last{};
    std::array<std::atomic<bool>, kPosters> first_ran{};
  };
  std::vector<GroupState> groups(static_cast<std::size_t>(rounds));
  for (auto& g : groups)
    for (auto& l : g.last)
      l = -1;
  std::atomic<int> accepted{0};
  std::atomic<int> ran{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> out_of_order{0};

  std::vector<std::thread> posters;
  for (std::size_t p = 0; p < kPosters; p++) {
    posters.emplace_back([&, p] {
      std::minstd_rand rnd(static_cast<unsigned>(p + 1));
      for (int round = 0; round < rounds; round++) {
        // "7" and 7 are different groups; both kinds take part.
        ostrel::Value id =
            round % 2 ? ostrel::Value(round) : ostrel::Value(ostrel::Sprintf("%d", round));
        GroupState* st = &groups[static_cast<std::size_t>(round)];
        auto post = [&](int seq) {
          ostrel::Error err = post_func(id, [&, st, p, seq] {
            if (st->running.exchange(true)) overlaps++;
            if (st->last[p].exchange(seq) >= seq) out_of_order++;
            ran++;
            st->running = false;
            if (seq == 0) st->first_ran[p] = true;
          });
          if (err == nullptr) accepted++;
        };
        post(0);
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!st->first_ran[p] && std::chrono::steady_clock::now() < give_up)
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
  return {accepted.load(), ran.load(), overlaps.load(), out_of_order.load(), all_ran};
}

}  // namespace testutil
