// The base helpers are the application package's helpers: one implementation, two names.
#include "goutils/utils/basehelpers.h"

#include <gtest/gtest.h>

namespace goutils::utils {
namespace {

TEST(BaseHelpers, SameFunctionsUnderBothNames) {
  EXPECT_EQ(StrToInt64Def("0x1F", 0), 31);
  EXPECT_TRUE(ZeroTime.IsZero());
  StrMapRef m = NewStrMap();
  EXPECT_NE(m, nullptr);
}

}  // namespace
}  // namespace goutils::utils
