// Log calls through the application logger into a per-type file writer, side by side with
// spdlog's asynchronous file logger: what the calling thread pays, the rate at which records
// reach the files, how many records were lost without a count, and calls below every writer's
// level, which must cost next to nothing.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "goutils/utils/log_file_writer.h"
#include "goutils/utils/safe_logger.h"

namespace {

namespace fs = std::filesystem;
using goutils::utils::LoggerTypeFileWriter;
using goutils::utils::SafeLogger;
using Clock = std::chrono::steady_clock;

// Records per measured run, spread over the producers.
constexpr int kBenchRecords = 400000;

fs::path BenchLogDir() {
  static const fs::path dir =
      fs::temp_directory_path() / ("pex_logger_bench_" + std::to_string(::getpid()));
  return dir;
}

std::shared_ptr<LoggerTypeFileWriter> BenchFileWriter(std::int64_t cache_size) {
  fs::remove_all(BenchLogDir());
  auto writer = std::make_shared<LoggerTypeFileWriter>((BenchLogDir() / "bench.log").string());
  writer->ConfigFileCacheSize(cache_size);
  return writer;
}

struct BenchLines {
  std::int64_t records = 0;   // lines of logged records
  std::int64_t reported = 0;  // the sum of N over "N records dropped" lines
};

// The lines in every file under the bench folder.
BenchLines BenchLinesWritten() {
  BenchLines out;
  for (const auto& e : fs::recursive_directory_iterator(BenchLogDir())) {
    std::ifstream in(e.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      std::size_t at = line.find(" records dropped");
      if (at == std::string::npos) {
        out.records++;
      } else {
        std::size_t start = line.rfind(' ', at - 1);
        out.reported += std::stoll(line.substr(start == std::string::npos ? 0 : start + 1));
      }
    }
  }
  return out;
}

// "push fail:N" of the logger's status.
std::int64_t BenchPushFail(const SafeLogger& logger) {
  std::string status = logger.Status();
  std::size_t at = status.find("push fail:");
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + 10));
}

struct BenchRun {
  double seconds = 0;       // first call until every record is in its file
  double call_seconds = 0;  // summed over the producers: time spent inside log calls
};

