// Station records: updates from the processing task, the sorted list for the status page.
#include "pkg/cellpull/cell_unpack_stations.h"

#include <algorithm>
#include <tuple>

#include "goutils/gnss/gps_time.h"

namespace pkg::cellpull {

CellStationOrder CellStationOrderOf(std::int64_t sortflag) {
  switch (sortflag) {
    case 1:
      return CellStationOrder::kNewestEpoch;
    case 2:
      return CellStationOrder::kOldestEpoch;
    default:
      return CellStationOrder::kById;
  }
}

std::shared_ptr<CellStationTable::Record> CellStationTable::FindOrMake(const std::string& id) {
  {
    ostrel::ReaderLock lock(stalk_);
    if (auto it = staList_.find(id); it != staList_.end()) return it->second;
  }
  ostrel::WriterLock lock(stalk_);
  auto [it, made] = staList_.try_emplace(id);
  if (made) {
    auto first = std::make_shared<CellStation>();
    first->id = id;
    it->second = std::make_shared<Record>(std::move(first));
  }
  return it->second;
}

void CellStationTable::Update(const std::string& id, std::string data, const CellStationScan& scan,
                              const ostrel::Time& now) {
  const std::shared_ptr<Record> rec = FindOrMake(id);
  auto next = std::make_shared<CellStation>(*rec->Load());
  next->recvT = now;
  next->data = std::move(data);
  if (scan.epoch != 0) next->rtcmT = goutils::gnss::TOW2Time(now, scan.epoch);
  if (scan.station) {
    const goutils::gnss::GnssStation& st = *scan.station;
    next->xyz1005 = {st.X, st.Y, st.Z};
    const goutils::gis::LatLonH blh = st.Blh();
    next->blh1005 = {blh.lat, blh.lon, blh.h};
  }
  rec->Store(std::move(next));
}

std::vector<std::shared_ptr<const CellStation>> CellStationTable::List(std::string_view search,
                                                                       CellStationOrder order,
                                                                       std::int64_t n) const {
  std::vector<std::shared_ptr<const CellStation>> rows;
  {
    ostrel::ReaderLock lock(stalk_);
    for (const auto& [id, rec] : staList_) {
      if (search.empty() || id.find(search) != std::string::npos) rows.push_back(rec->Load());
    }
  }
  // A total order: without an epoch last, then by epoch, then by id (the map's order).
  auto key = [](const CellStation& s) {
    return std::make_tuple(s.rtcmT.IsZero(), s.rtcmT.Unix(), s.rtcmT.Nanosecond());
  };
  if (order == CellStationOrder::kNewestEpoch) {
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      const auto ka = key(*a), kb = key(*b);
      if (std::get<0>(ka) != std::get<0>(kb)) return std::get<0>(ka) < std::get<0>(kb);
      return std::make_pair(std::get<1>(kb), std::get<2>(kb)) <
             std::make_pair(std::get<1>(ka), std::get<2>(ka));
    });
  } else if (order == CellStationOrder::kOldestEpoch) {
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const auto& a, const auto& b) { return key(*a) < key(*b); });
  }
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(n, 1));
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

}  // namespace pkg::cellpull
