// The region snapshot: ordering, the grid over bounding boxes and point lookups.
#include "plg/plgutils/region_index.h"

#include <algorithm>
#include <cmath>

namespace plg::plgutils {
namespace {

// At most this many cells a side, so a table of few huge regions stays small.
constexpr std::int64_t kMaxCellsPerSide = 512;

bool Indexed(const GisRegionEntry& e) {
  return e.state == 1 && e.region && e.region->IsValid();
}

bool OfType(const GisRegionEntry& e, std::string_view type) {
  return type.empty() || e.typelst.find(type) != std::string::npos;
}

struct Box {
  double x0, y0, x1, y1;
};

Box BoxOf(const goutils::gis::Polygon& p) {
  const auto [minx, maxx] = std::minmax_element(p.XList().begin(), p.XList().end());
  const auto [miny, maxy] = std::minmax_element(p.YList().begin(), p.YList().end());
  return {*minx, *miny, *maxx, *maxy};
}

}  // namespace

RegionIndex::RegionIndex(std::vector<std::shared_ptr<const GisRegionEntry>> entries)
    : entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a->sn != b->sn ? a->sn < b->sn : a->Id < b->Id;
  });
  std::vector<std::pair<std::uint32_t, Box>> boxes;
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    if (!Indexed(*entries_[i])) continue;
    const Box b = BoxOf(*entries_[i]->region);
    // A box with a NaN or infinite corner cannot be placed on the grid; such a polygon
    // contains no finite point anyway.
    if (!std::isfinite(b.x0) || !std::isfinite(b.y0) || !std::isfinite(b.x1) ||
        !std::isfinite(b.y1)) {
      continue;
    }
    boxes.emplace_back(i, b);
  }
  if (boxes.empty()) return;
  Box all = boxes.front().second;
  for (const auto& [i, b] : boxes) {
    all = {std::min(all.x0, b.x0), std::min(all.y0, b.y0), std::max(all.x1, b.x1),
           std::max(all.y1, b.y1)};
  }
  const auto side = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(std::ceil(std::sqrt(static_cast<double>(boxes.size())))), 1,
      kMaxCellsPerSide);
  cols_ = rows_ = side;
  min_x_ = all.x0;
  min_y_ = all.y0;
  cell_w_ = (all.x1 - all.x0) / static_cast<double>(cols_);
  cell_h_ = (all.y1 - all.y0) / static_cast<double>(rows_);
  if (!(cell_w_ > 0)) cell_w_ = 1;
  if (!(cell_h_ > 0)) cell_h_ = 1;
  auto col = [&](double x) {
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((x - min_x_) / cell_w_)),
                                    0, cols_ - 1);
  };
  auto row = [&](double y) {
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((y - min_y_) / cell_h_)),
                                    0, rows_ - 1);
  };
  // Two passes (count, then fill) keep the lists in one array, each in ascending order.
  std::vector<std::uint32_t> counts(static_cast<std::size_t>(cols_ * rows_) + 1, 0);
  for (const auto& [i, b] : boxes) {
    for (std::int64_t r = row(b.y0); r <= row(b.y1); ++r) {
      for (std::int64_t c = col(b.x0); c <= col(b.x1); ++c)
        ++counts[r * cols_ + c + 1];
    }
  }
  for (std::size_t k = 1; k < counts.size(); ++k)
    counts[k] += counts[k - 1];
  cell_start_ = counts;
  cell_items_.resize(cell_start_.back());
  for (const auto& [i, b] : boxes) {
    for (std::int64_t r = row(b.y0); r <= row(b.y1); ++r) {
      for (std::int64_t c = col(b.x0); c <= col(b.x1); ++c)
        cell_items_[counts[r * cols_ + c]++] = i;
    }
  }
}

std::vector<std::shared_ptr<const GisRegionEntry>> RegionIndex::List(std::string_view type) const {
  std::vector<std::shared_ptr<const GisRegionEntry>> out;
  for (const auto& e : entries_) {
    if (OfType(*e, type)) out.push_back(e);
  }
  return out;
}

bool RegionIndex::Candidate(const GisRegionEntry& e, double x, double y,
                            std::string_view type) const {
  return Indexed(e) && OfType(e, type) && e.region->Contain(x, y);
}

const GisRegionEntry* RegionIndex::Find(double x, double y, std::string_view type) const {
  if (cols_ == 0 || !std::isfinite(x) || !std::isfinite(y)) return nullptr;
  const double fx = std::floor((x - min_x_) / cell_w_);
  const double fy = std::floor((y - min_y_) / cell_h_);
  // Outside the grid's box no indexed region can contain the point; the last column and row
  // also take points on the box's far edges.
  if (fx < 0 || fy < 0 || fx > static_cast<double>(cols_) || fy > static_cast<double>(rows_)) {
    return nullptr;
  }
  const std::int64_t c = std::min(static_cast<std::int64_t>(fx), cols_ - 1);
  const std::int64_t r = std::min(static_cast<std::int64_t>(fy), rows_ - 1);
  const std::size_t cell = static_cast<std::size_t>(r * cols_ + c);
  for (std::uint32_t k = cell_start_[cell]; k < cell_start_[cell + 1]; ++k) {
    const GisRegionEntry& e = *entries_[cell_items_[k]];
    if (Candidate(e, x, y, type)) return &e;
  }
  return nullptr;
}

const GisRegionEntry* RegionIndex::FindLinear(double x, double y, std::string_view type) const {
  for (const auto& e : entries_) {
    if (Candidate(*e, x, y, type)) return e.get();
  }
  return nullptr;
}

}  // namespace plg::plgutils
