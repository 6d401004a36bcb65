// Helpers shared by the SuperValue tests: a parsed document and its compact JSON.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "MyProj/wrapper/supervalue.h"

namespace myproj::wrapper::testing_util {

inline SuperValue Doc(std::string_view json, bool pooled = false) {
  auto [sv, err] = NewSVFromBufCache(json, pooled);
  EXPECT_EQ(err, nullptr) << json << ": " << ostrel::ErrText(err);
  return sv ? *sv : SuperValue();
}

// Compact JSON with UTF-8 kept.
inline std::string Compact(const SuperValue& sv) {
  return sv.AsJSONStringEx(false, false);
}

}  // namespace myproj::wrapper::testing_util
