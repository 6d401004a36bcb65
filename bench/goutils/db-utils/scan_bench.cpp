// Rows scanned per second into cells for a 20,000-row result on both engines, beside the
// engines' own clients dumping the same rows in the same run.
#include <benchmark/benchmark.h>

#include "goutils/db-utils/bench_tables.h"
#include "goutils/db-utils/datasource.h"
#include "goutils/db-utils/dbconn.h"
#include "goutils/db-utils/sql_value.h"

namespace {

using dbbench::BenchDB;

std::int64_t ScanAll(goutils::dbutils::DBConn& conn, benchmark::State& state) {
  auto [rows, err] = conn.Query("select * from bench");
  if (err) {
    state.SkipWithError(err->Error().c_str());
    return 0;
  }
  std::int64_t n = 0;
  goutils::dbutils::SqlRow row;
  while (rows.Next()) {
    if (rows.ScanRow(row)) break;
    benchmark::DoNotOptimize(row.data());
    n++;
  }
  return n;
}

// Through the handle cache, its pooled connection reused, as the record helper reads.
void BM_ScanRows(benchmark::State& state) {
  const BenchDB& db = dbbench::EngineOf(state);
  state.SetLabel(db.name);
  if (!dbbench::Ready(state, db)) return;
  auto opened = goutils::dbutils::OpenDBConnExWithChangeDNA(db.dsid, db.dsid, db.dbname);
  auto conn = goutils::dbutils::NewDBConnWithDriverName(opened.db, "", db.dialect);
  conn->CloseDBFlag = 0;
  std::int64_t rows = 0;
  for (auto _ : state)
    rows += ScanAll(*conn, state);
  state.SetItemsProcessed(rows);
}

// A new handle and connection per query, as a client process has.
void BM_ScanRowsNewConnection(benchmark::State& state) {
  const BenchDB& db = dbbench::EngineOf(state);
  state.SetLabel(db.name);
  if (!dbbench::Ready(state, db)) return;
  auto def = goutils::dbutils::getDatasourceConfig(db.dsid);
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto [handle, err] = goutils::dbutils::SqlDB::Open(
        def->drivername, goutils::dbutils::ReplaceDBName(def->connstring, db.dbname));
    goutils::dbutils::DBConn conn(handle, def->drivername, db.dialect);
    rows += ScanAll(conn, state);
    (void)conn.Close();  // nothing to report in a benchmark
  }
  state.SetItemsProcessed(rows);
}

// mariadb --batch -e / sqlite3 printing the same rows to /dev/null, process start included.
void BM_NativeClientDump(benchmark::State& state) {
  const BenchDB& db = dbbench::EngineOf(state);
  state.SetLabel(db.name);
  if (!dbbench::Ready(state, db)) return;
  for (auto _ : state) {
    state.SetIterationTime(dbbench::RunClient(dbbench::ClientQuery(db, "select * from bench")));
  }
  state.SetItemsProcessed(state.iterations() * dbbench::kRows);
}

BENCHMARK(BM_ScanRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanRowsNewConnection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeClientDump)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
