// Deep copies, merges and comparisons of a large document (about 1 MB of plug-in status
// keyed by id), beside nlohmann's copy, update(…, true) and operator== doing the same work.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "lumic/json.h"
#include "ostrel/format.h"

namespace {

// {"plug-N": {status fields, "conf": {...}}, ...}; `variant` changes every other plug-in's
// numbers and adds one new plug-in in ten, as a second status snapshot would.
std::string CopyBenchDocText(int variant) {
  std::mt19937_64 rng(7 + variant);
  std::string out = "{";
  for (int i = 0; out.size() < (1 << 20); i++) {
    if (i) out += ',';
    int id = (variant && i % 10 == 9) ? 100000 + i : i;
    bool changed = variant && i % 2 == 0;
    out += ostrel::Sprintf(
        "\"plug-%d\":{\"type\":\"plgs.zavvrs.cellpull\",\"online\":%t,\"recv\":%d,\"send\":%d,"
        "\"speed\":%.3f,\"lastmsg\":\"[2024-05-06 07:08:09]connected to 10.0.%d.%d:2101\","
        "\"sessions\":[%d,%d,%d],\"conf\":{\"host\":\"caster-%d.example\",\"port\":2101,"
        "\"mount\":\"MNT%d\",\"retry\":{\"min\":1,\"max\":%d}}}",
        id, i % 3 != 0, changed ? rng() % 1000 : i * 1000, i * 77, static_cast<double>(i) / 7.0,
        i % 255, (i * 7) % 255, i % 100, (i + changed) % 100, i % 17, i % 50, i, 30 + changed);
  }
  return out + "}";
}

const std::string& CopyBenchText(int variant) {
  static const std::string texts[2] = {CopyBenchDocText(0), CopyBenchDocText(1)};
  return texts[variant];
}

lumic::ValueRef CopyBenchParse(int variant) {
  auto [v, err] = lumic::NewValueFromJson(CopyBenchText(variant), true, false);
  if (err) std::abort();
  return v;
}

void CloneLumic(benchmark::State& state, bool pool) {
  lumic::ValueRef doc = CopyBenchParse(0);
  for (auto _ : state) {
    lumic::ValueRef copy = doc->Clone(pool);
    benchmark::DoNotOptimize(copy.get());
    lumic::FreeValue(copy.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CopyBenchText(0).size()));
}

template <class Json>
void CloneNlohmann(benchmark::State& state) {
  Json doc = Json::parse(CopyBenchText(0));
  for (auto _ : state) {
    Json copy = doc;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CopyBenchText(0).size()));
}

// Objects under keys on both sides are merged, everything else replaced (SuperValue::Merge).
void MergeLumic(benchmark::State& state) {
  lumic::ValueRef base = CopyBenchParse(0);
  lumic::ValueRef other = CopyBenchParse(1);
  auto decide = [](std::string_view, lumic::NuboValue* u, lumic::NuboValue* v) {
    bool objects = u->Type() == lumic::ValueType::Object && v != nullptr &&
                   v->Type() == lumic::ValueType::Object;
    return objects ? lumic::MergeOpMerge : lumic::MergeOpReplace;
  };
  for (auto _ : state) {
    state.PauseTiming();
    lumic::ValueRef doc = base->Clone(true);
    state.ResumeTiming();
    doc->MergeWith(other.get(), decide);
    benchmark::DoNotOptimize(doc.get());
    state.PauseTiming();
    lumic::FreeValue(doc.get());
    doc = nullptr;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CopyBenchText(1).size()));
}

template <class Json>
void MergeNlohmann(benchmark::State& state) {
  Json base = Json::parse(CopyBenchText(0));
  Json other = Json::parse(CopyBenchText(1));
  for (auto _ : state) {
    state.PauseTiming();
    Json doc = base;
    state.ResumeTiming();
    doc.update(other, true);
    benchmark::DoNotOptimize(doc);
    state.PauseTiming();
    doc = Json();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CopyBenchText(1).size()));
}

void EqualLumic(benchmark::State& state) {
  lumic::ValueRef a = CopyBenchParse(0);
  lumic::ValueRef b = CopyBenchParse(0);
  for (auto _ : state)
    benchmark::DoNotOptimize(a->Equal(b.get()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CopyBenchText(0).size()));
}

template <class Json>
void EqualNlohmann(benchmark::State& state) {
  Json a = Json::parse(CopyBenchText(0));
  Json b = Json::parse(CopyBenchText(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(a == b);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CopyBenchText(0).size()));
}

BENCHMARK_CAPTURE(CloneLumic, status1M / lumic_pool, true);
BENCHMARK_CAPTURE(CloneLumic, status1M / lumic, false);
BENCHMARK_TEMPLATE(CloneNlohmann, nlohmann::ordered_json)->Name("CloneNlohmann/status1M/ordered");
BENCHMARK_TEMPLATE(CloneNlohmann, nlohmann::json)->Name("CloneNlohmann/status1M/json");
BENCHMARK(MergeLumic)->Name("MergeLumic/status1M/lumic");
BENCHMARK_TEMPLATE(MergeNlohmann, nlohmann::ordered_json)->Name("MergeNlohmann/status1M/ordered");
BENCHMARK_TEMPLATE(MergeNlohmann, nlohmann::json)->Name("MergeNlohmann/status1M/json");
BENCHMARK(EqualLumic)->Name("EqualLumic/status1M/lumic");
BENCHMARK_TEMPLATE(EqualNlohmann, nlohmann::ordered_json)->Name("EqualNlohmann/status1M/ordered");
BENCHMARK_TEMPLATE(EqualNlohmann, nlohmann::json)->Name("EqualNlohmann/status1M/json");

}  // namespace
