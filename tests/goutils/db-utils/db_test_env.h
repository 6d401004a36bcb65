// The database engines the tests run on side by side: MariaDB from the test servers and
// SQLite in a file and in memory, each registered as a data source of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "goutils/db-utils/dbconn.h"
#include "goutils/db-utils/sql_value.h"

namespace dbtest {

struct Engine {
  std::string name;     // test name suffix
  std::string dsid;     // data-source id
  std::string dbname;   // database name put in place of "$dbname$"
  std::string dialect;  // "mysql" or "sqlite"
  bool mysql = false;
};

const std::vector<Engine>& Engines();
void PrintTo(const Engine& e, std::ostream* os);
std::string EngineName(const testing::TestParamInfo<Engine>& info);

// Registers the engine's data source when its server is there; otherwise why not.
std::string Unavailable(const Engine& e);
// CI=true: a missing server is a failure.
bool InCI();

// A plain DBConn over the engine's cached handle (shared, CloseDBFlag 0).
std::unique_ptr<goutils::dbutils::DBConn> Connect(const Engine& e);

// Runs the statement and fails the test on an error.
void MustExec(goutils::dbutils::DBConn& conn, const std::string& sql);
// All rows of the query; fails the test on an error.
std::vector<goutils::dbutils::SqlRow> MustRows(goutils::dbutils::DBConn& conn,
                                               const std::string& sql);

// A folder of the test run for the engines' files, removed when the tests end.
std::string TempDir();

// The MariaDB settings from the test servers, as a connection text with "$dbname$".
std::string MySQLConnString();

}  // namespace dbtest

// Skips the test when the engine's server is missing, or fails it (fatally, so the body does
// not run) when CI=true.
#define PEX_REQUIRE_ENGINE(engine)                                       \
  do {                                                                   \
    if (std::string why = ::dbtest::Unavailable(engine); !why.empty()) { \
      if (::dbtest::InCI()) {                                            \
        FAIL() << why;                                                   \
      }                                                                  \
      GTEST_SKIP() << why;                                               \
    }                                                                    \
  } while (0)
