// Point lookups in a table of 10,000 regions through the index, beside a plain scan of the
// same sorted table, and key lookups in a match table of 1,000 patterns.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "MyProj/wrapper/supervalue.h"
#include "plg/plgutils/gis_region_plg.h"
#include "plg/plgutils/obj_match_plg.h"
#include "plg/plgutils/region_index.h"

namespace {

using ostrel::Value;

constexpr int kSide = 100;  // 100 x 100 regions
constexpr double kX0 = 73, kY0 = 18, kW = 62, kH = 35;

// Octagons on a grid, slightly larger than their cells so neighbours overlap, with serial
// numbers in random order.
std::vector<std::shared_ptr<const plg::plgutils::GisRegionEntry>> MakeRegions() {
  std::mt19937 rng(1);
  std::vector<int> sns(kSide * kSide);
  for (int i = 0; i < kSide * kSide; ++i)
    sns[i] = i;
  std::shuffle(sns.begin(), sns.end(), rng);
  std::vector<std::shared_ptr<const plg::plgutils::GisRegionEntry>> out;
  const double cw = kW / kSide, ch = kH / kSide;
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      auto e = std::make_shared<plg::plgutils::GisRegionEntry>();
      e->Id = "r" + std::to_string(r * kSide + c);
      e->sn = sns[r * kSide + c];
      const double cx = kX0 + (c + 0.5) * cw, cy = kY0 + (r + 0.5) * ch;
      std::string text;
      for (int k = 0; k < 8; ++k) {
        const double a = M_PI / 4 * k;
        text += ostrel::Sprintf("%s%v %v", k ? "," : "", cx + 0.6 * cw * std::cos(a),
                                cy + 0.6 * ch * std::sin(a));
      }
      auto polygon = std::make_shared<goutils::gis::Polygon>();
      (void)polygon->ParseSimpleWKT_XY(text);
      e->region = polygon;
      e->regionstr = text;
      e->attr = std::make_shared<ostrel::StrMap>(ostrel::StrMap{{"net", "n1"}});
      out.push_back(e);
    }
  }
  return out;
}

const plg::plgutils::RegionIndex& Index() {
  static const plg::plgutils::RegionIndex index(MakeRegions());
  return index;
}

std::vector<std::pair<double, double>> Points() {
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> x(kX0, kX0 + kW), y(kY0, kY0 + kH);
  std::vector<std::pair<double, double>> pts(4096);
  for (auto& p : pts)
    p = {x(rng), y(rng)};
  return pts;
}

void BM_RegionIndex(benchmark::State& state) {
  const auto& index = Index();
  const auto pts = Points();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [x, y] = pts[i++ & 4095];
    benchmark::DoNotOptimize(index.Find(x, y, ""));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RegionLinearScan(benchmark::State& state) {
  const auto& index = Index();
  const auto pts = Points();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [x, y] = pts[i++ & 4095];
    benchmark::DoNotOptimize(index.FindLinear(x, y, ""));
  }
  state.SetItemsProcessed(state.iterations());
}

// The whole GetValue call of the plug-in: snapshot, index, answer list and attribute copy.
void BM_RegionGetValue(benchmark::State& state) {
  static const std::string file = [] {
    // One file per run, so benchmarks run side by side do not share it.
    std::string path = ostrel::Sprintf("/tmp/pex-region-bench-%d.json", ::getpid());
    std::ofstream out(path, std::ios::trunc);
    out << "[";
    bool first = true;
    for (const auto& e : MakeRegions()) {
      out << (first ? "" : ",")
          << ostrel::Sprintf(R"({"id":"%s","sn":%d,"region":"%s","attr":"net=n1"})", e->Id, e->sn,
                             e->regionstr);
      first = false;
    }
    out << "]";
    return path;
  }();
  auto plug = std::make_shared<plg::plgutils::GisRegionPlg>("bench");
  auto conf = myproj::wrapper::NewSVObject();
  conf.SetKeyValue("local-file", file);
  (void)plug->ReloadConf(conf);
  const auto pts = Points();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [x, y] = pts[i++ & 4095];
    benchmark::DoNotOptimize(plug->GetValue(1, {Value(x), Value(y)}));
  }
  state.SetItemsProcessed(state.iterations());
}

// 1,000 patterns "dev<i>-[a-z]+-\d+"; keys hit rows spread over the table, one in eight
// matches no row (a full scan).
void BM_MatchLookup(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 1000; ++i)
    text += ostrel::Sprintf("dev%d-[a-z]+-\\d+ data%d\n", i, i);
  auto plug = std::make_shared<plg::plgutils::ObjMatchPlg>("bench");
  plug->BuildFromText(text);
  std::mt19937 rng(3);
  std::vector<std::string> keys(1024);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    keys[k] = k % 8 == 0 ? "nomatch-abc-1" : ostrel::Sprintf("dev%d-abc-%d", rng() % 1000, k);
  }
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(plug->Match(keys[i++ & 1023]));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RegionIndex);
BENCHMARK(BM_RegionLinearScan);
BENCHMARK(BM_RegionGetValue);
BENCHMARK(BM_MatchLookup);

}  // namespace
