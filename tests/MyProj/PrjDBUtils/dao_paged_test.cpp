// Paged queries of the helper on the real engines: the texts they build and run, the count
// and the window, from callbacks and from request documents.
#include <gtest/gtest.h>

#include "MyProj/PrjDBUtils/dao_test_util.h"
#include "goutils/db-utils/sql_builder.h"
#include "ostrel/format.h"

namespace myproj::prjdbutils {
namespace {

using daotest::Doc;
using daotest::Json;

class DaoPagedTest : public testing::TestWithParam<dbtest::Engine> {
 protected:
  void SetUp() override {
    PEX_REQUIRE_ENGINE(GetParam());
    helper_ = std::make_unique<daotest::Helper>(GetParam());
    ASSERT_NE(H().Conn(), nullptr);
    dbtest::MustExec(*H().Conn(), "DROP TABLE IF EXISTS dp");
    dbtest::MustExec(*H().Conn(), "CREATE TABLE dp (id int primary key, name varchar(20))");
    std::string rows;
    for (int i = 1; i <= 100; i++) {
      rows += ostrel::Sprintf("%s(%d, '%s-%d')", i > 1 ? "," : "", i, i <= 60 ? "ab" : "zz", i);
    }
    dbtest::MustExec(*H().Conn(), "INSERT INTO dp (id, name) VALUES" + rows);
    helper_->sql.clear();
  }
  DAOHelper& H() { return helper_->h; }
  std::vector<std::string>& Sql() { return helper_->sql; }
  std::unique_ptr<daotest::Helper> helper_;
};

INSTANTIATE_TEST_SUITE_P(Engines, DaoPagedTest, testing::ValuesIn(dbtest::Engines()),
                         dbtest::EngineName);

const DAOHelper::BuilderFunc kSelect = [](SQLBuilder& b) {
  b.SelectFields({"id", "name"}).From("dp");
};
const DAOHelper::SearchFunc kSearch = [](SQLBuilder& b, std::string_view text) {
  b.Contain("name", text);
};
const DAOHelper::BuilderFunc kOrder = [](SQLBuilder& b) { b.OrderBy().Ascend("id"); };
const SQLTextFunc kCount = [] { return std::string("select count(*) from dp"); };

TEST_P(DaoPagedTest, RequestDocuments) {
  SuperValue reply = wrapper::NewSVObject();
  SqlRunResult r = H().QueryOrderby(Doc(R"({"recid":7,"recfield":"id","reqcnt":1})"), reply, kCount,
                                    kSelect, kSearch, nullptr, nullptr, nullptr);
  ASSERT_EQ(r.err, nullptr) << ostrel::ErrText(r.err);
  EXPECT_EQ(r.sql, "SELECT id,name FROM dp WHERE id=7 LIMIT 0, 20 ");
  EXPECT_EQ(Sql(), (std::vector<std::string>{r.sql}));
  EXPECT_EQ(r.rows, 1);
  EXPECT_EQ(Json(reply), R"({"list":[{"id":7,"name":"ab-7"}]})");

  Sql().clear();
  reply = wrapper::NewSVObject();
  r = H().QueryOrderby(Doc(R"({"reqcnt":1,"searchval":"ab","posi":40,"num":10})"), reply, kCount,
                       kSelect, kSearch, nullptr, kOrder, nullptr);
  ASSERT_EQ(r.err, nullptr) << ostrel::ErrText(r.err);
  EXPECT_EQ(Sql(),
            (std::vector<std::string>{
                "select count(*) from dp WHERE name LIKE '%ab%'",
                "SELECT id,name FROM dp WHERE name LIKE '%ab%' ORDER BY  id  LIMIT 40, 10 "}));
  EXPECT_EQ(reply.AsInt64("cnt", -1), 60);
  EXPECT_EQ(r.rows, 10);
  EXPECT_EQ(reply.ValueByPath("list.0")->AsInt64("id", 0), 41);

  Sql().clear();
  reply = wrapper::NewSVObject();
  r = H().Query(
      Doc("{}"), reply, kCount, kSelect, kSearch, [](SQLBuilder& b) { b.Gt("id", 90); }, nullptr);
  EXPECT_EQ(Sql(), (std::vector<std::string>{"SELECT id,name FROM dp WHERE id>90 LIMIT 0, 20 "}));
  EXPECT_EQ(r.rows, 10);
  EXPECT_FALSE(reply.Exists("cnt"));

  reply = wrapper::NewSVObject();
  r = H().Query(Doc(R"({"reqcnt":1})"), reply, nullptr, kSelect, kSearch, nullptr, nullptr);
  EXPECT_EQ(reply.AsInt64("cnt", -1), 0);  // no count text
  EXPECT_EQ(r.rows, 20);
  reply = wrapper::NewSVObject();
  r = H().Query(
      Doc(R"({"reqcnt":1})"), reply, [] { return std::string("select id from dp where id<0"); },
      kSelect, kSearch, nullptr, nullptr);
  EXPECT_EQ(reply.AsInt64("cnt", -1), 0);  // a count query without a row
}

TEST_P(DaoPagedTest, RefusedAndFailedRequests) {
  SuperValue reply = wrapper::NewSVObject();
  SqlRunResult r = H().QueryOrderby(Doc(R"({"recid":1,"recfield":"id=1 OR 1=1 --"})"), reply,
                                    kCount, kSelect, kSearch, nullptr, nullptr, nullptr);
  EXPECT_EQ(ostrel::ErrText(r.err), "非法的字段名:id=1 OR 1=1 --");
  EXPECT_EQ(r.rows, 0);
  EXPECT_TRUE(Sql().empty());

  r = H().QueryOrderby(
      Doc(R"({"reqcnt":1})"), reply, [] { return std::string("select count(*) from nowhere"); },
      kSelect, kSearch, nullptr, nullptr, nullptr);
  EXPECT_NE(r.err, nullptr);
  EXPECT_EQ(r.sql, "select count(*) from nowhere");
  EXPECT_EQ(Json(reply), "{}");  // untouched, no list read
  EXPECT_EQ(Sql().size(), 1u);
}

TEST_P(DaoPagedTest, CallbackForms) {
  struct Case {
    std::pair<std::int64_t, std::int64_t> window;
    std::string tail;
    std::int64_t rows;
  };
  for (const Case& c : {Case{{0, 0}, "dp WHERE id>95", 5}, Case{{-1, 10}, "dp WHERE id>95", 5},
                        Case{{1, 2}, "dp WHERE id>95 LIMIT 1, 2 ", 2}}) {
    SuperValue list = wrapper::NewSVArray();
    std::int64_t counted = -1;
    std::vector<std::string> hooked;
    SqlRunResult r = H().QueryCustom(
        kCount, kSelect, [](SQLBuilder& b) { b.Gt("id", 95); }, nullptr, [&] { return c.window; },
        nullptr, [&](std::string& sql) { hooked.push_back(sql); }, [&] { return list; },
        [&](std::int64_t n) { counted = n; });
    ASSERT_EQ(r.err, nullptr) << ostrel::ErrText(r.err);
    EXPECT_EQ(r.sql, "SELECT id,name FROM " + c.tail);
    EXPECT_EQ(r.rows, c.rows);
    EXPECT_EQ(counted, 5);
    EXPECT_EQ(hooked, (std::vector<std::string>{"select count(*) from dp WHERE id>95", r.sql}));
  }
  // A select that wrote its own WHERE gets the condition after AND.
  SuperValue obj = wrapper::NewSVObject();
  SqlRunResult r = H().QueryEx(
      nullptr, [](SQLBuilder& b) { b.SelectFields({"id"}).From("dp").Where().Lt("id", 3); },
      [](SQLBuilder& b) { b.Gt("id", 1); },
      [] {
        return std::pair<std::int64_t, std::int64_t>{0, 5};
      },
      nullptr, [&] { return obj; }, nullptr);
  EXPECT_EQ(r.sql, "SELECT id FROM dp WHERE id<3 AND id>1 LIMIT 0, 5 ");
  EXPECT_EQ(Json(obj), R"({"id":2})");
}

}  // namespace
}  // namespace myproj::prjdbutils
