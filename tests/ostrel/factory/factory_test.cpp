// The process-wide factory: registration, creation, variables, and that callers' code runs
// outside its lock (concurrent creates, create functions and walks that re-enter).
#include "ostrel/factory/factory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ostrel::factory {
namespace {

// Names are unique per test: the factory is process-wide and never forgets a type.
CreateFunc Returns(int n) {
  return [n](const Args&) { return Result<Value>{Value(n), nullptr}; };
}

TEST(Factory, CreateInstancePassesArgsAndResults) {
  ASSERT_EQ(RegisterCreateFunc("test.echo",
                               [](const Args& args) {
                                 return Result<Value>{Value(List(args)), nullptr};
                               }),
            nullptr);
  auto [v, err] = CreateInstance("test.echo", "id1", 7);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(v, Value(List{Value("id1"), Value(7)}));
  Args args{Value("a")};
  EXPECT_EQ(CreateInstance("test.echo", args).value, Value(List{Value("a")}));

  ASSERT_EQ(RegisterCreateFunc("test.fails",
                               [](const Args&) {
                                 return Result<Value>{Value(), NewError("无效的参数")};
                               }),
            nullptr);
  EXPECT_EQ(ErrText(CreateInstance("test.fails").err), "无效的参数");
}

TEST(Factory, UnregisteredNames) {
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

TEST(Factory, SecondRegistrationKeepsTheFirst) {
  ASSERT_EQ(RegisterCreateFunc("test.dup", Returns(1)), nullptr);
  testing::internal::CaptureStderr();
  Error err = RegisterCreateFunc("test.dup", Returns(2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "test.dup is registed\n");
  EXPECT_EQ(ErrText(err), "test.dup is registed!");
  EXPECT_EQ(CreateInstance("test.dup").value, Value(1));
}

TEST(Factory, EmptyCreateFunctionLeavesTheNameFree) {
  EXPECT_EQ(RegisterCreateFunc("test.empty", CreateFunc()), nullptr);
  EXPECT_EQ(ErrText(CreateInstance("test.empty").err), "[test.empty]未注册创建方法");
  EXPECT_EQ(RegisterCreateFunc("test.empty", Returns(3)), nullptr);
  EXPECT_EQ(CreateInstance("test.empty").value, Value(3));
}

TEST(Factory, CreateFunctionMayUseTheFactory) {
  Error inner_err = NewError("not called");
  ASSERT_EQ(RegisterCreateFunc("test.reenter",
                               [&](const Args&) {
                                 RegisterVar("test.reenter.var", Value(1));
                                 inner_err = RegisterCreateFunc("test.reenter.inner", Returns(4));
                                 return CreateInstance("test.reenter.inner");
                               }),
            nullptr);
  EXPECT_EQ(CreateInstance("test.reenter").value, Value(4));
  EXPECT_EQ(inner_err, nullptr);
  EXPECT_EQ(GetVar("test.reenter.var"), Value(1));
}

TEST(Factory, ThrowingCreateFunctionLeavesNoLockHeld) {
  ASSERT_EQ(
      RegisterCreateFunc("test.throws",
                         [](const Args&) -> Result<Value> { throw std::runtime_error("boom"); }),
      nullptr);
  EXPECT_THROW(CreateInstance("test.throws"), std::runtime_error);
  RegisterVar("test.after.throw", Value(1));  // would block if a lock were left held
  EXPECT_EQ(RegisterCreateFunc("test.after.throw", Returns(5)), nullptr);
}

TEST(Factory, ConcurrentCreatesRunTogether) {
  // Each create waits until both are inside, which only works if they run at once.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  ASSERT_EQ(RegisterCreateFunc("test.together",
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
  std::thread t1([&] { results[0] = CreateInstance("test.together").value; });
  std::thread t2([&] { results[1] = CreateInstance("test.together").value; });
  t1.join();
  t2.join();
  EXPECT_EQ(results[0], Value(true));
  EXPECT_EQ(results[1], Value(true));
}

TEST(Factory, Variables) {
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

TEST(Factory, RangeVarListEx) {
  RegisterVar("test.range.a", Value(1));
  RegisterVar("test.range.b", Value(2));
  int calls = 0;
  RangeVarListEx([&](const std::string&, const Value&) {
    calls++;
    return true;
  });
  EXPECT_EQ(calls, 1);

  // The walk sees every variable and may change the table while it runs.
  int seen = 0;
  RangeVarListEx([&](const std::string& name, const Value&) {
    if (name.starts_with("test.range.")) {
      seen++;
      RemoveVar(name);
    }
    return false;
  });
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(GetVar("test.range.a").IsNull());
}

}  // namespace
}  // namespace ostrel::factory
