// The region snapshot: ordering, the R-tree over bounding boxes and point lookups.
#include "plg/plgutils/region_index.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <boost/geometry/algorithms/covered_by.hpp>
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <boost/geometry/strategies/strategies.hpp>
#include <boost/iterator/function_output_iterator.hpp>
#include <cmath>
#include <utility>

namespace plg::plgutils {
namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

using TreePoint = bg::model::point<double, 2, bg::cs::cartesian>;
using TreeBox = bg::model::box<TreePoint>;
using TreeValue = std::pair<TreeBox, std::uint32_t>;

bool Indexed(const GisRegionEntry& e) {
  return e.state == 1 && e.region && e.region->IsValid();
}

bool OfType(const GisRegionEntry& e, std::string_view type) {
  return type.empty() || e.typelst.find(type) != std::string::npos;
}

TreeBox BoxOf(const goutils::gis::Polygon& p) {
  const auto [minx, maxx] = std::minmax_element(p.XList().begin(), p.XList().end());
  const auto [miny, maxy] = std::minmax_element(p.YList().begin(), p.YList().end());
  return TreeBox(TreePoint(*minx, *miny), TreePoint(*maxx, *maxy));
}

}  // namespace

// Bulk-loaded (packed), so its size grows linearly with the regions however they overlap.
struct RegionIndex::Tree {
  bgi::rtree<TreeValue, bgi::rstar<16>> rtree;
};

RegionIndex::RegionIndex(std::vector<std::shared_ptr<const GisRegionEntry>> entries)
    : entries_(std::move(entries)) {
  std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
    return a->sn != b->sn ? a->sn < b->sn : a->Id < b->Id;
  });
  std::vector<TreeValue> boxes;
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    if (!Indexed(*entries_[i])) continue;
    const TreeBox b = BoxOf(*entries_[i]->region);
    // A box with a NaN or infinite corner has no place in the tree; such a polygon contains
    // no finite point anyway.
    if (!std::isfinite(b.min_corner().get<0>()) || !std::isfinite(b.min_corner().get<1>()) ||
        !std::isfinite(b.max_corner().get<0>()) || !std::isfinite(b.max_corner().get<1>())) {
      continue;
    }
    boxes.emplace_back(b, i);
  }
  if (boxes.empty()) return;
  auto tree = std::make_shared<Tree>();
  tree->rtree = decltype(tree->rtree)(boxes.begin(), boxes.end());
  tree_ = std::move(tree);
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
  if (!tree_ || !std::isfinite(x) || !std::isfinite(y)) return nullptr;
  // The boxes holding the point (edges included), then the first of them in snapshot order
  // whose polygon holds it: the plain scan's answer.
  boost::container::small_vector<std::uint32_t, 16> hits;  // no allocation in the common case
  tree_->rtree.query(bgi::covers(TreePoint(x, y)),
                     boost::make_function_output_iterator(
                         [&hits](const TreeValue& v) { hits.push_back(v.second); }));
  std::sort(hits.begin(), hits.end());
  for (std::uint32_t i : hits) {
    const GisRegionEntry& e = *entries_[i];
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
