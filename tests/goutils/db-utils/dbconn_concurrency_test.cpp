// Many threads on one data source share its handle's pool without errors.
// Each thread opens through the handle cache, writes and reads back its own rows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "goutils/db-utils/datasource.h"
#include "goutils/db-utils/db_test_env.h"

namespace goutils::dbutils {
namespace {

class DBConcurrencyTest : public testing::TestWithParam<dbtest::Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, DBConcurrencyTest, testing::ValuesIn(dbtest::Engines()),
                         dbtest::EngineName);

TEST_P(DBConcurrencyTest, SixteenThreadsShareThePool) {
  PEX_REQUIRE_ENGINE(GetParam());
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  {
    auto conn = dbtest::Connect(GetParam());
    ASSERT_TRUE(conn);
    dbtest::MustExec(*conn, "DROP TABLE IF EXISTS conc");
    dbtest::MustExec(*conn, "CREATE TABLE conc (id int primary key, who int)");
  }
  std::atomic<int> failures{0};
  std::vector<std::string> first_error(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      const dbtest::Engine& e = GetParam();
      for (int r = 0; r < kRounds; r++) {
        // Each round opens through the handle cache as the record helper does.
        auto res = OpenDBConnExWithChangeDNA(e.dsid, e.dsid, e.dbname);
        ostrel::Error err = res.err;
        if (!err) {
          auto conn = NewDBConnWithDriverName(res.db, e.mysql ? "mysql" : "sqlite3", e.dialect);
          conn->CloseDBFlag = 0;
          err = conn->Exec(ostrel::Sprintf("INSERT INTO conc (id, who) VALUES(%d, %d)",
                                           t * kRounds + r, t))
                    .err;
          if (!err) {
            auto [rows, qerr] =
                conn->Query(ostrel::Sprintf("select count(*) from conc where who=%d", t));
            err = qerr;
            if (!err && (!rows.Next() || GetRowValues(rows).value.at(0).AsInt64(-1) != r + 1)) {
              err = ostrel::NewError("wrong count");
            }
          }
        }
        if (err) {
          failures++;
          if (first_error[t].empty()) first_error[t] = err->Error();
        }
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0) << [&] {
    std::string all;
    for (const auto& e : first_error)
      all += e.empty() ? "" : e + "; ";
    return all;
  }();
  auto conn = dbtest::Connect(GetParam());
  EXPECT_EQ(dbtest::MustRows(*conn, "select count(*) from conc")[0][0].AsInt64(-1),
            kThreads * kRounds);
  auto handle = OpenDBConnExWithChangeDNA(GetParam().dsid, GetParam().dsid, GetParam().dbname).db;
  EXPECT_LE(handle->IdleConnections(), SqlDB::kMaxIdleConns);
  EXPECT_LE(handle->OpenConnections(), kThreads + 1);
}

}  // namespace
}  // namespace goutils::dbutils
