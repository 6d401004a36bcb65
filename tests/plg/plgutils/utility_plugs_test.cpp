// The shared map and application control plug-ins, loaded through the host.
#include <gtest/gtest.h>

#include "MyProj/wrapper/supervalue.h"
#include "goutils/utils/app_hooks.h"
#include "plg/plgbase/inner_plug.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/register.h"
#include "plg/plgbase/registry.h"
#include "plg/plgutils/app_ctrl_plg.h"
#include "plg/plgutils/register.h"
#include "plg/plgutils/sync_map_plg.h"

namespace plg::plgutils {
namespace {

std::shared_ptr<PlgSyncMap> LoadSyncMap(std::string_view id) {
  plgbase::RegisterPlgBase();
  RegisterPlgUtils();
  auto loaded = plgbase::PlgCheckReloadFromJSONStr(
      ostrel::Sprintf(R"({"id":"%s","type":"utils.sync.map","conf":{"any":1}})", id));
  EXPECT_FALSE(loaded.err);
  return std::dynamic_pointer_cast<PlgSyncMap>(loaded.obj);
}

TEST(PlgSyncMapTest, OperationsCompareKeysByKindAndValue) {
  auto map = LoadSyncMap("shared-map");
  ASSERT_TRUE(map);
  const ostrel::Value k("k");
  EXPECT_EQ(map->LoadOrStore(k, ostrel::Value(1)), std::pair(ostrel::Value(1), false));
  EXPECT_EQ(map->LoadOrStore(k, ostrel::Value(2)), std::pair(ostrel::Value(1), true));
  EXPECT_EQ(map->RemoveAndGet(k), std::pair(ostrel::Value(1), true));
  EXPECT_EQ(map->RemoveAndGet(k), std::pair(ostrel::Value(), false));
  EXPECT_EQ(map->Get(k, ostrel::Value(7)), ostrel::Value(7));
  EXPECT_EQ(map->Count(), 0);
  // The number 1 and the text "1" are different keys.
  map->Set(ostrel::Value(1), ostrel::Value("number"));
  map->Set(ostrel::Value("1"), ostrel::Value("text"));
  map->Set(ostrel::Value(1), ostrel::Value("number again"));
  EXPECT_EQ(map->Count(), 2);
  EXPECT_EQ(map->Get(ostrel::Value(1), {}), ostrel::Value("number again"));
  int seen = 0;
  map->Range([&](const ostrel::Value&, const ostrel::Value&) { return ++seen < 1; });
  EXPECT_EQ(seen, 1) << "the visit stops when the visitor answers false";

  // Another plug-in reaches it through an InnerPlug endpoint; a removed map keeps its entries.
  auto endpoint = plgbase::NewInnerPlug2(nullptr);
  endpoint->ConfigInnerPlugId("shared-map");
  EXPECT_EQ(endpoint->LoadOrStore(ostrel::Value("via"), ostrel::Value(5)),
            std::pair(ostrel::Value(5), false));
  plgbase::PlgLoadCloseConfEx("shared-map", 0);
  EXPECT_EQ(map->Count(), 3);
}

TEST(PlgAppCtrlTest, WorkerBoundsAreClamped) {
  struct Case {
    std::optional<std::int64_t> max_in, min_in;
    std::optional<std::int32_t> max_out, min_out;
  };
  const Case cases[] = {
      {64, std::nullopt, 64, std::nullopt},
      {std::nullopt, 4, std::nullopt, 4},
      {0, -3, 1, 1},
      {2, 8, 8, 8},
      {std::int64_t{1} << 40, 1, 2147483647, 1},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const WorkerBounds b = ClampWorkerBounds(c.max_in, c.min_in);
    EXPECT_EQ(b.max_n, c.max_out);
    EXPECT_EQ(b.min_n, c.min_out);
  }
}

TEST(PlgAppCtrlTest, AppliesOnlyThePresentKeys) {
  plgbase::RegisterPlgBase();
  RegisterPlgUtils();
  const int before = goutils::utils::DebugMode.load();
  auto loaded = plgbase::PlgCheckReloadFromJSONStr(
      R"({"id":"app-ctrl","type":"utils.app.ctrl","conf":{"debug-mode":1}})");
  ASSERT_FALSE(loaded.err);
  EXPECT_EQ(goutils::utils::DebugMode.load(), 1);
  auto ctrl = std::dynamic_pointer_cast<PlgAppCtrl>(loaded.obj);
  ASSERT_TRUE(ctrl);
  // A notice of kind 2 needs a document; release does nothing, the switch stays.
  EXPECT_EQ(ostrel::ErrText(ctrl->OnObjectNotify({}, 2, ostrel::Value("x")).err), "非法的JSON配置");
  auto conf = std::make_shared<myproj::wrapper::SuperValue>(
      *myproj::wrapper::NewSVFromBuf(R"({"workers":"not an object","debug-mode":0})").value);
  EXPECT_FALSE(ctrl->OnObjectNotify({}, 2, ostrel::Value(conf)).err);
  EXPECT_EQ(goutils::utils::DebugMode.load(), 0);
  plgbase::PlgLoadCloseConfEx("app-ctrl", 0);
  goutils::utils::DebugMode.store(before);
}

}  // namespace
}  // namespace plg::plgutils
