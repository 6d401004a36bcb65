// Numbers from values of any type, argument lists, ordering of mixed values, deep search and
// the capability calls.
#include "goutils/utils/anyvalue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "goutils/utils/capability.h"
#include "ostrel/record.h"

namespace goutils::utils {
namespace {

using ostrel::Bytes;
using ostrel::List;
using ostrel::Value;

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

TEST(AnyValue, GetInt64Value) {
  struct {
    Value v;
    std::int64_t want;
  } cases[] = {
      {Value("7.5"), 8},
      {Value("-7.5"), -8},
      {Value("12"), 12},
      {Value("1_000"), 1000},
      {Value("abc"), -1},
      {Value(""), -1},
      {Value("nan"), -1},
      {Value("1e30"), kMax64},
      {Value("-inf"), kMin64},
      {Value(-5), -5},
      {Value(static_cast<signed char>(-2)), -2},
      {Value(5u), 5},
      {Value(std::numeric_limits<std::uint64_t>::max()), -1},
      {Value(std::uint64_t{1} << 63), kMin64},
      {Value(2.5f), 3},
      {Value(-2.5), -3},
      {Value(std::nan("")), -1},
      {Value(9.3e18), kMax64},
      {Value(-0x1p63), kMin64},
      {Value(true), 1},
      {Value(false), 0},
      {Value(ostrel::Time::Unix(2, 5)), 2000000005},
      {Value(), 0},
      {Value(ostrel::Duration(5)), 0},
      {Value(List{Value(1)}), 0},
      {Value(Bytes::Copy("7")), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetInt64Value(c.v, -1), c.want) << c.v.TypeName() << " " << ostrel::ToString(c.v);
  }
}

TEST(AnyValue, GetFloat64Value) {
  struct {
    Value v;
    double want;
  } cases[] = {
      {Value("1.5"), 1.5}, {Value("0x1p-2"), 0.25}, {Value("x"), -1},
      {Value(3), 3},       {Value(1.5f), 1.5},      {Value(2.25), 2.25},
      {Value(3u), -1},     {Value(true), -1},       {Value(ostrel::Time::Unix(1, 0)), -1},
      {Value(), -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GetFloat64Value(c.v, -1), c.want) << c.v.TypeName();
}

TEST(AnyValue, ArgumentLists) {
  List args = MakeVars(1, "2.5", 3.0);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[1], Value("2.5"));
  EXPECT_EQ(GetIdxIntValFromVars(args, 1, -1), 3);
  EXPECT_EQ(GetIdxIntValFromVars(args, 3, -1), -1);
  EXPECT_EQ(GetIdxIntValFromVars(args, -1, -1), -1);
  EXPECT_EQ(GetIdxIntValFromVars(Value(args), 0, -1), 1);
  EXPECT_EQ(GetIdxIntValFromVars(Value("not a list"), 0, -1), -1);
  EXPECT_EQ(GetIdxValFromVarsDef(Value(args), 2, Value()), Value(3.0));
  EXPECT_EQ(GetIdxValFromVarsDef(args, 5, Value("d")), Value("d"));
  EXPECT_EQ(CheckGetValInlst(args, 0, Value()), Value(1));
  EXPECT_EQ(CheckGetValInlst(args, 3, Value("d")), Value("d"));
}

// Orders by its number, in reverse.
class Reversed : public ostrel::Object, public ICompareLess {
 public:
  explicit Reversed(int n) : n_(n) {}
  bool CompareLess(const Value& other) const override { return n_ > GetInt64Value(other, 0); }

