// Post-and-run throughput of the worker groups (work type 2, the default executor's settings)
// on one key and across keys, beside a plain mutex and condition variable queue and the base
// library's group task executor. An iteration posts a batch and waits until all of it ran.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/alloc_count.h"
#include "goutils/utils/multi_group_task.h"
#include "ostrel/gotask/grouptask/group_task.h"
#include "ostrel/value.h"

namespace {

constexpr int kBatch = 4096;

// The baseline: functions on one queue under a mutex, taken by a fixed set of threads. With
// one thread it keeps the posting order; with several it keeps no order at all.
class MutexCvQueue {
 public:
  explicit MutexCvQueue(int workers) {
    for (int i = 0; i < workers; i++)
      threads_.emplace_back([this] { Run(); });
  }
  ~MutexCvQueue() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
      t.join();
  }
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

void WaitFor(const std::atomic<std::int64_t>& done, std::int64_t target) {
  while (done.load(std::memory_order_acquire) < target)
    std::this_thread::yield();
}

// Posts one batch from `producers` threads, keys spread as i % keys, and waits for it.
template <class Post>
void RunBatches(benchmark::State& state, int keys, int producers, Post&& post) {
  std::atomic<std::int64_t> done{0};
  std::int64_t target = 0;
  const std::uint64_t allocs_before = pexbench::AllocCount();
  for (auto _ : state) {
    target += kBatch;
    const int per = kBatch / producers;
    auto produce = [&](int p) {
      for (int i = p * per; i < (p + 1) * per; i++) {
        post(i % keys, [&done] { done.fetch_add(1, std::memory_order_release); });
      }
    };
    if (producers == 1) {
      produce(0);
    } else {
      std::vector<std::thread> threads;
      for (int p = 0; p < producers; p++)
        threads.emplace_back(produce, p);
      for (auto& t : threads)
        t.join();
    }
    WaitFor(done, target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["allocs/task"] =
      benchmark::Counter(static_cast<double>(pexbench::AllocCount() - allocs_before) /
                         (static_cast<double>(state.iterations()) * kBatch));
}

// Args: keys, producer threads.
void BM_MutexCvQueue(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  // One thread for one key (the order holds); 8 threads across keys (no order).
  MutexCvQueue q(keys == 1 ? 1 : 8);
  RunBatches(state, keys, static_cast<int>(state.range(1)),
             [&](int, std::function<void()> fn) { q.Post(std::move(fn)); });
}

// Posts through the executor with one group id per key, then stops it.
template <class Executor>
void RunOnExecutor(benchmark::State& state, Executor& task) {
  std::vector<ostrel::Value> ids;
  for (int i = 0; i < state.range(0); i++)
    ids.emplace_back("plugin-key-" + std::to_string(i));
  RunBatches(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
             [&](int key, std::function<void()> fn) {
               benchmark::DoNotOptimize(
                   task.PostTaskFunc(ids[static_cast<std::size_t>(key)], std::move(fn)));
             });
  task.Stop();
}

void BM_MultiGroupTask(benchmark::State& state) {
  goutils::utils::MultiGroupTaskRef task = goutils::utils::NewMultiGroupTask();
  task->ConfigWorkType(2);
  task->ConfigMinWork(2).ConfigMaxWork(32).ConfigChannelMaxQueueSize(8192);
  task->Start();
  RunOnExecutor(state, *task);
}

void BM_GroupTask(benchmark::State& state) {
  auto task = ostrel::gotask::grouptask::NewGroupTask();
  task->ConfigMinWork(2);
  task->ConfigMaxWork(32);
  task->ConfigChannelMaxQueueSize(8192);
  task->Start();
  RunOnExecutor(state, *task);
}

void KeyArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"keys", "producers"});
  for (int producers : {1, 4})
    for (int keys : {1, 64, 4096})
      b->Args({keys, producers});
  b->UseRealTime();
}

BENCHMARK(BM_MutexCvQueue)->Apply(KeyArgs);
BENCHMARK(BM_MultiGroupTask)->Apply(KeyArgs);
BENCHMARK(BM_GroupTask)->Apply(KeyArgs);

}  // namespace
