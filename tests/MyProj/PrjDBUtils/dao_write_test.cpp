// Record writes of the helper on the real engines: members, markers, checks, reports,
// deletes, both batch forms and the names that may not enter SQL.
#include <gtest/gtest.h>

#include <algorithm>

#include "MyProj/PrjDBUtils/dao_test_util.h"
#include "goutils/utils/sync_map.h"
#include "goutils/utils/trystrtotime.h"
#include "ostrel/format.h"

namespace myproj::prjdbutils {
namespace {

using daotest::Doc;
using daotest::Json;
using ostrel::Value;

class DaoWriteTest : public testing::TestWithParam<dbtest::Engine> {
 protected:
  void SetUp() override {
    PEX_REQUIRE_ENGINE(GetParam());
    helper_ = std::make_unique<daotest::Helper>(GetParam());
    ASSERT_NE(H().Conn(), nullptr);
    dbtest::MustExec(*H().Conn(), "DROP TABLE IF EXISTS dw_child");
    dbtest::MustExec(*H().Conn(), "DROP TABLE IF EXISTS dw");
    dbtest::MustExec(*H().Conn(),
                     "CREATE TABLE dw (id int primary key, name varchar(20), ctime datetime, "
                     "utime datetime, n int)");
    H().Updatetable = "dw";
    H().Keyfields = "id";
  }
  DAOHelper& H() { return helper_->h; }
  std::vector<std::string>& Sql() { return helper_->sql; }
  // The field name as the data source quotes it.
  std::string Q(std::string_view name) {
    return H().FieldPrefix + std::string(name) + H().FieldSuffix;
  }
  std::string Cell(const std::string& sql) { return H().Conn()->GetFirstValAsStr("<null>", sql); }
  std::int64_t Count() { return H().Conn()->GetFirstValAsInt64(-1, "select count(*) from dw"); }
  std::unique_ptr<daotest::Helper> helper_;
};

INSTANTIATE_TEST_SUITE_P(Engines, DaoWriteTest, testing::ValuesIn(dbtest::Engines()),
                         dbtest::EngineName);

TEST_P(DaoWriteTest, InsertsMembersAndMarkers) {
  SqlRunResult r = H().Insert(Doc(R"({"id":5,"name":null,"bogus":1})"), "", nullptr);
  ASSERT_EQ(r.err, nullptr) << ostrel::ErrText(r.err);
  EXPECT_EQ(r.rows, 1);
  EXPECT_EQ(r.sql, "INSERT INTO dw (" + Q("id") + ") VALUES(5)");
  EXPECT_EQ(H().TableColumns, (std::vector<std::string>{"id", "name", "ctime", "utime", "n"}));

  r = H().Insert(Doc(R"({"id":6,"name":"$now$","__insert":{"ctime":"$now$","n":null},
                         "__update":{"utime":"$now$"}})"),
                 "", nullptr);
  ASSERT_EQ(r.err, nullptr) << ostrel::ErrText(r.err);
  const ostrel::Time t =
      goutils::utils::TryStrToTime(Cell("select name from dw where id=6"), nullptr, ostrel::Time());
  EXPECT_LT(std::abs(ostrel::Time::Now().Sub(t).count()), 120 * ostrel::kSecond.count());
  EXPECT_NE(Cell("select ctime from dw where id=6"), "<null>");
  EXPECT_EQ(Cell("select utime from dw where id=6"), "<null>");

  H().ConfKeyMap({"nm", "name"});
  r = H().Insert(Doc(R"({"id":7,"nm":"mapped","n":4})"), "n", nullptr);
  EXPECT_EQ(r.sql, "INSERT INTO dw (" + Q("id") + "," + Q("name") + ") VALUES(7,'mapped')");
  r = H().Insert(Doc(R"({"id":8,"n":4})"), "xn", nullptr);  // whole names: n stays
  EXPECT_EQ(r.sql, "INSERT INTO dw (" + Q("id") + "," + Q("n") + ") VALUES(8,4)");

  H().ConfigFields("name");
  EXPECT_EQ(H().Fields, "name;id;");
  r = H().Insert(Doc(R"({"id":9,"name":"f","n":5})"), "", nullptr);
  EXPECT_EQ(r.sql, "INSERT INTO dw (" + Q("id") + "," + Q("name") + ") VALUES(9,'f')");
  H().ConfigFields("");
  EXPECT_EQ(H().Fields, "");

