// Helpers of the record-helper tests: a helper on a test engine and SQL texts it runs.
// The engines come from the database tests' environment.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/wrapper/supervalue.h"
#include "goutils/db-utils/db_test_env.h"

namespace daotest {

using myproj::prjdbutils::DAOHelper;
using myproj::wrapper::SuperValue;

// A helper on the engine's data source with its connection prepared; every text it runs is
// recorded in `sql`.
struct Helper {
  explicit Helper(const dbtest::Engine& e) : h(e.dsid) {
    h.repl_db_name = e.dbname;
    EXPECT_EQ(h.PrepareDBConn(), nullptr);
    if (!h.Conn()) return;
    auto note = [this](std::string& text, const ostrel::Args&) { sql.push_back(text); };
    h.Conn()->OnQrySQLFunc = note;
    h.Conn()->OnExecSQLFunc = note;
  }
  DAOHelper h;
  std::vector<std::string> sql;
};

inline SuperValue Doc(std::string_view json) {
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(json);
  EXPECT_EQ(err, nullptr) << json;
  return doc ? *doc : myproj::wrapper::NewSVObject();
}

// The document as compact JSON.
inline std::string Json(const SuperValue& v) {
  return v.AsJSONStringEx(false, false);
}

}  // namespace daotest
