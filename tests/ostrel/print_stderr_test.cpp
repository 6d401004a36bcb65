// Texts for standard error: written as they stand, or taken over by a sink and given back.
#include "ostrel/print_stderr.h"

#include <gtest/gtest.h>

#include "testutil/stderr.h"

namespace ostrel {
namespace {

TEST(PrintStderr, WritesTheTextAsItStandsUnlessASinkTakesIt) {
  testing::internal::CaptureStderr();
  PrintStderr("no line feed added");
  PrintStderr(std::string_view("with\0nul\n", 9));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            std::string("no line feed addedwith\0nul\n", 27));

  testing::internal::CaptureStderr();
  {
    testutil::StderrCapture outer;
    PrintStderr("a\n");
    {
      testutil::StderrCapture inner;
      PrintStderr("b\n");
      EXPECT_EQ(inner.Text(), "b\n");
    }
    PrintStderr("c\n");  // back to the outer sink
    EXPECT_EQ(outer.Text(), "a\nc\n");
  }
  PrintStderr("d\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "d\n");
}

}  // namespace
}  // namespace ostrel
