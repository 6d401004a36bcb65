// Field tables: declaration order, names, tags, conversions in and out of Values, and the
// reading of key:"value" tags.
#include "ostrel/record.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

enum class Color : std::uint8_t { Red = 1, Blue = 2 };

class Peer : public Object {};

struct Row : Object, Record {
  std::int32_t id = 0;
  std::string name;
  double score = 0;
  std::uint8_t level = 0;
  Color color = Color::Red;
  Bytes raw;
  Time at;
  Value any;
  std::shared_ptr<Peer> peer;
  int secret = 7;

  PEX_RECORD(Row, PEX_FIELD(id, R"(json:"id" db:"row_id")"),
             PEX_NAMED_FIELD(name, "Name", R"(json:"name,omitempty")"), PEX_FIELD(score, ""),
             PEX_FIELD(level, ""), PEX_FIELD(color, ""), PEX_FIELD(raw, ""), PEX_FIELD(at, ""),
             PEX_FIELD(any, ""), PEX_FIELD(peer, ""), PEX_PRIVATE_FIELD(secret, R"(db:"s")"))
};

TEST(Record, TableInDeclarationOrder) {
  Row row;
  std::vector<std::string> names;
  for (const Field& f : row.Fields())
    names.emplace_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "Name", "score", "level", "color", "raw", "at",
                                             "any", "peer", "secret"}));
  EXPECT_EQ(Row::StaticFields().data(), row.Fields().data());
  EXPECT_TRUE(FindField(row, "id")->is_public);
  EXPECT_FALSE(FindField(row, "secret")->is_public);
  EXPECT_EQ(FindField(row, "name"), nullptr);
  EXPECT_EQ(FindField(row, "id")->Tag("db"), "row_id");
  EXPECT_EQ(FindField(row, "Name")->Tag("json"), "name,omitempty");
  EXPECT_EQ(FindField(row, "Name")->Tag("db"), "");
}

TEST(Record, GetGivesTheMemberKind) {
  auto row = std::make_shared<Row>();
  row->id = 5;
  row->name = "a";
  row->color = Color::Blue;
  row->peer = std::make_shared<Peer>();
  std::shared_ptr<Record> rec = As<Record>(ObjectRef(row));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(FindField(*rec, "id")->Get(*rec), Value(5));
  EXPECT_EQ(FindField(*rec, "Name")->Get(*rec), Value("a"));
  EXPECT_EQ(FindField(*rec, "level")->Get(*rec).kind(), Kind::Uint8);
  EXPECT_EQ(FindField(*rec, "color")->Get(*rec), Value(std::uint8_t{2}));
  EXPECT_EQ(FindField(*rec, "peer")->Get(*rec).AsObject(), row->peer);
  EXPECT_TRUE(FindField(*rec, "any")->Get(*rec).IsNull());
}

TEST(Record, SetConvertsWhatFitsAndRefusesTheRest) {
  Row row;
  // `shown` is the field's text after a successful set, null when the set must fail and
  // empty where the text is an address.
  struct {
    const char* field;
    Value v;
    const char* shown;
  } cases[] = {
      {"id", Value(std::int64_t{-3}), "-3"},
      {"id", Value(std::uint64_t{9}), "9"},
      {"id", Value(std::int64_t{1} << 40), nullptr},
      {"id", Value(1.0), nullptr},
      {"id", Value("1"), nullptr},
      {"level", Value(255), "255"},
      {"level", Value(256), nullptr},
      {"level", Value(-1), nullptr},
      {"color", Value(2), "2"},
      {"score", Value(1.5f), "1.5"},
      {"score", Value(3), "3"},
      {"score", Value(true), nullptr},
      {"Name", Value("x"), "x"},
      {"Name", Value(Bytes::Copy("y")), "y"},
      {"Name", Value(1), nullptr},
      {"raw", Value("z"), "[122]"},
      {"at", Value(Time::Unix(5, 0, Location::UTC())), "1970-01-01 00:00:05 +0000 UTC"},
      {"at", Value(5), nullptr},
      {"any", Value(List{Value(1)}), "[1]"},
      {"peer", Value(std::make_shared<Peer>()), ""},
      {"peer", Value(std::make_shared<Row>()), nullptr},
      {"peer", Value(), "<nil>"},
  };
  for (const auto& c : cases) {
    const Field* f = FindField(row, c.field);
    Value before = f->Get(row);
    Error err = f->Set(row, c.v);
    if (c.shown) {
      EXPECT_EQ(err, nullptr) << c.field << " <- " << c.v.TypeName();
      if (*c.shown) {
        EXPECT_EQ(ToString(f->Get(row)), c.shown) << c.field;
      }
      continue;
    }
    EXPECT_EQ(f->Get(row), before) << c.field;
    EXPECT_EQ(ErrText(err),
              "字段[" + std::string(c.field) + "]不能存放" + c.v.TypeName() + "类型的值");
  }
  EXPECT_EQ(row.color, Color::Blue);
  EXPECT_EQ(row.raw.str(), "z");
}

TEST(Record, BorrowedBytesAreCopiedIn) {
  Row row;
  std::string buf = "lent";
  ASSERT_EQ(
      FindField(row, "raw")
          ->Set(row, Value(Bytes::Borrow({reinterpret_cast<const std::uint8_t*>(buf.data()), 4}))),
      nullptr);
  buf = "gone";
  EXPECT_EQ(row.raw.str(), "lent");
}

TEST(Record, TagLookup) {
  struct {
    const char* tag;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {R"(json:"a" db:"b")", "db", "b"},
      {R"(  json:"a"   db:"b c")", "db", "b c"},
      {R"(json:"a\"q\\" x:"1")", "json", "a\"q\\"},
      {R"(j:"\u4e2d\x41\101\t")", "j", "中AA\t"},
      {R"(json:"")", "json", ""},
      {R"(json:"a")", "db", std::nullopt},
      {R"(json:a db:"b")", "db", std::nullopt},
      {R"(json:"a)", "json", std::nullopt},
      {R"(json:"\q")", "json", std::nullopt},
      {"", "json", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TagLookup(c.tag, c.key), c.want) << c.tag;
  EXPECT_EQ(TagGet(R"(json:"a")", "db"), "");
}

}  // namespace
}  // namespace ostrel