  int checks = 0;
  r = H().InsertEx(
      Doc(R"({"id":10})"), "",
      [&](DBConn&) {
        checks++;
        return false;
      },
      nullptr);
  EXPECT_EQ(r.rows, 0);
  EXPECT_EQ(r.err, nullptr);
  r = H().Insert(Doc(R"({"id":10})"), "", [&](DBConn&, RecUpdateUpbuilder& b) {
    checks++;
    b.SetValue("n", 77);
    return true;
  });
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(Cell("select n from dw where id=10"), "77");
  EXPECT_EQ(Count(), 6);
}

TEST_P(DaoWriteTest, RefusedWrites) {
  struct Case {
    std::string name;
    std::function<SqlRunResult(DAOHelper&)> write;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"no table",
       [](DAOHelper& h) { return h.InsertEx2(Doc(R"({"id":1})"), "", "", nullptr, nullptr); },
       "请指定更新表名"},
      {"no data", [](DAOHelper& h) { return h.Insert(Doc("{}"), "", nullptr); },
       "请指定更新的数据"},
      {"table of no name",
       [](DAOHelper& h) {
         return h.UpdateEx2(Doc(R"({"id":1})"), "dw where 1=1", "id", "", nullptr, nullptr);
       },
       "非法的表名:dw where 1=1"},
      {"key of no name",
       [](DAOHelper& h) {
         return h.UpdateEx2(Doc(R"({"id":1,"n":2})"), "dw", "id or 1=1", "", nullptr, nullptr);
       },
       ""},
      {"no key value",
       [](DAOHelper& h) { return h.InsertOrUpdate(Doc(R"({"n":1})"), "", "", nullptr, nullptr); },
       "需要指定更新主键的值"},
      {"delete without condition",
       [](DAOHelper& h) { return h.Delete(Doc(R"({"x":1})"), "", nullptr); }, "没有指定删除条件"},
  };
  for (const auto& c : cases) {
    Sql().clear();
    SqlRunResult r = c.write(H());
    EXPECT_NE(r.err, nullptr) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(ostrel::ErrText(r.err), c.err) << c.name;
    }
    for (const std::string& s : Sql()) {
      EXPECT_EQ(s.find("UPDATE"), std::string::npos) << c.name << ": " << s;
      EXPECT_EQ(s.find("DELETE"), std::string::npos) << c.name << ": " << s;
    }
  }
  // A table whose columns cannot be read takes no write.
  Sql().clear();
  SqlRunResult r = H().InsertEx2(Doc(R"({"id":1})"), "nowhere", "", nullptr, nullptr);
  EXPECT_NE(r.err, nullptr);
  EXPECT_EQ(Sql(), (std::vector<std::string>{"select * from nowhere where 1=0"}));
  // With the column test off, member names must be identifiers.
  H().TableColumns = std::vector<std::string>{};
  Sql().clear();
  r = H().Insert(Doc(R"({"id":1,"n) VALUES(1);--":2})"), "", nullptr);
  EXPECT_EQ(ostrel::ErrText(r.err), "非法的字段名:n) VALUES(1);--");
  EXPECT_TRUE(Sql().empty());
  EXPECT_EQ(Count(), 0);
}

