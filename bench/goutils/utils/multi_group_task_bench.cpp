// Post-and-run throughput and allocations per task of the keyed executors (the worker groups
// in work type 2 with the default executor's settings, the base library's group task, serial
// executors on a pool) beside an Asio strand per key on a thread pool and a plain mutex and
// condition variable queue. An iteration posts a batch from the producer threads and waits
// until all of it ran.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/alloc_count.h"
#include "goutils/utils/multi_group_task.h"
#include "ostrel/executor.h"
#include "ostrel/gotask/grouptask/group_task.h"
#include "ostrel/gotask/task_pool.h"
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

// Producer threads that live through the whole benchmark, so starting a batch creates no
// thread (and allocates nothing).
class Producers {
 public:
  explicit Producers(int n) {
    for (int p = 0; p < n; p++)
      threads_.emplace_back([this, p] { Loop(p); });
  }
  ~Producers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
      t.join();
  }
  // Runs produce(p) on every producer p and waits for all of them.
  void Run(const std::function<void(int)>& produce) {
    std::unique_lock lock(mu_);
    produce_ = &produce;
    running_ = static_cast<int>(threads_.size());
    generation_++;
    cv_.notify_all();
    done_cv_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void Loop(int p) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      const std::function<void(int)>* produce = produce_;
      lock.unlock();
      (*produce)(p);
      lock.lock();
      if (--running_ == 0) done_cv_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  const std::function<void(int)>* produce_ = nullptr;
  std::uint64_t generation_ = 0;
  int running_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Counts the tasks that ran; the one that completes a batch wakes the waiting thread.
struct Completion {
  std::atomic<std::int64_t> done{0};
  std::atomic<std::int64_t> target{0};

  void Ran() {
    if (done.fetch_add(1, std::memory_order_acq_rel) + 1 ==
        target.load(std::memory_order_acquire)) {
      done.notify_one();
    }
  }
  void Wait() {
    const std::int64_t t = target.load();
    for (std::int64_t v = done.load(); v < t; v = done.load())
      done.wait(v);
  }
};

// Posts kBatch tasks per iteration from `producers` threads, keys spread as i % keys, and
// waits for them. post(key, fn) takes a small callable.
template <class Post>
void RunBatches(benchmark::State& state, int keys, int producers, Post&& post) {
  Completion completion;
  Producers threads(producers);
  const int per = kBatch / producers;
  std::function<void(int)> produce = [&](int p) {
    for (int i = p * per; i < (p + 1) * per; i++)
      post(i % keys, [&completion] { completion.Ran(); });
  };
  // One unmeasured batch makes the groups, queues and threads of the steady state.
  completion.target += kBatch;
  threads.Run(produce);
  completion.Wait();
  const std::uint64_t allocs_before = pexbench::AllocCount();
  for (auto _ : state) {
    completion.target += kBatch;
    threads.Run(produce);
    completion.Wait();
  }
  const double tasks = static_cast<double>(state.iterations()) * kBatch;
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["allocs/task"] =
      benchmark::Counter(static_cast<double>(pexbench::AllocCount() - allocs_before) / tasks);
}

int Keys(const benchmark::State& state) {
  return static_cast<int>(state.range(0));
}
int ProducerCount(const benchmark::State& state) {
  return static_cast<int>(state.range(1));
}

// Args: keys, producer threads.
void BM_MutexCvQueue(benchmark::State& state) {
  // One thread for one key (the order holds); 8 threads across keys (no order).
  MutexCvQueue q(Keys(state) == 1 ? 1 : 8);
  RunBatches(state, Keys(state), ProducerCount(state),
             [&](int, auto fn) { q.Post(std::move(fn)); });
}

// The anchor: a strand per key on Asio's thread pool.
void BM_AsioStrand(benchmark::State& state) {
  boost::asio::thread_pool pool(8);
  using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;
  std::vector<Strand> strands;
  for (int i = 0; i < Keys(state); i++)
    strands.push_back(boost::asio::make_strand(pool.get_executor()));
  RunBatches(state, Keys(state), ProducerCount(state), [&](int key, auto fn) {
    boost::asio::post(strands[static_cast<std::size_t>(key)], std::move(fn));
  });
  pool.join();
}

std::vector<ostrel::Value> KeyIDs(int keys) {
  std::vector<ostrel::Value> ids;
  for (int i = 0; i < keys; i++)
    ids.emplace_back("plugin-key-" + std::to_string(i));
  return ids;
}

// Posts through the executor with one group id per key, then stops it.
template <class Executor>
void RunOnExecutor(benchmark::State& state, Executor& task) {
  std::vector<ostrel::Value> ids = KeyIDs(Keys(state));
  RunBatches(state, Keys(state), ProducerCount(state), [&](int key, auto fn) {
    benchmark::DoNotOptimize(task.PostTaskFunc(ids[static_cast<std::size_t>(key)], std::move(fn)));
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

// A serial executor per key on one elastic pool (the per-connection order of the network
// layers).
void BM_SerialExecutor(benchmark::State& state) {
  ostrel::gotask::TaskPoolOptions options;
  options.post_timeout.reset();
  ostrel::gotask::TaskPool pool(1024, options);
  pool.SetWorkMin(2);
  pool.SetWorkMax(32);
  pool.RunMinWorkers();
  std::vector<std::unique_ptr<ostrel::SerialExecutor>> serials;
  for (int i = 0; i < Keys(state); i++)
    serials.push_back(std::make_unique<ostrel::SerialExecutor>(pool));
  RunBatches(state, Keys(state), ProducerCount(state), [&](int key, auto fn) {
    benchmark::DoNotOptimize(serials[static_cast<std::size_t>(key)]->Post(std::move(fn)));
  });
  serials.clear();
}

void KeyArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"keys", "producers"});
  for (int producers : {1, 4})
    for (int keys : {1, 64, 4096})
      b->Args({keys, producers});
  b->UseRealTime();
}

BENCHMARK(BM_MutexCvQueue)->Apply(KeyArgs);
BENCHMARK(BM_AsioStrand)->Apply(KeyArgs);
BENCHMARK(BM_MultiGroupTask)->Apply(KeyArgs);
BENCHMARK(BM_GroupTask)->Apply(KeyArgs);
BENCHMARK(BM_SerialExecutor)->Apply(KeyArgs);

}  // namespace
