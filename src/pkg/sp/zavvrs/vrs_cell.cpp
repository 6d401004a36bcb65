// The post decisions of a VRS cell and its status line.
#include "pkg/sp/zavvrs/vrs_cell.h"

#include <utility>

#include "ostrel/format.h"
#include "ostrel/numconv.h"
#include "ostrel/timeutil.h"

namespace pkg::zavvrs {
namespace {

// Local "2006-01-02 15:04:05"; a time never set as the zero time.
std::string CellTimeText(const ostrel::Time& t) {
  return ostrel::DateTimeString(t.IsZero() ? ostrel::ZeroTime : t.Local());
}

}  // namespace

ZavVrsCell::ZavVrsCell(std::string channel, std::uint32_t vrsid,
                       ostrel::gotask::chantask::ChanTaskRef chantask)
    : channel_(std::move(channel)),
      vrsid_(vrsid),
      vrsidtext_(std::to_string(vrsid)),
      chantask_(std::move(chantask)) {
  const auto blh = ostrel::StrTo3Float64(channel_, ",");
  b_ = blh[0];
  l_ = blh[1];
  h_ = blh[2];
}

bool ZavVrsCell::TakePost(PostKind kind, ostrel::Time now, ostrel::Duration min_gap,
                          std::uint64_t pass, ostrel::Time* due) {
  ostrel::MutexLock lock(lk_);
  if (released_) return false;
  if (kind == PostKind::kFinalRelease) released_ = true;
  if (kind == PostKind::kRequest && !lastPostT_.IsZero() && now.Sub(lastPostT_) < min_gap) {
    // The previous pass came late: this one owes the cell its repeat, once it is due.
    if (due != nullptr && pass != 0 && lastPass_ != 0 && pass == lastPass_ + 1)
      *due = lastPostT_.Add(min_gap);
    return false;
  }
  if (!blockPostT_.IsZero() && now.Before(blockPostT_)) return false;
  lastPostT_ = now;
  lastPass_ = pass;
  return true;
}

void ZavVrsCell::Posted(ostrel::Time now, std::string body) {
  ostrel::MutexLock lock(lk_);
  if (firstPostT_.IsZero()) firstPostT_ = now;
  lastPost_ = std::move(body);
}

void ZavVrsCell::PostFailed() {
  ostrel::MutexLock lock(lk_);
  lastPostT_ = ostrel::Time();
  lastPass_ = 0;
}

void ZavVrsCell::Block(ostrel::Time until) {
  ostrel::MutexLock lock(lk_);
  blockPostT_ = until;
}

void ZavVrsCell::SetRecvInfo(std::string info) {
  ostrel::MutexLock lock(lk_);
  lastRecvInfo_ = std::move(info);
}

ostrel::gotask::chantask::ChanTaskRef ZavVrsCell::Task() const {
  ostrel::MutexLock lock(lk_);
  return chantask_;
}

ostrel::gotask::chantask::ChanTaskRef ZavVrsCell::TakeTask() {
  ostrel::MutexLock lock(lk_);
  return std::exchange(chantask_, nullptr);
}

std::string ZavVrsCell::StatusLine() const {
  ostrel::MutexLock lock(lk_);
  return ostrel::Sprintf("ref=%d&vrsid=%d&blockT=%s&lastPost=%s,%s&task=%s&recv=%s", ref.load(),
                         vrsid_, CellTimeText(blockPostT_), CellTimeText(lastPostT_), lastPost_,
                         chantask_ ? chantask_->StatusString() : std::string(), lastRecvInfo_);
}

}  // namespace pkg::zavvrs