TEST_P(DaoWriteTest, UpdatesUpsertsAndReports) {
  std::vector<std::string> reports;
  H().AfterUpdateFunc = [&](DAOHelper&, SuperValue&, int kind, std::int64_t rows, std::string_view,
                            const ostrel::Error& err) {
    reports.push_back(ostrel::Sprintf("%d/%d/%t", kind, rows, err == nullptr));
  };
  std::vector<int> ex_kinds;
  H().AfterUpdateFuncEx = [&](DaoUpdateRecord& rec) {
    ex_kinds.push_back(rec.Uptype);
    EXPECT_EQ(rec.Sender, &H());
    EXPECT_EQ(rec.UpdateTable, "dw");
  };
  ASSERT_EQ(H().InsertOrUpdate(Doc(R"({"id":1,"name":"a","__insert":{"n":1},"__update":{"n":2}})"),
                               "", "", nullptr, nullptr)
                .err,
            nullptr);
  EXPECT_EQ(Cell("select n from dw where id=1"), "1");
  SqlRunResult r = H().InsertOrUpdate(Doc(R"({"id":1,"name":"b","__update":{"n":2}})"), "name", "",
                                      nullptr, nullptr);
  EXPECT_EQ(r.sql, "UPDATE dw SET " + Q("n") + "=2 WHERE " + Q("id") + "=1");
  r = H().UpdateEx2(Doc(R"({"id":1,"name":"c","__update":{"n":3}})"), "dw", "id", "", nullptr,
                    nullptr);
  EXPECT_EQ(r.sql, "UPDATE dw SET " + Q("name") + "='c'," + Q("n") + "=3 WHERE " + Q("id") + "=1");
  std::vector<int> hook_kinds;
  ASSERT_EQ(H().InsertOrUpdateEx(Doc(R"({"id":2,"name":"d"})"),
                                 [&](DBConn&, int kind, RecUpdateUpbuilder&) {
                                   hook_kinds.push_back(kind);
                                   return true;
                                 })
                .err,
            nullptr);
  EXPECT_EQ(hook_kinds, (std::vector<int>{2}));
  EXPECT_EQ(reports, (std::vector<std::string>{"2/1/true", "1/1/true", "1/1/true", "2/1/true"}));
  EXPECT_EQ(ex_kinds, (std::vector<int>{2, 1, 1, 2}));

  H().AfterUpdateFuncEx = [](DaoUpdateRecord& rec) {
    rec.SQL = "replaced";
    rec.Err = ostrel::NewError("refused by the report");
  };
  r = H().Insert(Doc(R"({"id":3})"), "", nullptr);
  EXPECT_EQ(r.sql, "replaced");
  EXPECT_EQ(ostrel::ErrText(r.err), "refused by the report");
  EXPECT_EQ(r.rows, 1);
  r = H().Insert(Doc(R"({"id":3})"), "", nullptr);  // a duplicate: the failure is reported
  EXPECT_NE(r.err, nullptr);
  EXPECT_NE(r.sql, "replaced");
  EXPECT_EQ(reports.back(), "2/0/false");
}

TEST_P(DaoWriteTest, Deletes) {
  for (int i = 1; i <= 3; i++) {
    dbtest::MustExec(*H().Conn(),
                     ostrel::Sprintf("INSERT INTO dw (id, name, n) VALUES(%d, 'x', %d)", i, i));
  }
  SqlRunResult r = H().Delete(Doc(R"({"id":1,"name":"ignored"})"), "id", nullptr);
  EXPECT_EQ(r.sql, "DELETE FROM dw  WHERE " + Q("id") + "=1");
  EXPECT_EQ(r.rows, 1);
  // Members that are not columns stay out of the condition.
  r = H().Delete(Doc(R"({"id":2,"n":2,"id=id OR 1":1})"), "",
                 [](RecUpdateUpbuilder& b) { b.SetValue("name", "x"); });
  EXPECT_EQ(r.sql, "DELETE FROM dw  WHERE " + Q("id") + "=2 AND " + Q("n") + "=2 AND " + Q("name") +
                       "='x'");
  EXPECT_EQ(Count(), 1);
}