 private:
  int n_;
};

TEST(AnyValue, CompareLess) {
  auto rev5 = Value(std::make_shared<Reversed>(5));
  struct {
    Value a, b;
    bool want;
  } cases[] = {
      {Value(3), Value("10"), true},
      {Value("3"), Value("10"), false},
      {Value(std::int64_t{-1}), Value(true), true},
      {Value(2.5), Value("10"), true},
      {Value(1.5f), Value(1e300), true},
      {Value(1.5f), Value(-1e300), false},
      {Value::Int32(3), Value(10), false},  // int32 falls to the texts "3" and "10"
      {Value(9u), Value(10), false},
      {Value(false), Value(true), true},
      {rev5, Value(3), true},
      {Value(3), rev5, false},
      {Value(7), rev5, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareLess(c.a, c.b), c.want)
        << ostrel::ToString(c.a) << " < " << ostrel::ToString(c.b);
  }
}

struct Pt : ostrel::Object, ostrel::Record {
  int x = 0;
  std::string tag;
  std::shared_ptr<Pt> next;
  PEX_RECORD(Pt, PEX_FIELD(x, ""), PEX_PRIVATE_FIELD(tag, ""), PEX_FIELD(next, ""))
};

std::shared_ptr<Pt> MakePt(int x, std::string tag) {
  auto p = std::make_shared<Pt>();
  p->x = x;
  p->tag = std::move(tag);
  return p;
}

TEST(AnyValue, SliceIndexUsesDeepEquality) {
  List list = {Value(static_cast<signed char>(1)), Value(std::int64_t{1}),
               Value(List{Value(1), Value("a")}), Value(MakePt(1, "t")), Value(std::nan(""))};
  EXPECT_EQ(SliceIndex(list, Value(std::int64_t{1})), 1);
  EXPECT_EQ(SliceIndex(list, Value(1)), -1);
  EXPECT_EQ(SliceIndex(list, Value(List{Value(1), Value("a")})), 2);
  EXPECT_EQ(SliceIndex(list, Value(MakePt(1, "t"))), 3);
  EXPECT_EQ(SliceIndex(list, Value(MakePt(1, "u"))), -1);  // private fields count too
  EXPECT_EQ(SliceIndex(list, Value(std::nan(""))), -1);
  EXPECT_EQ(SliceIndex(Value(list), Value(std::int64_t{1})), 1);
  EXPECT_EQ(SliceIndex(Value("a"), Value("a")), -1);

  // Records that refer to each other compare without endless recursion.
  auto a1 = MakePt(1, ""), a2 = MakePt(2, ""), b1 = MakePt(1, ""), b2 = MakePt(2, "");
  a1->next = a2;
  a2->next = a1;
  b1->next = b2;
  b2->next = b1;
  EXPECT_EQ(SliceIndex(List{Value(a1)}, Value(b1)), 0);
  b2->x = 3;
  EXPECT_EQ(SliceIndex(List{Value(a1)}, Value(b1)), -1);
  a1->next = a2->next = b1->next = b2->next = nullptr;
}

class Job : public ostrel::Object, public IASyncTaskBlock {
 public:
  explicit Job(Value data) : data_(std::move(data)) {}
  void OnDone(const ostrel::Error& err) override { done = ostrel::ErrText(err); }
  Value OnGetData() override { return data_; }
  std::string done = "not called";

 private:
  Value data_;
};

class SelfJob : public ostrel::Object,
                public IASyncTaskBlock,
                public std::enable_shared_from_this<SelfJob> {
 public:
  void OnDone(const ostrel::Error&) override {}
  Value OnGetData() override { return Value(shared_from_this()); }
};

class Buf : public ostrel::Object, public IGetBuf, public ISearchVal, public ICallBack {
 public:
  Bytes GetBuf() override { return Bytes::Copy("buf"); }
  bool SearchVal(const Value& v) const override { return v == Value("x"); }
  void CallBack(const Value& data, const ostrel::Error&) override { got = data; }
  Value got;
};

TEST(AnyValue, Capabilities) {
  auto buf = std::make_shared<Buf>();
  auto job = std::make_shared<Job>(Value(buf));
  struct {
    Value v;
    const char* bytes;  // null: no bytes
  } cases[] = {
      {Value(Bytes::Copy("raw")), "raw"},
      {Value("text"), "text"},
      {Value(buf), "buf"},
      {Value(job), "buf"},
      {Value(std::make_shared<Job>(Value("inner"))), "inner"},
      {Value(std::make_shared<Job>(Value(5))), nullptr},
      {Value(5), nullptr},
      {Value(), nullptr},
  };
  for (const auto& c : cases) {
    auto [bytes, ok] = TryGetBuf(c.v);
    EXPECT_EQ(ok, c.bytes != nullptr) << c.v.TypeName();
    if (c.bytes) {
      EXPECT_EQ(bytes.str(), c.bytes);
    }
  }
  // A job whose data is the job itself gives up instead of looping.
  EXPECT_FALSE(TryGetBuf(Value(std::make_shared<SelfJob>())).second);

  EXPECT_TRUE(TrySearchVal(Value(buf), Value("x")));
  EXPECT_FALSE(TrySearchVal(Value(buf), Value("y")));
  EXPECT_TRUE(TrySearchVal(Value(3), Value("y")));

  EXPECT_TRUE(TryCallBack(Value(buf), Value(7), nullptr));
  EXPECT_EQ(buf->got, Value(7));
  EXPECT_FALSE(TryCallBack(Value(job), Value(7), ostrel::NewError("failed")));
  EXPECT_EQ(job->done, "failed");
  EXPECT_FALSE(TryCallBack(Value(3), Value(7), nullptr));
}

}  // namespace
}  // namespace goutils::utils
