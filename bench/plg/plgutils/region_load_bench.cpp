// Loading and looking up regions that all overlap (nested squares): the R-tree index beside
// the uniform grid it replaced, which lists every region in every cell its box touches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/format.h"
#include "plg/plgutils/region_index.h"

namespace {

using plg::plgutils::GisRegionEntry;
using Entries = std::vector<std::shared_ptr<const GisRegionEntry>>;

Entries Nested(int n) {
  Entries out;
  for (int i = 0; i < n; ++i) {
    auto e = std::make_shared<GisRegionEntry>();
    e->Id = "o" + std::to_string(i);
    e->sn = n - i;
    const double d = i * 1e-3;
    auto polygon = std::make_shared<goutils::gis::Polygon>();
    (void)polygon->ParseSimpleWKT_XY(ostrel::Sprintf("%v %v, %v %v, %v %v, %v %v", -10 - d, -10 - d,
                                                     10 + d, -10 - d, 10 + d, 10 + d, -10 - d,
                                                     10 + d));
    e->region = polygon;
    out.push_back(e);
  }
  return out;
}

// A 100 x 100 table of squares that touch only at their edges, the common case.
Entries Tiles() {
  Entries out;
  for (int r = 0; r < 100; ++r) {
    for (int c = 0; c < 100; ++c) {
      auto e = std::make_shared<GisRegionEntry>();
      e->Id = "t" + std::to_string(r * 100 + c);
      e->sn = (r * 7919 + c * 104729) % 10000;
      auto polygon = std::make_shared<goutils::gis::Polygon>();
      (void)polygon->ParseSimpleWKT_XY(
          ostrel::Sprintf("%d %d, %d %d, %d %d, %d %d", c, r, c + 1, r, c + 1, r + 1, c, r + 1));
      e->region = polygon;
      out.push_back(e);
    }
  }
  return out;
}

// The replaced index, kept here as the anchor: about sqrt(n) cells a side (at most 512), each
// listing the positions of the regions whose box touches it.
class GridAnchor {
 public:
  explicit GridAnchor(Entries entries) : entries_(std::move(entries)) {
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a->sn != b->sn ? a->sn < b->sn : a->Id < b->Id;
    });
    struct Box {
      double x0, y0, x1, y1;
    };
    std::vector<std::pair<std::uint32_t, Box>> boxes;
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
      const auto& p = *entries_[i]->region;
      const auto [minx, maxx] = std::minmax_element(p.XList().begin(), p.XList().end());
      const auto [miny, maxy] = std::minmax_element(p.YList().begin(), p.YList().end());
      boxes.push_back({i, {*minx, *miny, *maxx, *maxy}});
    }
    Box all = boxes.front().second;
    for (const auto& [i, b] : boxes) {
      all = {std::min(all.x0, b.x0), std::min(all.y0, b.y0), std::max(all.x1, b.x1),
             std::max(all.y1, b.y1)};
    }
    side_ = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::ceil(std::sqrt(static_cast<double>(boxes.size())))), 1, 512);
    x0_ = all.x0;
    y0_ = all.y0;
    w_ = (all.x1 - all.x0) / static_cast<double>(side_);
    h_ = (all.y1 - all.y0) / static_cast<double>(side_);
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(side_ * side_) + 1, 0);
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [i, b] : boxes) {
        for (std::int64_t r = Cell(b.y0, y0_, h_); r <= Cell(b.y1, y0_, h_); ++r) {
          for (std::int64_t c = Cell(b.x0, x0_, w_); c <= Cell(b.x1, x0_, w_); ++c) {
            if (pass == 0) {
              ++counts[r * side_ + c + 1];
            } else {
              items_[counts[r * side_ + c]++] = i;
            }
          }
        }
      }
      if (pass == 0) {
        for (std::size_t k = 1; k < counts.size(); ++k)
          counts[k] += counts[k - 1];
        start_ = counts;
        items_.resize(counts.back());
      }
    }
  }

  const GisRegionEntry* Find(double x, double y) const {
    const std::size_t cell = static_cast<std::size_t>(Cell(y, y0_, h_) * side_ + Cell(x, x0_, w_));
    for (std::uint64_t k = start_[cell]; k < start_[cell + 1]; ++k) {
      const GisRegionEntry& e = *entries_[items_[k]];
      if (e.region->Contain(x, y)) return &e;
    }
    return nullptr;
  }

 private:
  std::int64_t Cell(double v, double v0, double size) const {
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((v - v0) / size)), 0,
                                    side_ - 1);
  }

  Entries entries_;
  double x0_ = 0, y0_ = 0, w_ = 1, h_ = 1;
  std::int64_t side_ = 1;
  std::vector<std::uint64_t> start_;
  std::vector<std::uint32_t> items_;
};

void BM_LoadNestedTree(benchmark::State& state) {
  const Entries entries = Nested(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(plg::plgutils::RegionIndex(entries).Size());
}

void BM_LoadNestedGridAnchor(benchmark::State& state) {
  const Entries entries = Nested(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    GridAnchor grid(entries);
    benchmark::DoNotOptimize(grid.Find(0, 0));
  }
}

// Points near the corner of the outermost squares: the answer is found late in sn order.
void BM_FindNestedTree(benchmark::State& state) {
  const plg::plgutils::RegionIndex index(Nested(static_cast<int>(state.range(0))));
  for (auto _ : state)
    benchmark::DoNotOptimize(index.Find(10.0 + state.range(0) * 9e-4, 0, ""));
}

void BM_FindNestedGridAnchor(benchmark::State& state) {
  const GridAnchor grid(Nested(static_cast<int>(state.range(0))));
  for (auto _ : state)
    benchmark::DoNotOptimize(grid.Find(10.0 + state.range(0) * 9e-4, 0));
}

void BM_FindTilesTree(benchmark::State& state) {
  const plg::plgutils::RegionIndex index(Tiles());
  std::uint32_t i = 0;
  for (auto _ : state) {
    ++i;
    benchmark::DoNotOptimize(index.Find((i * 37 % 10000) * 0.01 + 0.005, (i % 100) + 0.5, ""));
  }
}

void BM_FindTilesGridAnchor(benchmark::State& state) {
  const GridAnchor grid(Tiles());
  std::uint32_t i = 0;
  for (auto _ : state) {
    ++i;
    benchmark::DoNotOptimize(grid.Find((i * 37 % 10000) * 0.01 + 0.005, (i % 100) + 0.5));
  }
}

BENCHMARK(BM_FindTilesTree);
BENCHMARK(BM_FindTilesGridAnchor);
BENCHMARK(BM_LoadNestedTree)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadNestedGridAnchor)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindNestedTree)->Arg(1000)->Arg(4000);
BENCHMARK(BM_FindNestedGridAnchor)->Arg(1000)->Arg(4000);

}  // namespace
