// The record helper on 20,000 rows: a query into a document and a batch insert of 20,000
// records in one transaction, beside the engines' own clients doing the same in the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/db-utils/bench_tables.h"
#include "ostrel/format.h"

namespace {

using dbbench::BenchDB;
using goutils::dbutils::SqlRunResult;
using myproj::prjdbutils::DAOHelper;
using myproj::wrapper::SuperValue;

DAOHelper HelperOf(const BenchDB& db) {
  DAOHelper h(db.dsid);
  h.repl_db_name = db.dbname;
  return h;
}

std::string RecordJson(int i) {
  return ostrel::Sprintf(
      R"({"id":%d,"name":"name-%d","city":"城市%d","score":%f,"qty":%d,)"
      R"("ctime":"2024-10-%02d %02d:%02d:%02d","flag":%d,"payload":"%08X%08X","____upflag":1})",
      i, i, i % 97, i * 1.25, i * 7, 1 + i % 28, i % 24, i % 60, (i * 7) % 60, i % 2, i, i * 31);
}

// The request of UpdateBatch: one transaction inserting every record.
const std::string& InsertRequest() {
  static const std::string text = [] {
    std::string s = R"({"table":"bench_ins","trans":1,"list":[)";
    for (int i = 0; i < dbbench::kRows; i++) {
      if (i > 0) s += ',';
      s += RecordJson(i);
    }
    return s + "]}";
  }();
  return text;
}

// The same rows as a script of single-row INSERTs in one transaction, for the clients.
std::string InsertScript(const BenchDB& db) {
  const std::string path =
      ostrel::Sprintf("/tmp/pexbench-insert-%s-%d.sql", db.name, static_cast<int>(getpid()));
  std::ofstream out(path);
  out << (db.name == "mysql" ? "START TRANSACTION;\n" : "BEGIN;\n");
  for (int i = 0; i < dbbench::kRows; i++) {
    out << ostrel::Sprintf(
        "INSERT INTO bench_ins (id, name, city, score, qty, ctime, flag, payload) "
        "VALUES(%d,'name-%d','城市%d',%f,%d,'2024-10-%02d %02d:%02d:%02d',%d,'%08X%08X');\n",
        i, i, i % 97, i * 1.25, i * 7, 1 + i % 28, i % 24, i % 60, (i * 7) % 60, i % 2, i, i * 31);
  }
  out << "COMMIT;\n";
  return path;
}

bool MakeInsertTable(benchmark::State& state, DAOHelper& h, bool mysql) {
  if (auto err = h.PrepareDBConn()) {
    state.SkipWithError(err->Error().c_str());
    return false;
  }
  for (const std::string& sql :
       {std::string("DROP TABLE IF EXISTS bench_ins"),
        "CREATE TABLE bench_ins (id int primary key, name varchar(32), city varchar(32), score "
        "double, qty int, ctime datetime, flag tinyint, payload " +
            std::string(mysql ? "varbinary(16))" : "blob)")}) {
    if (auto r = h.ExecSQL(sql); r.err) {
      state.SkipWithError(r.err->Error().c_str());
      return false;
    }
  }
  return true;
}

void BM_QueryDataDocument(benchmark::State& state) {
  const BenchDB& db = dbbench::EngineOf(state);
  state.SetLabel(db.name);
  if (!dbbench::Ready(state, db)) return;
  DAOHelper h = HelperOf(db);
  std::int64_t rows = 0;
  for (auto _ : state) {
    SuperValue doc = myproj::wrapper::NewSVArrayCache(true);
    auto [n, err] = h.QueryData("select * from bench", doc);
    if (err) {
      state.SkipWithError(err->Error().c_str());
      break;
    }
    rows += n;
    doc.Clear();
  }
  state.SetItemsProcessed(rows);
}

void BM_BatchInsert(benchmark::State& state) {
  const BenchDB& db = dbbench::EngineOf(state);
  state.SetLabel(db.name);
  if (!dbbench::Ready(state, db)) return;
  DAOHelper h = HelperOf(db);
  if (!MakeInsertTable(state, h, db.name == "mysql")) return;
  std::int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)h.ExecSQL("DELETE FROM bench_ins");  // a failure shows in the inserts below
    auto [request, perr] = myproj::wrapper::NewSVFromBufCache(InsertRequest(), true);
    state.ResumeTiming();
    SqlRunResult r = h.UpdateBatch(*request, nullptr);
    if (r.err) {
      state.SkipWithError(r.err->Error().c_str());
      break;
    }
    rows += r.rows;
    state.PauseTiming();
    request->Clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(rows);
}

void BM_NativeClientInsert(benchmark::State& state) {
  const BenchDB& db = dbbench::EngineOf(state);
  state.SetLabel(db.name);
  if (!dbbench::Ready(state, db)) return;
  DAOHelper h = HelperOf(db);
  if (!MakeInsertTable(state, h, db.name == "mysql")) return;
  const std::string script = InsertScript(db);
  for (auto _ : state) {
    (void)h.ExecSQL("DELETE FROM bench_ins");  // a failure shows in the client's run
    state.SetIterationTime(dbbench::RunClient(db.client + " < " + script));
  }
  std::remove(script.c_str());
  state.SetItemsProcessed(state.iterations() * dbbench::kRows);
}

BENCHMARK(BM_QueryDataDocument)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchInsert)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeClientInsert)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
