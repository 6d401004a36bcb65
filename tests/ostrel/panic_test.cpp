// Stacks of panics: return addresses taken at the throw, named only when the text is asked
// for, each named after the function whose call it returns from.
#include "ostrel/panic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace ostrel {
// Not in an anonymous namespace: the symbol table names them plainly.
namespace panic_stack_test {

[[noreturn, gnu::noinline]] void ThrowFromTheCallee() {
  throw Panic("from the callee");
}

// A call that never returns is its function's last instruction: the return address it
// leaves lies just past this function, where the next one may begin.
[[gnu::noinline]] void CallerEndingInACall() {
  ThrowFromTheCallee();
}

[[gnu::noinline]] int FunctionPlacedAfter(int x) {
  return x * 3 + 1;
}

}  // namespace panic_stack_test

namespace {

TEST(PanicStack, AFrameEndingInACallNamesItsOwnFunction) {
  EXPECT_EQ(panic_stack_test::FunctionPlacedAfter(1), 4);
  try {
    panic_stack_test::CallerEndingInACall();
    FAIL() << "no panic";
  } catch (const Panic& p) {
    const std::string text = p.Stack().Text();
    const std::size_t callee = text.find("ThrowFromTheCallee");
    const std::size_t caller = text.find("CallerEndingInACall");
    ASSERT_NE(callee, std::string::npos) << text;
    ASSERT_NE(caller, std::string::npos) << text;
    EXPECT_LT(callee, caller) << text;
    EXPECT_EQ(text.find("FunctionPlacedAfter"), std::string::npos) << text;
  }
}

TEST(PanicStack, CapturedAddressesBecomeTextOnlyWhenAsked) {
  const StackTrace trace = StackTrace::Capture();
  ASSERT_FALSE(trace.Frames().empty());
  const std::string text = trace.Text();
  EXPECT_NE(text.find("PanicStack_CapturedAddressesBecomeTextOnlyWhenAsked"), std::string::npos)
      << text;
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
            trace.Frames().size());
  EXPECT_EQ(StackTrace().Text(), "");
}

}  // namespace
}  // namespace ostrel
