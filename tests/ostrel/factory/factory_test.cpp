// The process-wide factory: registration, creation, variables, and that callers' code runs
// outside its lock (concurrent creates, create functions and walks that re-enter).
#include "ostrel/factory/factory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "ostrel/format.h"

namespace ostrel::factory {
namespace {

CreateFunc Returns(int n) {
  return [n](const Args&) { return Result<Value>{Value(n), nullptr}; };
}

// The factory is process-wide and never forgets a type, so every run of a test (also under
// --gtest_repeat) registers names of its own.
class Factory : public ::testing::Test {
 protected:
  void SetUp() override { run_++; }
  static std::string Name(std::string_view base) { return Sprintf("%s.%d", base, run_); }

 private:
  static inline int run_ = 0;
};

TEST_F(Factory, CreateInstancePassesArgsAndResults) {
  ASSERT_EQ(RegisterCreateFunc(Name("test.echo"),
                               [](const Args& args) {
                                 return Result<Value>{Value(List(args)), nullptr};
                               }),
            nullptr);
  auto [v, err] = CreateInstance(Name("test.echo"), "id1", 7);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(v, Value(List{Value("id1"), Value(7)}));
  Args args{Value("a")};
  EXPECT_EQ(CreateInstance(Name("test.echo"), args).value, Value(List{Value("a")}));

  ASSERT_EQ(RegisterCreateFunc(Name("test.fails"),
                               [](const Args&) {
                                 return Result<Value>{Value(), NewError("无效的参数")};
                               }),
            nullptr);
  EXPECT_EQ(ErrText(CreateInstance(Name("test.fails")).err), "无效的参数");
}

TEST_F(Factory, UnregisteredNames) {
  struct {
    const char* name;
    const char* err;
  } cases[] = {
      {"test.none", "[test.none]未注册创建方法"},
      {"", "[]未注册创建方法"},
      {"TEST.ECHO.MISSING", "[TEST.ECHO.MISSING]未注册创建方法"},
  };
  for (const auto& c : cases) {
    auto [v, err] = CreateInstance(c.name, "x");
    EXPECT_EQ(ErrText(err), c.err);
    EXPECT_TRUE(v.IsNull());
  }
}

TEST_F(Factory, SecondRegistrationKeepsTheFirst) {
  const std::string dup = Name("test.dup");
  ASSERT_EQ(RegisterCreateFunc(dup, Returns(1)), nullptr);
  testing::internal::CaptureStderr();
  Error err = RegisterCreateFunc(dup, Returns(2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), dup + " is registed\n");
  EXPECT_EQ(ErrText(err), dup + " is registed!");
  EXPECT_EQ(CreateInstance(dup).value, Value(1));
}

TEST_F(Factory, EmptyCreateFunctionLeavesTheNameFree) {
  const std::string empty = Name("test.empty");
  EXPECT_EQ(RegisterCreateFunc(empty, CreateFunc()), nullptr);
  EXPECT_EQ(ErrText(CreateInstance(empty).err), "[" + empty + "]未注册创建方法");
  EXPECT_EQ(RegisterCreateFunc(empty, Returns(3)), nullptr);
  EXPECT_EQ(CreateInstance(empty).value, Value(3));
}

TEST_F(Factory, CreateFunctionMayUseTheFactory) {
  Error inner_err = NewError("not called");
  const std::string var = Name("test.reenter.var");
  const std::string inner = Name("test.reenter.inner");
  ASSERT_EQ(RegisterCreateFunc(Name("test.reenter"),
                               [&](const Args&) {
                                 RegisterVar(var, Value(1));
                                 inner_err = RegisterCreateFunc(inner, Returns(4));
                                 return CreateInstance(inner);
                               }),
            nullptr);
  EXPECT_EQ(CreateInstance(Name("test.reenter")).value, Value(4));
  EXPECT_EQ(inner_err, nullptr);
  EXPECT_EQ(GetVar(var), Value(1));
}

TEST_F(Factory, ThrowingCreateFunctionLeavesNoLockHeld) {
  ASSERT_EQ(
      RegisterCreateFunc(Name("test.throws"),
                         [](const Args&) -> Result<Value> { throw std::runtime_error("boom"); }),
      nullptr);
  EXPECT_THROW(CreateInstance(Name("test.throws")), std::runtime_error);
  RegisterVar(Name("test.after.throw"), Value(1));  // would block if a lock were left held
  EXPECT_EQ(RegisterCreateFunc(Name("test.after.throw"), Returns(5)), nullptr);
}

TEST_F(Factory, ConcurrentCreatesRunTogether) {
  // Each create waits until both are inside, which only works if they run at once.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  const std::string together = Name("test.together");
  ASSERT_EQ(RegisterCreateFunc(together,
                               [&](const Args&) {
                                 std::unique_lock lock(mu);
                                 inside++;
                                 cv.notify_all();
                                 bool both = cv.wait_for(lock, std::chrono::seconds(10),
                                                         [&] { return inside == 2; });
                                 return Result<Value>{Value(both), nullptr};
                               }),
            nullptr);
  Value results[2];
  std::thread t1([&] { results[0] = CreateInstance(together).value; });
  std::thread t2([&] { results[1] = CreateInstance(together).value; });
  t1.join();
  t2.join();
  EXPECT_EQ(results[0], Value(true));
  EXPECT_EQ(results[1], Value(true));
}

TEST_F(Factory, Variables) {
  EXPECT_TRUE(GetVar("test.var.missing").IsNull());
  RegisterVar("test.var.null", Value());
  EXPECT_EQ(GetVar("test.var.null"), GetVar("test.var.missing"));
  RegisterVar("test.var", Value("a"));
  RegisterVar("test.var", Value("b"));
  EXPECT_EQ(GetVar("test.var"), Value("b"));
  EXPECT_TRUE(GetVar("TEST.VAR").IsNull());  // names are case-sensitive
  RemoveVar("test.var");
  RemoveVar("test.var");
  EXPECT_TRUE(GetVar("test.var").IsNull());
}

TEST_F(Factory, RangeVarListEx) {
  const std::string prefix = Name("test.range") + ".";
  RegisterVar(prefix + "a", Value(1));
  RegisterVar(prefix + "b", Value(2));
  int calls = 0;
  RangeVarListEx([&](const std::string&, const Value&) {
    calls++;
    return true;
  });
  EXPECT_EQ(calls, 1);

  // The walk sees every variable and may change the table while it runs.
  int seen = 0;
  RangeVarListEx([&](const std::string& name, const Value&) {
    if (name.starts_with(prefix)) {
      seen++;
      RemoveVar(name);
    }
    return false;
  });
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(GetVar(prefix + "a").IsNull());
}

}  // namespace
}  // namespace ostrel::factory
