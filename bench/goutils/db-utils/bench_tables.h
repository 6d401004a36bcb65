// The 20,000-row tables the database benchmarks read, on MariaDB (from the test servers)
// and in an SQLite file, and the engines' own clients dumping them for comparison.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

namespace dbbench {

inline constexpr int kRows = 20000;

struct BenchDB {
  std::string name;    // "mysql" or "sqlite"
  std::string dsid;    // registered data source
  std::string dbname;  // database name for "$dbname$"
  std::string dialect;
  std::string client;  // shell command of the native client
  std::string why;     // not empty when the engine is missing
};

// Registered and filled on first use (table "bench", kRows rows of mixed kinds).
const BenchDB& MySQLBench();
const BenchDB& SQLiteBench();

// The client's command running one query.
std::string ClientQuery(const BenchDB& db, std::string_view sql);

// The engine of the benchmark's argument: 0 MariaDB, 1 SQLite.
const BenchDB& EngineOf(const benchmark::State& state);

// Runs the command through the shell with its output thrown away; seconds of wall time.
double RunClient(const std::string& command);

// Skips the benchmark when the engine is missing; true when it may run.
bool Ready(benchmark::State& state, const BenchDB& db);

}  // namespace dbbench
