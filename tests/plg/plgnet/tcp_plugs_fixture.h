// Loading the raw TCP plug-ins by declaration, calling their status hook directly, and
// reading their message lists.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/gohttp/recorder.h"
#include "goutils/utils/sync_cycle_list.h"
#include "ostrel/factory/factory.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/register.h"
#include "plg/plgbase/registry.h"
#include "plg/plgnet/register.h"
#include "plg/plgnet/tcp_clt_plg.h"
#include "plg/plgnet/tcp_svr_plg.h"
#include "tcp_peer.h"
#include "testutil/page_slots.h"

namespace plg::plgnet::testing {

inline void RegisterTypes() {
  plgbase::RegisterPlgBase();
  RegisterPlgNet();
  static const bool sink = [] {
    (void)ostrel::factory::RegisterCreateFunc("test.bytesink", [](const ostrel::Args&) {
      return ostrel::Result<ostrel::Value>{ostrel::Value(std::make_shared<ByteSink>()), nullptr};
    });
    return true;
  }();
  (void)sink;
}

// Loads the declaration and answers the plug-in of the id as T.
template <class T>
std::shared_ptr<T> Load(std::string_view id, std::string_view type, std::string_view conf) {
  RegisterTypes();
  const std::string decl = ostrel::Sprintf(R"({"id":"%s","type":"%s","conf":%s})", id, type, conf);
  auto loaded = plgbase::PlgCheckReloadFromJSONStr(decl);
  EXPECT_FALSE(loaded.err) << decl;
  return ostrel::As<T>(plgbase::FindPluginByID(id));
}

inline void Unload(std::string_view id) {
  plgbase::PlgLoadCloseConfEx(id, 0);
}

struct Reply {
  int code = 0;
  std::string body;
};

template <class P>
Reply Status(P& plug, std::string_view query) {
  goutils::gohttp::testing::ResponseRecorder w;
  auto r = goutils::gohttp::testing::NewRequest("GET", "/plug/x/status?" + std::string(query));
  PlgHttpRec rec(&w, &r);
  (void)plug.OnHttpStatus(rec);
  return {w.code, w.body};
}

using testutil::SlotText;

// The message list, oldest first, one entry a line.
inline std::string Messages(goutils::utils::SyncCycleList& list) {
  std::string out;
  list.Range([&](const ostrel::Args& entry) {
    for (const auto& v : entry)
      out += v.kind() == ostrel::Kind::String ? v.AsString() : std::string();
    out += "\n";
    return true;
  });
  return out;
}

}  // namespace plg::plgnet::testing