// Starts `producers` threads together, each making its share of kBenchRecords calls.
template <class LogOne>
BenchRun RunProducers(int producers, const LogOne& log_one) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> call_seconds(static_cast<std::size_t>(producers));
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; p++) {
    threads.emplace_back([&, p] {
      ready++;
      while (!go.load())
        std::this_thread::yield();
      const int n = kBenchRecords / producers;
      auto start = Clock::now();
      for (int i = 0; i < n; i++)
        log_one(i);
      call_seconds[static_cast<std::size_t>(p)] =
          std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  while (ready.load() < producers)
    std::this_thread::yield();
  BenchRun run;
  go = true;
  for (auto& t : threads)
    t.join();
  for (double s : call_seconds)
    run.call_seconds += s;
  return run;
}

// Items: records written. Per run: records dropped with a count, records lost without one.
void ReportRun(benchmark::State& state, double call_seconds, std::int64_t runs,
               std::int64_t written, std::int64_t dropped) {
  const double calls = static_cast<double>(runs) * kBenchRecords;
  state.SetItemsProcessed(written);
  state.counters["call_ns"] = call_seconds * 1e9 / calls;
  state.counters["dropped"] = static_cast<double>(dropped) / static_cast<double>(runs);
  state.counters["lost_silently"] =
      (calls - static_cast<double>(written) - static_cast<double>(dropped)) /
      static_cast<double>(runs);
}

// Our logger: args are the file buffer (0: flushed after every record), the producers and
// the logger's queue limit (0: none; 1024 is the application logger's).
void BM_FileLoggerOurs(benchmark::State& state) {
  const std::int64_t cache = state.range(0);
  const int producers = static_cast<int>(state.range(1));
  const int limit = static_cast<int>(state.range(2));
  double call_seconds = 0;
  std::int64_t written = 0, dropped = 0, unreported = 0, runs = 0;
  for (auto _ : state) {
    SafeLogger logger(limit);
    logger.AddWriter(BenchFileWriter(cache));
    auto start = Clock::now();
    BenchRun run = RunProducers(producers, [&](int i) {
      logger.InfoTypef("plug1", "received %d bytes from %s", i, "caster");
    });
    logger.Close();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    call_seconds += run.call_seconds;
    const BenchLines lines = BenchLinesWritten();
    const std::int64_t push_fail = BenchPushFail(logger);
    written += lines.records;
    dropped += push_fail;
    unreported += push_fail - lines.reported;
    runs++;
  }
  ReportRun(state, call_seconds, runs, written, dropped);
  // Drops the log itself does not mention.
  state.counters["unreported"] = static_cast<double>(unreported) / static_cast<double>(runs);
  fs::remove_all(BenchLogDir());
}
BENCHMARK(BM_FileLoggerOurs)
    ->ArgNames({"cache", "producers", "limit"})
    ->ArgsProduct({{0, 64 * 1024}, {1, 4}, {0, 1024}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// spdlog's asynchronous logger on one thread into a file, its queue blocking when full; the
// same record layout (date, time and zone, level, message, source). Args: cache 0 flushes
// after every record, otherwise the file's stdio buffer; the producers.
void BM_FileLoggerSpdlog(benchmark::State& state) {
  const bool flush_each = state.range(0) == 0;
  const int producers = static_cast<int>(state.range(1));
  double call_seconds = 0;
  std::int64_t written = 0, dropped = 0, runs = 0;
  for (auto _ : state) {
    fs::remove_all(BenchLogDir());
    fs::create_directories(BenchLogDir());
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        (BenchLogDir() / "bench-plug1.log").string());
    auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                         spdlog::async_overflow_policy::block);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S %z] [%l] %v (%s:%#)\r");
    if (flush_each) logger->flush_on(spdlog::level::info);
    auto start = Clock::now();
    BenchRun run = RunProducers(producers, [&](int i) {
      logger->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::info,
                  "received {} bytes from {}", i, "caster");
    });
    logger->flush();
    dropped += static_cast<std::int64_t>(pool->overrun_counter());
    logger.reset();
    pool.reset();  // joins its thread once the queue is written
    sink.reset();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    call_seconds += run.call_seconds;
    written += BenchLinesWritten().records;
    runs++;
  }
  ReportRun(state, call_seconds, runs, written, dropped);
  fs::remove_all(BenchLogDir());
}
BENCHMARK(BM_FileLoggerSpdlog)
    ->ArgNames({"cache", "producers"})
    ->ArgsProduct({{0, 64 * 1024}, {1, 4}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// What one call costs its caller when the writers keep up: bursts of calls that fit the
// queues (1000 for the application logger's 1024), timed alone; the writing between bursts
// is not timed.
constexpr int kBurst = 1000;

void BM_LogCallBurstOurs(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      SafeLogger logger(1024);
      logger.AddWriter(BenchFileWriter(64 * 1024));
      state.ResumeTiming();
      for (int i = 0; i < kBurst; i++)
        logger.InfoTypef("plug1", "received %d bytes from %s", i, "caster");
      state.PauseTiming();
      logger.Close();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  fs::remove_all(BenchLogDir());
}
BENCHMARK(BM_LogCallBurstOurs);

void BM_LogCallBurstSpdlog(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      fs::remove_all(BenchLogDir());
      fs::create_directories(BenchLogDir());
      auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
      auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
          (BenchLogDir() / "bench-plug1.log").string());
      auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                           spdlog::async_overflow_policy::block);
      logger->set_pattern("[%Y-%m-%d %H:%M:%S %z] [%l] %v (%s:%#)\r");
      state.ResumeTiming();
      for (int i = 0; i < kBurst; i++) {
        logger->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::info,
                    "received {} bytes from {}", i, "caster");
      }
      state.PauseTiming();
      logger->flush();
      logger.reset();
      pool.reset();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  fs::remove_all(BenchLogDir());
}
BENCHMARK(BM_LogCallBurstSpdlog);

// A debug call while the only writer takes info and above.
void BM_LogBelowLevel(benchmark::State& state) {
  SafeLogger logger(0);
  auto writer = BenchFileWriter(0);
  writer->SetLvlFilter(4, 2);
  logger.AddWriter(writer);
  std::int64_t i = 0;
  for (auto _ : state)
    logger.DebugTypef("plug1", "received %d bytes from %s", ++i, "caster");
  state.SetItemsProcessed(state.iterations());
  logger.Close();
  fs::remove_all(BenchLogDir());
}
BENCHMARK(BM_LogBelowLevel);

}  // namespace
