// The station records of the cell unpack plug-in: per main site, when it was last heard,
// its newest observation epoch and its reference position, listed in a total order.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/atomic_snapshot.h"
#include "ostrel/mutex.h"
#include "ostrel/time.h"
#include "pkg/cellpull/cell_unpack_packet.h"

namespace pkg::cellpull {

// One record as the list reads it; replaced whole on every update.
struct CellStation {
  std::string id;
  // The last packet's info, keys sorted, pairs joined without escaping.
  std::string data;
  // The newest observation epoch found; zero until one is.
  ostrel::Time rtcmT;
  ostrel::Time recvT;
  std::array<double, 3> xyz1005{};
  std::array<double, 3> blh1005{};
};

enum class CellStationOrder {
  kById,
  // Stations with an epoch first, newest first.
  kNewestEpoch,
  // Stations with an epoch first, oldest first.
  kOldestEpoch,
};

// `sortflag` of the list page: 1 and 2 order by epoch, anything else by id.
CellStationOrder CellStationOrderOf(std::int64_t sortflag);

class CellStationTable {
 public:
  // The record of `id`, made when missing, takes the arrival time and the info; the epoch
  // and the position when the scan found them. Records are written by one thread only.
  void Update(const std::string& id, std::string data, const CellStationScan& scan,
              const ostrel::Time& now);
  // Records whose id contains `search` (all for ""), in `order`, at most max(n, 1).
  std::vector<std::shared_ptr<const CellStation>> List(std::string_view search,
                                                       CellStationOrder order,
                                                       std::int64_t n) const;

 private:
  using Record = ostrel::AtomicSnapshot<const CellStation>;

  std::shared_ptr<Record> FindOrMake(const std::string& id);

  mutable ostrel::SharedMutex stalk_;
  std::map<std::string, std::shared_ptr<Record>, std::less<>> staList_ PEX_GUARDED_BY(stalk_);
};

}  // namespace pkg::cellpull
