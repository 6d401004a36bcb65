// The process's command line as the operating system started it.
#include "ostrel/program_args.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(ProgramArgs, StartsWithTheProgramPath) {
  const auto& args = ProgramArgs();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("base_tests"), std::string::npos) << args[0];
  EXPECT_EQ(&ProgramArgs(), &args);
}

}  // namespace
}  // namespace ostrel