TEST_P(DaoWriteTest, BatchUpdate) {
  dbtest::MustExec(*H().Conn(), "INSERT INTO dw (id, name) VALUES(1, 'old')");
  std::vector<int> ex_kinds;
  H().AfterUpdateFuncEx = [&](DaoUpdateRecord& rec) { ex_kinds.push_back(rec.Uptype); };
  std::vector<int> hook_kinds;
  SuperValue batch = Doc(R"({"__update":{"n":9},"__insert":{"ctime":"$now$"},"list":[
      {"id":1,"name":"upd","__uptype":1,"__update":{"n":1}},
      {"id":2,"name":"ins","__uptype":"2"},
      {"id":3,"name":"either"}]})");
  Sql().clear();
  SqlRunResult r = H().BatchUpdateEx(batch, "", 0, [&](RecUpdateUpbuilder&, int kind, SuperValue&) {
    hook_kinds.push_back(kind);
    return true;
  });
  ASSERT_EQ(r.err, nullptr) << ostrel::ErrText(r.err);
  EXPECT_EQ(r.rows, 3);
  // The table's columns are read once for the whole batch.
  EXPECT_EQ(std::count(Sql().begin(), Sql().end(), "select * from dw where 1=0"), 1);
  EXPECT_EQ(ex_kinds, (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(hook_kinds, (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(Cell("select n from dw where id=1"), "9");
  EXPECT_NE(Cell("select ctime from dw where id=2"), "<null>");
  EXPECT_EQ(Cell("select name from dw where id=3"), "either");

  r = H().BatchUpdate(Doc(R"([{"id":4},{"id":4},{"id":5}])"), "dw", "id", "", "", 2, nullptr);
  EXPECT_NE(r.err, nullptr);  // the second insert fails and stops the walk
  EXPECT_EQ(r.rows, 1);
  EXPECT_EQ(Count(), 4);
  EXPECT_EQ(H().BatchUpdate(Doc(R"({"x":1})"), "dw", "id", "", "", 0, nullptr).rows, 0);
}

TEST_P(DaoWriteTest, UpdateBatchRequests) {
  SuperValue trans =
      Doc(R"({"trans":1,"list":[{"id":1,"name":"a"},{"id":1,"name":"b","____upflag":1}]})");
  SqlRunResult r = H().UpdateBatch(trans, nullptr);
  EXPECT_EQ(r.rows, 0);
  EXPECT_NE(r.err, nullptr);
  EXPECT_NE(r.sql, "");
  EXPECT_FALSE(H().Conn()->InTrans());
  EXPECT_EQ(Count(), 0);  // the first record rolled back

  std::vector<std::string> errors;
  SuperValue loose = Doc(R"({"ignoreerr":1,"list":[
      {"id":1,"name":"a","____upflag":1},{"id":1,"name":"dup","____upflag":1},
      {"id":2,"name":"b"},{"id":1,"name":"upd","____upflag":2}]})");
  r = H().UpdateBatch(
      loose, [&](std::string_view sql, const ostrel::Error&) { errors.emplace_back(sql); });
  EXPECT_EQ(r.err, nullptr) << ostrel::ErrText(r.err);
  EXPECT_EQ(r.rows, 3);
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(Json(*loose.ValueByPath("list.0")), R"({"id":1,"name":"a"})");
  EXPECT_EQ(Cell("select name from dw where id=1"), "upd");

  struct Bad {
    std::string request;
    std::string err;
  };
  for (const Bad& b : std::vector<Bad>{
           {R"({"table":"dw; drop table dw","list":[{"id":9}]})", "非法的表名:dw; drop table dw"},
           {R"({"keyfields":"id or 1=1","list":[{"id":9}]})", "非法的字段名:id or 1=1"},
           {R"({"fields":"name,n=n+1","list":[{"id":9}]})", "非法的字段名:n=n+1"}}) {
    Sql().clear();
    r = H().UpdateBatch(Doc(b.request), nullptr);
    EXPECT_EQ(ostrel::ErrText(r.err), b.err);
    EXPECT_TRUE(Sql().empty()) << b.request;
  }
  EXPECT_EQ(Count(), 2);
  EXPECT_EQ(H().Fields, "") << "a refused request leaves the field filter alone";

  // Only SQLite checks a constraint at the commit (a deferred foreign key): a batch whose
  // commit fails is not reported written.
  if (GetParam().dialect == "sqlite") {
    dbtest::MustExec(*H().Conn(), "PRAGMA foreign_keys=ON");
    dbtest::MustExec(*H().Conn(),
                     "CREATE TABLE dw_child (id int primary key, parent int REFERENCES dw(id) "
                     "DEFERRABLE INITIALLY DEFERRED)");
    r = H().UpdateBatch(
        Doc(R"({"table":"dw_child","trans":1,"list":[{"id":1,"parent":99,"____upflag":1}]})"),
        nullptr);
    EXPECT_NE(r.err, nullptr) << "the commit failed";
    EXPECT_EQ(r.rows, 0);
    EXPECT_FALSE(H().Conn()->InTrans());
    EXPECT_EQ(Cell("select count(*) from dw_child"), "0");
    dbtest::MustExec(*H().Conn(), "PRAGMA foreign_keys=OFF");  // as the pooled connection was
  }
}

TEST_P(DaoWriteTest, UpdateBatchWithoutListOnlySetsTheFieldFilter) {
  // No table anywhere: without a list nothing is written, so there is no name to refuse.
  H().Updatetable = "";
  Sql().clear();
  SqlRunResult r = H().UpdateBatch(Doc(R"({"fields":"name"})"), nullptr);
  EXPECT_EQ(r.err, nullptr) << ostrel::ErrText(r.err);
  EXPECT_EQ(r.rows, 0);
  EXPECT_EQ(r.sql, "");
  EXPECT_EQ(H().Fields, "name;id;");
  EXPECT_TRUE(Sql().empty());
}

}  // namespace
}  // namespace myproj::prjdbutils
