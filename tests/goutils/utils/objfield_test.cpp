// Reading and writing record fields by name and by tag, and the errors for values that are
// no records, missing or private fields and values that do not fit.
#include "goutils/utils/objfield.h"

#include <gtest/gtest.h>

#include "ostrel/record.h"

namespace goutils::utils {
namespace {

using ostrel::Value;

struct Station : ostrel::Object, ostrel::Record {
  std::int64_t id = 0;
  std::string name;
  std::string alias;
  double lat = 0;
  std::string note;
  int hidden = 0;
  PEX_RECORD(Station, PEX_NAMED_FIELD(id, "ID", R"(db:"station_id" json:"id")"),
             PEX_NAMED_FIELD(name, "Name", R"(db:"name")"),
             PEX_NAMED_FIELD(alias, "Alias", R"(db:"name")"),
             PEX_NAMED_FIELD(lat, "Lat", R"(db:"lat,omitempty")"),
             PEX_NAMED_FIELD(note, "Note", R"(db:"")"), PEX_PRIVATE_FIELD(hidden, R"(db:"hid")"))
};

class NotARecord : public ostrel::Object {};

TEST(ObjField, GetObjectFieldNameByTag) {
  Value st(std::make_shared<Station>());
  struct {
    const char* key;
    std::vector<std::string> accepted;
    const char* want;
  } cases[] = {
      {"db", {"station_id"}, "ID"},
      {"db", {"x", "name"}, "Name"},  // the first field in declaration order
      {"json", {"id"}, "ID"},
      {"db", {"lat"}, ""},  // the whole tag value must match
      {"db", {"lat,omitempty"}, "Lat"},
      {"db", {""}, ""},     // an empty tag value never matches
      {"db", {"hid"}, ""},  // private fields are not seen
      {"xml", {"id"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetObjectFieldNameByTag(st, c.key, c.accepted), c.want) << c.key;
  }
  EXPECT_EQ(GetObjectFieldNameByTag(Value(5), "db", {"name"}), "");
  EXPECT_EQ(GetObjectFieldNameByTag(Value(), "db", {"name"}), "");
  EXPECT_EQ(GetObjectFieldNameByTag(Value(std::make_shared<NotARecord>()), "db", {"name"}), "");
}

TEST(ObjField, GetAndSet) {
  auto rec = std::make_shared<Station>();
  Value st(rec);
  ASSERT_EQ(SetObjectVal(st, "ID", Value(42)), nullptr);
  ASSERT_EQ(SetObjectVal(st, "Name", Value("Wuhan")), nullptr);
  ASSERT_EQ(SetObjectVal(st, "Lat", Value(30.5)), nullptr);
  EXPECT_EQ(rec->id, 42);
  EXPECT_EQ(rec->name, "Wuhan");
  EXPECT_EQ(GetObjectVal(st, "ID", Value()), Value(std::int64_t{42}));
  EXPECT_EQ(GetObjectVal(st, "Lat", Value()), Value(30.5));
  EXPECT_EQ(GetObjectVal(st, "Missing", Value("d")), Value("d"));
  EXPECT_EQ(GetObjectVal(st, "hidden", Value("d")), Value("d"));
  EXPECT_EQ(GetObjectVal(Value("x"), "ID", Value("d")), Value("d"));
}

TEST(ObjField, SetObjectValErrors) {
  auto rec = std::make_shared<Station>();
  struct {
    Value obj;
    const char* field;
    Value v;
    const char* err;
  } cases[] = {
      {Value(ostrel::List{}), "ID", Value(1), "obj必须为结构体指针"},
      {Value("Station"), "ID", Value(1), "obj必须为结构体指针"},
      {Value(), "ID", Value(1), "obj必须为结构体指针"},
      {Value(std::make_shared<NotARecord>()), "ID", Value(1), "obj必须为结构体指针"},
      {Value(rec), "Height", Value(1), "obj找不对对应的字段[Height]"},
      {Value(rec), "id", Value(1), "obj找不对对应的字段[id]"},
      {Value(rec), "hidden", Value(1), "obj字段[hidden]不可写"},
      {Value(rec), "ID", Value("42"), "obj字段[ID]不能存放string类型的值"},
      {Value(rec), "Name", Value(1.5), "obj字段[Name]不能存放float64类型的值"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ostrel::ErrText(SetObjectVal(c.obj, c.field, c.v)), c.err) << c.field;
  }
  EXPECT_EQ(rec->id, 0);
  EXPECT_EQ(rec->name, "");
  EXPECT_EQ(rec->hidden, 0);
}

}  // namespace
}  // namespace goutils::utils
