// Conversions of scanned cells: every kind through every conversion, with the log line and
// the standard-error text of unknown kinds.
#include "goutils/db-utils/sql_value.h"

#include <gtest/gtest.h>

#include "goutils/utils/logger.h"
#include "testutil/stderr.h"

namespace goutils::dbutils {
namespace {

using ostrel::Value;

Value Bytes(std::string_view s) {
  return Value(ostrel::Bytes::Copy(s));
}

class CountingLogger : public goutils::utils::ILogger {
 public:
  void Close() override {}
  void Log(const goutils::utils::LogCall& call) override {
    if (call.level == goutils::utils::kLogError) errors++;
  }
  int errors = 0;
};

class SqlValueTest : public testing::Test {
 protected:
  void SetUp() override { goutils::utils::SetLogger(logger_); }
  void TearDown() override { goutils::utils::SetLogger(nullptr); }
  std::shared_ptr<CountingLogger> logger_ = std::make_shared<CountingLogger>();
};

TEST_F(SqlValueTest, AsBool) {
  struct Case {
    Value v;
    bool want;
  };
  const std::vector<Case> cases = {
      {Value::Int64(-1), false},
      {Value::Int64(0), false},
      {Value::Int64(2), true},
      {Value::Int32(1), true},
      {Value(0u), false},
      {Value(3u), true},
      {Value("是"), true},
      {Value("True"), false},
      {Value("yes"), true},
      {Value("0"), false},
      {Value(""), true},
      {Value(), true},
      {Bytes("\x01"), true},
      {Bytes(std::string_view("\0", 1)), false},
      {Bytes("YES"), true},
      {Value(ostrel::Time()), true},
      {Value(ostrel::Time::Now()), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SqlValue{c.v}.AsBool(true), c.want) << ostrel::ToString(c.v) << " " << c.v.TypeName();
  }
  EXPECT_FALSE(SqlValue{Value("")}.AsBool(false));
  testutil::StderrCapture err;
  EXPECT_TRUE(SqlValue{Value(1.5)}.AsBool(true));
  EXPECT_FALSE(SqlValue{Value(true)}.AsBool(false));
  EXPECT_EQ(err.Text(), "UNKONW:float64UNKONW:bool");
}

TEST_F(SqlValueTest, AsInt64AndNarrowing) {
  struct Case {
    Value v;
    std::int64_t want;
    int logged;
  };
  const std::vector<Case> cases = {
      {Value(), -9, 0},
      {Value(static_cast<signed char>(-3)), -3, 0},
      {Value::Int32(-70000), -70000, 0},
      {Value::Int64(INT64_MAX), INT64_MAX, 0},
      {Value(ostrel::Time::Unix(1, 0, ostrel::Location::UTC())), 1000000000, 0},
      {Value("-42"), -42, 0},
      {Bytes("17"), 17, 0},
      {Value("12a"), -9, 1},
      {Bytes("99999999999999999999"), -9, 1},
  };
  for (const auto& c : cases) {
    logger_->errors = 0;
    EXPECT_EQ(SqlValue{c.v}.AsInt64(-9), c.want) << ostrel::ToString(c.v);
    EXPECT_EQ(logger_->errors, c.logged) << ostrel::ToString(c.v);
  }
  testutil::StderrCapture err;
  EXPECT_EQ(SqlValue{Value(7u)}.AsInt64(-9), -9);
  EXPECT_EQ(SqlValue{Value(1.5)}.AsInt64(-9), -9);
  EXPECT_EQ(err.Text(), "UNKONW:uint32UNKONW:float64");
  EXPECT_EQ(SqlValue{Value::Int64(300)}.AsByte(0), 44);
  EXPECT_EQ(SqlValue{Value::Int64(0x100000001)}.AsInt32(0), 1);
  EXPECT_EQ(SqlValue{Value()}.AsInt32(-5), -5);
  EXPECT_EQ(SqlValue{Value::Int64(-1)}.AsInt(0), -1);
}

TEST_F(SqlValueTest, AsFloat) {
  EXPECT_EQ(SqlValue{Value::Int64(3)}.AsFloat64(0), 3.0);
  EXPECT_EQ(SqlValue{Value(0.1f)}.AsFloat64(0), static_cast<double>(0.1f));
  EXPECT_EQ(SqlValue{Value("2.5")}.AsFloat64(0), 2.5);
  EXPECT_EQ(SqlValue{Value()}.AsFloat64(7), 7);
  logger_->errors = 0;
  EXPECT_EQ(SqlValue{Value("x")}.AsFloat64(7), 7);
  EXPECT_EQ(logger_->errors, 1);
  EXPECT_EQ(SqlValue{Bytes("x")}.AsFloat64(7), 7);
  EXPECT_EQ(SqlValue{Bytes("1.25")}.AsFloat32(0), 1.25f);
  EXPECT_EQ(logger_->errors, 1);
  testutil::StderrCapture err;
  EXPECT_EQ(SqlValue{Value(ostrel::Time::Now())}.AsFloat64(7), 7);
  EXPECT_EQ(err.Text(), "UNKONW:time.Time");
}

TEST_F(SqlValueTest, TextsBytesAndTimes) {
  EXPECT_EQ(SqlValue{Bytes("\x01")}.AsString(""), "true");
  EXPECT_EQ(SqlValue{Bytes(std::string_view("\0", 1))}.AsString(""), "false");
  EXPECT_EQ(SqlValue{Bytes("10")}.AsString(""), "10");
  EXPECT_EQ(SqlValue{Value()}.AsString("d"), "d");
  EXPECT_EQ(SqlValue{Value(1e6)}.AsString(""), "1e+06");
  EXPECT_EQ(SqlValue{Value(0.5)}.AsString(""), "0.5");
  EXPECT_EQ(SqlValue{Value::Int64(-4)}.AsString(""), "-4");

  EXPECT_EQ(SqlValue{Bytes("\x01")}.AsVar(Value()), Value(true));
  EXPECT_EQ(SqlValue{Bytes("ab")}.AsVar(Value()), Value("ab"));
  EXPECT_EQ(SqlValue{Value()}.AsVar(Value(5)), Value(5));
  EXPECT_EQ(SqlValue{Value::Int64(5)}.AsVar(Value()), Value::Int64(5));

  EXPECT_EQ(SqlValue{Value::Int64(12)}.AsBytes().str(), "12");
  EXPECT_EQ(SqlValue{Bytes("xy")}.AsBytes().str(), "xy");
  EXPECT_EQ(SqlValue{Value(true)}.AsBytes().str(), "");

  const ostrel::Time def = ostrel::Time::Unix(5, 0);
  const ostrel::Time t = SqlValue{Value("2024-10-24 16:43:45")}.AsDateTime(def);
  EXPECT_EQ(t, ostrel::Time::Date(2024, 10, 24, 16, 43, 45, 0, ostrel::Location::Local()));
  EXPECT_EQ(SqlValue{Value(def)}.AsDateTime(ostrel::Time()), def);
  EXPECT_EQ(SqlValue{Bytes("2024-10-24")}.AsDateTime(def), def);
  EXPECT_EQ(SqlValue{Value("nope")}.AsDateTime(def), def);
}

}  // namespace
}  // namespace goutils::dbutils
