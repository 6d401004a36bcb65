// The stream transports' package name reaches the same frame writer and decoder as the
// base library's.
#include "gnss/binpack/binpack.h"

#include <gtest/gtest.h>

namespace gnss::binpack {
namespace {

TEST(GnssBinPack, RoundTripThroughThePackageName) {
  ostrel::BytesBuilder b;
  ASSERT_EQ(WriteBinPackStr(b, "evt", "body"), nullptr);
  BinPackStrDecode dec;
  std::size_t used = 0;
  ASSERT_EQ(dec.Input(b.Bytes(), used), 1);
  EXPECT_EQ(used, static_cast<std::size_t>(b.Len()));
  auto [key, data] = dec.ExtractMsg();
  EXPECT_EQ(key, "evt");
  EXPECT_EQ(data.str(), "body");
}

}  // namespace
}  // namespace gnss::binpack
