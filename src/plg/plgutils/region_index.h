// RegionIndex: an immutable, sorted snapshot of a region table with an R-tree over the
// regions' bounding boxes, so a point lookup tests only the regions whose box holds the point.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/gis/polygon.h"
#include "ostrel/strmap.h"

namespace plg::plgutils {

// One region as a reload left it; shared by the snapshots that hold it.
struct GisRegionEntry {
  std::string Id;
  std::int64_t sn = 0;
  std::string typelst;
  std::string regionstr;
  // None when no valid vertex text was loaded.
  std::shared_ptr<const goutils::gis::Polygon> region;
  std::int8_t state = 1;
  std::string attrstr;
  std::shared_ptr<const ostrel::StrMap> attr;
  std::string warn;
};

class RegionIndex {
 public:
  // Sorts the entries by sn (then id, so equal serial numbers keep one order) and indexes
  // the active ones with a valid polygon.
  explicit RegionIndex(std::vector<std::shared_ptr<const GisRegionEntry>> entries);

  // The regions whose typelst contains the type (all for an empty type), by sn.
  std::vector<std::shared_ptr<const GisRegionEntry>> List(std::string_view type) const;
  // The first active region, by sn, of the type whose polygon contains the point.
  const GisRegionEntry* Find(double x, double y, std::string_view type) const;
  // The same answer by testing every region in order: the reference for the tree.
  const GisRegionEntry* FindLinear(double x, double y, std::string_view type) const;
  std::size_t Size() const { return entries_.size(); }

 private:
  bool Candidate(const GisRegionEntry& e, double x, double y, std::string_view type) const;

  std::vector<std::shared_ptr<const GisRegionEntry>> entries_;
  // The bounding boxes of the indexed regions with their positions in entries_; the tree
  // stays out of this header (Boost.Geometry is heavy to include).
  struct Tree;
  std::shared_ptr<const Tree> tree_;
};

}  // namespace plg::plgutils
