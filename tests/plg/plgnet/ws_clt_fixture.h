// Helpers of the WebSocket client plug-in tests: documents from JSON text and the action
// hook called directly.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/recorder.h"
#include "plg/plgnet/http_hooks.h"
#include "tcp_plugs_fixture.h"

namespace plg::plgnet::testing {

inline myproj::wrapper::SuperValue JsonDoc(const std::string& json) {
  auto [doc, err] = myproj::wrapper::NewSVFromBuf(json);
  EXPECT_FALSE(err) << json;
  return *doc;
}

template <class P>
Reply DoPage(P& plug, std::string_view query) {
  goutils::gohttp::testing::ResponseRecorder w;
  auto r = goutils::gohttp::testing::NewRequest("GET", "/plug/x/do?" + std::string(query));
  PlgHttpRec rec(&w, &r);
  (void)plug.OnHttpDo(rec);
  return {w.code, w.body};
}

}  // namespace plg::plgnet::testing
