// Query results as documents on the real engines: targets, limits, keys, cells, callbacks,
// the small readers and the reload of keyed object maps.
#include <gtest/gtest.h>

#include "MyProj/PrjDBUtils/dao_rows_json.h"
#include "MyProj/PrjDBUtils/dao_test_util.h"
#include "goutils/utils/sync_map.h"
#include "ostrel/panic.h"
#include "ostrel/record.h"

namespace myproj::prjdbutils {
namespace {

using daotest::Doc;
using daotest::Json;
using ostrel::Value;

class DaoQueryTest : public testing::TestWithParam<dbtest::Engine> {
 protected:
  void SetUp() override {
    PEX_REQUIRE_ENGINE(GetParam());
    helper_ = std::make_unique<daotest::Helper>(GetParam());
    ASSERT_NE(helper_->h.Conn(), nullptr);
    DBConn& c = *helper_->h.Conn();
    dbtest::MustExec(c, "DROP TABLE IF EXISTS dq");
    dbtest::MustExec(c, "CREATE TABLE dq (ID int primary key, Name varchar(20), t datetime(1))");
    dbtest::MustExec(c,
                     "INSERT INTO dq VALUES(1, 'a', '2024-10-24 16:43:45.5'), (2, NULL, "
                     "'2024-10-24 16:43:45'), (3, 'c', NULL)");
  }
  DAOHelper& H() { return helper_->h; }
  std::unique_ptr<daotest::Helper> helper_;
};

INSTANTIATE_TEST_SUITE_P(Engines, DaoQueryTest, testing::ValuesIn(dbtest::Engines()),
                         dbtest::EngineName);

TEST_P(DaoQueryTest, Targets) {
  SuperValue arr = wrapper::NewSVArrayCache(true);
  auto [n, err] = H().QueryData("select ID, Name, t from dq order by ID", arr);
  ASSERT_EQ(err, nullptr) << ostrel::ErrText(err);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(
      Json(arr),
      R"([{"id":1,"name":"a","t":"2024-10-24 16:43:45.5"},{"id":2,"t":"2024-10-24 16:43:45"},)"
      R"({"id":3,"name":"c"}])");
  arr.Clear();

  SuperValue two = Doc(R"([{"x":1},{"x":2}])");
  EXPECT_EQ(H().QueryData("select ID from dq", two).value, 5);
  EXPECT_EQ(two.Count(), 5);

  SuperValue obj = Doc(R"({"keep":true})");
  EXPECT_EQ(H().QueryData("select ID, Name from dq order by ID desc", obj).value, 1);
  EXPECT_EQ(Json(obj), R"({"keep":true,"id":3,"name":"c"})");

  SuperValue none = Doc(R"([{"x":1}])");
  auto empty = H().QueryData("select ID from dq where ID>9", none);
  EXPECT_EQ(empty.value, 0);
  EXPECT_EQ(empty.err, nullptr);
  EXPECT_EQ(Json(none), R"([{"x":1}])");
}

TEST_P(DaoQueryTest, RowLimitKeysAndCallbacks) {
  H().MaxPackageRowCount = 2;
  SuperValue arr = wrapper::NewSVArray();
  auto [n, err] = H().QueryData("select ID from dq", arr);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(ostrel::ErrText(err), "查询数量(3)超出最大允许打包数量(2)");
  EXPECT_EQ(arr.Count(), 0);
  H().MaxPackageRowCount = 0;

  H().QueryPackLowerFieldName = false;
  SuperValue upper = wrapper::NewSVObject();
  EXPECT_EQ(H().QueryData("select ID, Name from dq where ID=1", upper).value, 1);
  EXPECT_EQ(Json(upper), R"({"ID":1,"Name":"a"})");
  SuperValue first = wrapper::NewSVObject();
  EXPECT_EQ(
      H().FirstRecordAsJSON("select ID, Name from dq order by ID", [&] { return first; }).value, 3);
  EXPECT_EQ(Json(first), R"({"id":1,"name":"a"})");

  SuperValue cb = wrapper::NewSVArray();
  auto res =
      H().QueryData("select ID, Name from dq where ID=1", cb,
                    [](SuperValue&, std::string& key, Value& value, const SqlRow& row, bool& skip) {
                      EXPECT_EQ(row.size(), 2u);
                      if (key == "Name") {
                        key = "label";
                        value = Value("x-" + value.AsString());
                      } else {
                        skip = true;
                      }
                    });
  EXPECT_EQ(res.value, 1);
  EXPECT_EQ(Json(cb), R"([{"label":"x-a"}])");

  std::vector<std::string> errors;
  EXPECT_TRUE(H().List(
      "select * from nowhere", [] { return wrapper::NewSVArray(); },
      [&](const ostrel::Error& e) { errors.push_back(e->Error()); }));
  EXPECT_EQ(errors.size(), 1u);
  SuperValue not_array = Doc(R"({"a":1})");
  EXPECT_TRUE(H().List(
      "select ID from dq where ID<3", [&] { return not_array; }, nullptr));
  EXPECT_EQ(Json(not_array), R"([{"ID":1},{"ID":2}])");
}

TEST_P(DaoQueryTest, CellsByKind) {
  DBConn& c = *H().Conn();
  dbtest::MustExec(c, "DROP TABLE IF EXISTS dk");
  if (GetParam().mysql) {
    dbtest::MustExec(
        c, "CREATE TABLE dk (b bit(1), z bit(1), v varbinary(10), f double, u bigint unsigned)");
    dbtest::MustExec(c, "INSERT INTO dk VALUES(1, 0, 'abc', 2.5, 18446744073709551615)");
  } else {
    dbtest::MustExec(c, "CREATE TABLE dk (b blob, z blob, v blob, f real, u int)");
    dbtest::MustExec(c, "INSERT INTO dk VALUES(X'01', X'00', X'616263', 2.5, -1)");
  }
  SuperValue obj = wrapper::NewSVObject();
  EXPECT_EQ(H().QueryData("select * from dk", obj).value, 1);
  EXPECT_EQ(Json(obj), R"({"b":true,"z":false,"v":"abc","f":2.5,"u":-1})");
}

TEST_P(DaoQueryTest, ReadersAndClose) {
  EXPECT_EQ(H().GetFirstValAsString("select Name from dq where ID=1", "d").value, "a");
  EXPECT_EQ(H().GetFirstValAsString("select Name from dq where ID=9", "d").value, "d");
  auto failed = H().GetFirstValAsInt64("select nothing from nowhere", -5);
  EXPECT_EQ(failed.value, -5);
  EXPECT_NE(failed.err, nullptr);
  EXPECT_EQ(H().RecordCount("select 42").value, 1);
  EXPECT_EQ(H().AssertNoRecord(*H().Conn(), "exists!", "select * from dq where ID=9"), nullptr);
  EXPECT_EQ(ostrel::ErrText(H().AssertNoRecord(*H().Conn(), "exists!", "select * from dq")),
            "exists!");
  EXPECT_NE(H().AssertNoRecord(*H().Conn(), "exists!", "select * from nowhere"), nullptr);
  EXPECT_EQ(H().GetFirstRow("select ID from dq where ID=2").value[0].AsInt64(0), 2);
  SqlRunResult exec = H().ExecSQL("UPDATE dq SET Name='z' WHERE ID>1");
  EXPECT_EQ(exec.rows, 2);
  EXPECT_EQ(exec.sql, "");
  exec = H().ExecSQL("bad sql");
  EXPECT_EQ(exec.rows, -1);
  EXPECT_EQ(exec.sql, "bad sql");

  ASSERT_EQ(H().Conn()->BeginTrans(), nullptr);
  dbtest::MustExec(*H().Conn(), "DELETE FROM dq");
  EXPECT_EQ(H().Close(), nullptr);  // commits after a success
  EXPECT_EQ(H().Close(), nullptr);
  EXPECT_EQ(H().Conn(), nullptr);
  EXPECT_EQ(H().RecordCount("select * from dq").value, 0);  // prepared again
  DAOHelper fresh(GetParam().dsid);
  EXPECT_EQ(fresh.Close(), nullptr);
}

struct Station : ostrel::Object, ostrel::Record {
  std::string name;
  int flag = 0;
  PEX_RECORD(Station, PEX_FIELD(name, R"(field:"Name")"), PEX_FIELD(flag, R"(type:"loadflag")"))
};

TEST_P(DaoQueryTest, ReloadKeyedObjects) {
  goutils::utils::GSyncMapGroup map;
  auto maker = [] { return Value(std::make_shared<Station>()); };
  auto key = [](const SqlRow& row) { return Value(row[0].AsInt64(0)); };
  ASSERT_EQ(H().ReloadPojoListMap("select ID, Name from dq", maker, key, map), nullptr);
  EXPECT_EQ(map.Count(), 3);
  const Value kept = map.Load(Value(std::int64_t{1})).first;
  dbtest::MustExec(*H().Conn(), "DELETE FROM dq WHERE ID=3");
  dbtest::MustExec(*H().Conn(), "UPDATE dq SET Name='new' WHERE ID=1");
  ASSERT_EQ(H().ReloadPojoListMap("select ID, Name from dq", maker, key, map), nullptr);
  EXPECT_EQ(map.Count(), 2);
  EXPECT_FALSE(map.Load(Value(std::int64_t{3})).second);
  const Value again = map.Load(Value(std::int64_t{1})).first;
  EXPECT_EQ(again.AsObject(), kept.AsObject());  // the same object, updated in place
  EXPECT_EQ(again.As<Station>()->name, "new");
  EXPECT_NE(H().ReloadPojoListMap("select * from nowhere", maker, key, map), nullptr);
}

// A result set that names fewer columns than a row has cells copies nothing of that row.
TEST(DaoRowsJsonTest, FewerColumnNamesThanCells) {
  using goutils::dbutils::SqlValue;
  const SqlRow row{SqlValue{Value(1)}, SqlValue{Value("a")}};
  const std::vector<SqlRow> rows{row};
  struct Case {
    const char* name;
    Columns names;
    const char* object;  // the object target afterwards
    const char* array;   // the array target (holding one element) afterwards
    const char* err;
  };
  for (const Case& c : std::vector<Case>{
           {"one name short", {"ID"}, R"({"k":0})", R"([{"k":0}])", "columns is less than row"},
           {"no names", {}, R"({"k":0})", R"([{"k":0}])", "columns is less than row"},
           {"every name",
            {"ID", "Name"},
            R"({"k":0,"id":1,"name":"a"})",
            R"([{"k":0},{"id":1,"name":"a"}])",
            ""}}) {
    SuperValue obj = Doc(R"({"k":0})");
    EXPECT_EQ(ostrel::ErrText(JsonCopyFromRowAndColumnWithCb0(obj, row, c.names, nullptr, true)),
              c.err)
        << c.name;
    EXPECT_EQ(Json(obj), c.object) << c.name;
    SuperValue arr = Doc(R"([{"k":0}])");
    EXPECT_EQ(
        ostrel::ErrText(JsonCopyFromRowsAndColumnWithCb3Ex(arr, rows, c.names, nullptr, true)),
        c.err)
        << c.name;
    EXPECT_EQ(Json(arr), c.array) << c.name;
  }
}

TEST(DaoConfigTest, KeyMapsParamsAndUnknownSources) {
  DAOHelper h("no-such-source");
  try {
    h.ConfKeyMap({"a", "b", "c"});
    FAIL() << "no panic";
  } catch (const ostrel::Panic& p) {
    EXPECT_EQ(p.Message(), "kv Pairs 长度必须是双数");
  }
  h.ConfKeyMap({"member", "col"}).ConfigKeyMapEx("m2=c2;m3=c3");
  EXPECT_EQ(h.KeyFieldMap->AsString(Value("member"), ""), "col");
  EXPECT_EQ(h.KeyFieldMap->AsString(Value("m3"), ""), "c3");
  EXPECT_FALSE(h.GetParamVal("x").first);
  h.OnGetParamFunc = [](std::string_view name) {
    return std::pair<bool, Value>{true, Value(std::string(name) + "!")};
  };
  EXPECT_EQ(h.GetParamVal("x").second, Value("x!"));
  SuperValue doc = wrapper::NewSVArray();
  auto [n, err] = h.QueryData("select 1", doc);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(ostrel::ErrText(err), "Datasource[no-such-source] not config!");
  EXPECT_EQ(h.RecordCount("select 1").value, -1);
  EXPECT_EQ(h.ExecSQL("select 1").rows, -1);
  EXPECT_EQ(h.MaxPackageRowCount, 20000);
  EXPECT_TRUE(h.QueryPackLowerFieldName);
  EXPECT_EQ(h.connid, "no-such-source");
}

}  // namespace
}  // namespace myproj::prjdbutils
