// Log calls through the application logger into a per-type file writer: what the calling
// thread pays, the rate at which records reach the files, and calls below every writer's
// level, which must cost next to nothing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "goutils/utils/log_file_writer.h"
#include "goutils/utils/safe_logger.h"

namespace {

namespace fs = std::filesystem;
using goutils::utils::LoggerTypeFileWriter;
using goutils::utils::SafeLogger;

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

// The calling thread's cost of one log call while the drain thread writes behind it.
void BM_LogCallToFile(benchmark::State& state) {
  SafeLogger logger(0);
  logger.AddWriter(BenchFileWriter(state.range(0)));
  std::int64_t i = 0;
  for (auto _ : state)
    logger.InfoTypef("plug1", "received %d bytes from %s", ++i, "caster");
  state.SetItemsProcessed(state.iterations());
  logger.Close();
}
BENCHMARK(BM_LogCallToFile)->Arg(0)->Arg(64 * 1024)->UseRealTime();

// From the first call until every record is in its file and the files are closed.
void BM_LogRecordsWritten(benchmark::State& state) {
  constexpr int kCalls = 20000;
  for (auto _ : state) {
    SafeLogger logger(0);
    logger.AddWriter(BenchFileWriter(state.range(0)));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; i++)
      logger.InfoTypef(i % 4 ? "plug1" : "plug2", "received %d bytes from %s", i, "caster");
    logger.Close();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_LogRecordsWritten)
    ->Arg(0)
    ->Arg(64 * 1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
