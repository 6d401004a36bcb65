// The record statement builder: statements from values and keys, lists, hooks, refused names.
// Texts only: the builder never talks to a database.
#include "goutils/db-utils/rec_update_builder.h"

#include <gtest/gtest.h>

#include <functional>

#include "ostrel/panic.h"

namespace goutils::dbutils {
namespace {

using ostrel::Value;
using Builder = RecUpdateUpbuilder;

struct BuildCase {
  std::string name;
  std::function<void(Builder&)> setup;
  std::function<std::string(Builder&)> build;
  std::string want;
};

std::function<std::string(Builder&)> Update(std::string keys) {
  return [keys](Builder& b) { return b.BuildUpdate("t", keys); };
}
std::function<std::string(Builder&)> Insert() {
  return [](Builder& b) { return b.BuildInsert("t"); };
}
std::function<std::string(Builder&)> Delete(std::string keys) {
  return [keys](Builder& b) { return b.BuildDelete("t", keys); };
}

TEST(RecUpdateBuilderTest, Statements) {
  const std::vector<BuildCase> cases = {
      {"update",
       [](Builder& b) {
         b.SetValues({"id", 5, "name", "it's"});
       },
       Update("id"), "UPDATE t SET name='it''s' WHERE id=5"},
      {"update changes a key by its old value",
       [](Builder& b) {
         b.SetValue("id", 2);
         b.SetOldValue("id", 1);
         b.SetValue("v", Value());
       },
       Update("id"), "UPDATE t SET id=2,v=NULL WHERE id=1"},
      {"update without key values", [](Builder& b) { b.SetValue("name", "x"); }, Update("id;ver"),
       ""},
      {"update of keys only", [](Builder& b) { b.SetValue("id", 5); }, Update("id"), ""},
      {"update skips keys without values",
       [](Builder& b) {
         b.SetValues({"id", 5, "name", "x"});
       },
       Update("id;ver"), "UPDATE t SET name='x' WHERE id=5"},
      {"null key",
       [](Builder& b) {
         b.SetValues({"id", Value(), "n", 1});
       },
       Update("id"), "UPDATE t SET n=1 WHERE id IS NULL"},
      {"insert",
       [](Builder& b) {
         b.SetValues({"id", 5, "name", "x"});
       },
       Insert(), "INSERT INTO t (id,name) VALUES(5,'x')"},
      {"insert of nothing", [](Builder&) {}, Insert(), "INSERT INTO t () VALUES()"},
      {"insert ignore list",
       [](Builder& b) {
         b.SetValues({"a", 1, "b", 2, "c", 3});
         b.SetIgnoreInsertFields("a;b;");
       },
       Insert(), "INSERT INTO t (c) VALUES(3)"},
      {"ignore lists compare whole names",
       [](Builder& b) {
         b.SetValues({"a", 1, "xa", 2});
         b.SetIgnoreInsertFields("xa");
       },
       Insert(), "INSERT INTO t (a) VALUES(1)"},
      {"update ignore list",
       [](Builder& b) {
         b.SetValues({"id", 1, "a", 1, "ba", 2});
         b.SetIgnoreUpdateFields("a");
       },
       Update("id"), "UPDATE t SET ba=2 WHERE id=1"},
      {"delete",
       [](Builder& b) {
         b.SetValues({"id", 5, "n", "x"});
       },
       Delete("id"), "DELETE FROM t  WHERE id=5"},
      {"delete by all values",
       [](Builder& b) {
         b.SetValues({"id", 5, "n", Value()});
         b.SetOldValue("id", 4);
         b.SetOldValue("gone", 1);
       },
       Delete(""), "DELETE FROM t  WHERE id=4 AND n IS NULL"},
      {"delete without a condition", [](Builder&) {}, Delete(""), ""},
      {"exists",
       [](Builder& b) {
         b.SetValues({"id", 5});
       },
       [](Builder& b) { return b.BuildExists("1 as id", "t", "id"); },
       "select 1 as id from t where id=5"},
      {"key list pieces keep their blanks",
       [](Builder& b) {
         b.SetValues({"a", 1, "b", 2});
       },
       [](Builder& b) { return b.BuildWhere("a, b"); }, "a=1"},
      {"where over quoted 16- and 32-bit integers",
       [](Builder& b) {
         b.SetValue("a", Value::Int32(7));
         b.SetValue("b", Value::Int64(7));
       },
       [](Builder& b) { return b.BuildWhere("a;b"); }, "a='7' AND b=7"},
      {"prefix and suffix",
       [](Builder& b) {
         b.FieldPrefix = "`";
         b.FieldSuffix = "`";
         b.SetValues({"id", 1, "n", true});
       },
       Update("id"), "UPDATE t SET `n`=1 WHERE `id`=1"},
      {"dialect of the texts",
       [](Builder& b) {
         b.DbType = "sqlite";
         b.SetValues({"p", "a\\b'"});
       },
       Insert(), "INSERT INTO t (p) VALUES('a\\b''')"},
      {"set hook renames and replaces",
       [](Builder& b) {
         b.OnSetValue = [](std::string& n, Value& v) {
           if (n == "x") n = "y";
           v = Value("v");
         };
         b.SetValues({"x", 1});
       },
       Insert(), "INSERT INTO t (y) VALUES('v')"},
      {"convert hook writes SQL text",
       [](Builder& b) {
         b.OnConvertSQLValueFunc = [](std::string& n, Value& v) {
           if (n != "ts") return false;
           v = Value("NOW()");
           return true;
         };
         b.SetValues({"id", 1, "ts", 0});
       },
       Update("id"), "UPDATE t SET ts=NOW() WHERE id=1"},
  };
  for (const auto& c : cases) {
    Builder b = NewRecUpdateUpbuilder();
    c.setup(b);
    EXPECT_EQ(c.build(b), c.want) << c.name;
    EXPECT_EQ(b.Err(), nullptr) << c.name;
  }
}

TEST(RecUpdateBuilderTest, NamesThatAreNoIdentifiersAreRefused) {
  struct Case {
    std::string name;
    std::function<void(Builder&)> setup;
    std::function<std::string(Builder&)> build;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"field",
       [](Builder& b) {
         b.SetValues({"id", 1, "a=1 OR 1", 2});
       },
       Update("id"), "非法的字段名:a=1 OR 1"},
      {"key",
       [](Builder& b) {
         b.SetValues({"id`x", 1});
       },
       Delete("id`x"), "非法的字段名:id`x"},
      {"insert column",
       [](Builder& b) {
         b.SetValues({"a) VALUES(1);--", 1});
       },
       Insert(), "非法的字段名:a) VALUES(1);--"},
      {"table",
       [](Builder& b) {
         b.SetValues({"id", 1});
       },
       [](Builder& b) { return b.BuildInsert("t;drop table u"); }, "非法的表名:t;drop table u"},
      {"renamed by a hook",
       [](Builder& b) {
         b.OnConvertSQLValueFunc = [](std::string& n, Value&) {
           n = "x y";
           return false;
         };
         b.SetValues({"a", 1});
       },
       Insert(), "非法的字段名:x y"},
  };
  for (const auto& c : cases) {
    Builder b;
    c.setup(b);
    EXPECT_EQ(c.build(b), "") << c.name;
    EXPECT_EQ(ostrel::ErrText(b.Err()), c.err) << c.name;
  }
  Builder known;
  known.SetKnownColumns({"名字"});
  known.SetValues({"名字", "x"});
  EXPECT_EQ(known.BuildInsert("t"), "INSERT INTO t (名字) VALUES('x')");
}

TEST(RecUpdateBuilderTest, NowWordOnlyThroughSetValue) {
  Builder b;
  b.SetValue("a", "$now$");
  b.SetValue("b", "$NOW$");
  b.SetValue("c", " $now$");
  b.SetValues({"d", "$now$"});
  const std::vector<std::string> names = {"e"}, texts = {"$now$"};
  b.SetFieldsAnsStrValues(names, texts);
  ASSERT_EQ(b.Values().Find("a")->kind(), ostrel::Kind::Time);
  const ostrel::Time now = b.Values().Find("a")->AsTime();
  EXPECT_LT(std::abs(ostrel::Time::Now().Sub(now).count()), 60 * ostrel::kSecond.count());
  EXPECT_EQ(now.Loc(), ostrel::Location::Local());
  for (std::string_view n : {"b", "c", "d", "e"}) {
    EXPECT_EQ(b.Values().Find(n)->kind(), ostrel::Kind::String) << n;
  }
}

TEST(RecUpdateBuilderTest, ValueMaps) {
  Builder b;
  b.SetValues({"a", 1, "b", Value(), "c", 3, "d", 4});
  EXPECT_EQ(b.Count(), 4);
  EXPECT_TRUE(b.Exists("a"));
  EXPECT_FALSE(b.Exists("b"));
  EXPECT_EQ(b.RemoveFields("a,b;;c"), 3);
  EXPECT_EQ(b.RemoveFields("zz"), 1);
  EXPECT_EQ(b.RemoveFields(""), 0);
  EXPECT_EQ(b.Count(), 1);
  b.SetValue("d", 5);  // replaces in place
  b.SetValue("e", 6);
  b.Remove("nothing");
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (d,e) VALUES(5,6)");
  b.Clear();
  EXPECT_EQ(b.Count(), 0);

  const std::vector<std::string> names = {"x", "", "y"};
  const std::vector<std::string> texts = {"1", "2", "3", "extra"};
  Builder ex;
  ex.SetFieldsAnsStrValuesEx(names, texts, [](std::string& n, std::string& t) {
    if (n == "y") return false;
    t += "!";
    return true;
  });
  EXPECT_EQ(ex.BuildInsert("t"), "INSERT INTO t (x) VALUES('1!')");
  const std::vector<Value> values = {Value(1), Value("z")};
  const std::vector<std::string> two = {"p", "q"};
  ex.SetFieldsAnsValues(two, values);
  EXPECT_EQ(ex.Count(), 3);
}

TEST(RecUpdateBuilderTest, MisuseThrows) {
  Builder b;
  const std::vector<std::string> names = {"a", "b"};
  const std::vector<std::string> one = {"1"};
  try {
    b.SetFieldsAnsStrValues(names, one);
    FAIL() << "no panic";
  } catch (const ostrel::Panic& p) {
    EXPECT_EQ(p.Message(), "values长度必须大于或者等于fields长度");
  }
  try {
    b.SetValues({"a", 1, "b"});
    FAIL() << "no panic";
  } catch (const ostrel::Panic& p) {
    EXPECT_EQ(p.Message(), "kv Pairs 长度必须是双数");
  }
  EXPECT_EQ(b.Count(), 0);
}

TEST(RecUpdateBuilderTest, BeforeBuildHookSeesEachKind) {
  Builder b;
  std::vector<int> kinds;
  b.BeforeBuildFunc = [&](Builder& self, int kind) {
    kinds.push_back(kind);
    if (kind == 2) self.SetValue("extra", 9);
    return false;
  };
  b.SetValues({"id", 1, "n", 2});
  EXPECT_EQ(b.BuildUpdate("t", "id"), "UPDATE t SET n=2 WHERE id=1");
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (id,n,extra) VALUES(1,2,9)");
  EXPECT_EQ(b.BuildDelete("t", "id"), "DELETE FROM t  WHERE id=1");
  EXPECT_EQ(kinds, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace goutils::dbutils
