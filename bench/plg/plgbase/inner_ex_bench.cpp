// Deliveries of 1 KB byte views from one plug-in to another through InnerEx, beside the
// direct virtual call they wrap. "allocs" is the heap allocations per delivery.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "common/alloc_count.h"
#include "ostrel/factory/factory.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/registry.h"

namespace {

using ostrel::Value;

// A plug-in on the plug-in base that takes the block and does nothing with it.
class SinkPlug final : public plg::plgbase::PlgBase, public plg::plgbase::IDispatchData {
 public:
  ostrel::Error DispatchData(std::string_view topic, const Value&, const Value& data,
                             const Value&) override {
    benchmark::DoNotOptimize(topic.size() + data.AsBytes().size());
    return nullptr;
  }
};

struct Rig {
  Rig() : block(1024, 0xd3), data(ostrel::Bytes::Borrow(block)) {
    (void)ostrel::factory::RegisterCreateFunc("bench.sink", [](const ostrel::Args&) {
      return ostrel::Result<Value>{Value(std::make_shared<SinkPlug>()), nullptr};
    });
    (void)plg::plgbase::PlgCheckReloadFromJSONStr(R"({"id":"sink","type":"bench.sink"})");
    endpoint = plg::plgbase::NewInnerEx();
    (void)endpoint->ReloadConf(std::make_shared<myproj::wrapper::SuperValue>(
        myproj::wrapper::NewSVFromBuf(R"({"id":"sink","topic":"DATA"})").value.value()));
    sink = plg::plgbase::FindPluginByID("sink");
  }
  std::vector<std::uint8_t> block;
  Value data;
  std::shared_ptr<plg::plgbase::InnerEx> endpoint;
  ostrel::ObjectRef sink;
};

Rig& TheRig() {
  static Rig* rig = new Rig();
  return *rig;
}

template <class Deliver>
void RunDeliveries(benchmark::State& state, const Deliver& deliver) {
  const std::uint64_t before = pexbench::AllocCount();
  for (auto _ : state)
    deliver();
  state.counters["allocs"] = benchmark::Counter(
      static_cast<double>(pexbench::AllocCount() - before), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}

void BM_InnerExDispatchData(benchmark::State& state) {
  Rig& rig = TheRig();
  rig.endpoint->DispatchData("", Value(), rig.data, Value());  // resolves the target
  RunDeliveries(state, [&] { rig.endpoint->DispatchData("", Value(), rig.data, Value()); });
}

void BM_DirectVirtualCall(benchmark::State& state) {
  Rig& rig = TheRig();
  auto* target = dynamic_cast<plg::plgbase::IDispatchData*>(rig.sink.get());
  RunDeliveries(state, [&] { (void)target->DispatchData("DATA", Value(), rig.data, Value()); });
}

BENCHMARK(BM_InnerExDispatchData)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DirectVirtualCall)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
