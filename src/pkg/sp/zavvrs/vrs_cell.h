// ZavVrsCell: one position topic of the VRS request client, with its request number, its
// reply queue and the times that decide when its request or release goes out.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/gotask/chantask/chan_task.h"
#include "ostrel/mutex.h"
#include "ostrel/thread_annotations.h"
#include "ostrel/time.h"

namespace pkg::zavvrs {

// What a post of a cell is for.
enum class PostKind {
  kRequest,       // flag 0, at most once per repeat period
  kBlockRelease,  // flag 1 after a refusing reply; the cell stays
  kFinalRelease,  // flag 1 when the last subscriber left; nothing goes out after it
};

class ZavVrsCell {
 public:
  ZavVrsCell(std::string channel, std::uint32_t vrsid,
             ostrel::gotask::chantask::ChanTaskRef chantask);

  const std::string& Channel() const { return channel_; }
  std::uint32_t VrsID() const { return vrsid_; }
  // The decimal request number: the reply topic and the name of the reply queue.
  const std::string& VrsIDText() const { return vrsidtext_; }
  double B() const { return b_; }
  double L() const { return l_; }
  double H() const { return h_; }

  // Posts of one cell go out one at a time and in the order they were decided, so a
  // release never overtakes the request it ends.
  ostrel::Mutex& PostMutex() PEX_RETURN_CAPABILITY(post_mu_) { return post_mu_; }
  // Whether a post of `kind` goes out at `now`, made by repeat pass number `pass` (0: made
  // outside a pass): a request once `min_gap` has passed since the last post; nothing while
  // blocked. When it does, `lastPostT` becomes now. A request held back whose last post the
  // previous pass made sets `*due` (when given) to the time it may go.
  bool TakePost(PostKind kind, ostrel::Time now, ostrel::Duration min_gap, std::uint64_t pass,
                ostrel::Time* due = nullptr);
  // The connection accepted the post whose body is `body`.
  void Posted(ostrel::Time now, std::string body);
  // No connection took it: the next pass posts again.
  void PostFailed();
  // Holds requests and releases back until `until`.
  void Block(ostrel::Time until);
  void SetRecvInfo(std::string info);

  // The reply queue, null once the cell was dropped.
  ostrel::gotask::chantask::ChanTaskRef Task() const;
  ostrel::gotask::chantask::ChanTaskRef TakeTask();

  // Subscriber sessions after the last subscribe or unsubscribe.
  std::atomic<int> ref{0};

  // "ref=%d&vrsid=%d&blockT=%s&lastPost=%s,%s&task=%s&recv=%s"
  std::string StatusLine() const;

 private:
  const std::string channel_;
  const std::uint32_t vrsid_;
  const std::string vrsidtext_;
  double b_ = 0, l_ = 0, h_ = 0;
  ostrel::Mutex post_mu_;
  mutable ostrel::Mutex lk_;
  ostrel::Time lastPostT_ PEX_GUARDED_BY(lk_);
  // The repeat pass that made the last post, 0 for one made outside a pass.
  std::uint64_t lastPass_ PEX_GUARDED_BY(lk_) = 0;
  ostrel::Time firstPostT_ PEX_GUARDED_BY(lk_);
  ostrel::Time blockPostT_ PEX_GUARDED_BY(lk_);
  std::string lastPost_ PEX_GUARDED_BY(lk_);
  std::string lastRecvInfo_ PEX_GUARDED_BY(lk_);
  bool released_ PEX_GUARDED_BY(lk_) = false;
  ostrel::gotask::chantask::ChanTaskRef chantask_ PEX_GUARDED_BY(lk_);
};

}  // namespace pkg::zavvrs
