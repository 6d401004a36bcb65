// Documents of the utility plug-in tests from JSON text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "MyProj/wrapper/supervalue.h"

namespace plg::plgutils::testing {

inline myproj::wrapper::SuperValue Doc(const std::string& json) {
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(json);
  EXPECT_FALSE(err) << json;
  return doc ? *doc : myproj::wrapper::SuperValue();
}

}  // namespace plg::plgutils::testing
