// Closing the log file registry and its writers.
#include "ostrel/golog/multi_file.h"

#include "ostrel/gotask/grouptask/group_task.h"
#include "ostrel/gotask/patrol_task.h"
#include "ostrel/io.h"

namespace ostrel::golog {

Error SingleCacheFileWriter::Close() {
  std::int32_t open = 0;
  if (!closedflag_.compare_exchange_strong(open, 1)) return ErrClosedPipe();
  (void)gotask::DefaultPatrolTask().DelTask(Value(sessionid_));  // may never have been added
  gotask::grouptask::DefaultGroupTask().RemoveFixedGroupChannel(Value(sessionid_));
  if (cachefile_) return cachefile_->Close();
  return nullptr;
}

void MultiFile::Close() {
  WriterLock lock(lk_);
  for (auto it = lst_map_.begin(); it != lst_map_.end(); it = lst_map_.erase(it))
    (void)it->second->Close();  // closing all: a writer already closed is fine
}

int MultiFile::Len() const {
  ReaderLock lock(lk_);
  return static_cast<int>(lst_map_.size());
}

MultiFile& DefaultMultiFile() {
  static auto* files = new MultiFile();
  return *files;
}

}  // namespace ostrel::golog
