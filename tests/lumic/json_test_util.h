// Small helpers shared by the value tree tests: reading a document and writing it compactly.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lumic/json.h"

namespace lumic::testing_util {

inline ValueRef ReadJson(std::string_view json, bool pool = false) {
  auto [v, err] = NewValueFromJson(json, pool, false);
  EXPECT_EQ(err, nullptr) << json << ": " << ostrel::ErrText(err);
  return v;
}

// Compact JSON with UTF-8 kept and dates as /Date(ms)/.
inline std::string CompactJson(const NuboValue* n) {
  std::string out;
  return Value2Json(n, kJsonEscapeUtf8, true, out);
}

}  // namespace lumic::testing_util
