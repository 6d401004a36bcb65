// Slots, holder records and the holder listing of BlockCounter.
#include "goutils/utils/block_counter.h"

#include <algorithm>
#include <vector>

#include "goutils/utils/object_dna.h"
#include "ostrel/format.h"
#include "ostrel/log_shim.h"
#include "ostrel/panic.h"
#include "ostrel/timeutil.h"

namespace goutils::utils {

void BlockItem::SetDebugInfo(std::string info) {
  ostrel::MutexLock lock(debug_mu_);
  debug_info_ = std::move(info);
}

std::string BlockItem::DebugInfo() const {
  ostrel::MutexLock lock(debug_mu_);
  return debug_info_;
}

void BlockItem::EndUse() {
  owner_->EndUse();
  owner_->blockMap_.Remove(id_);
}

BlockCounter::BlockCounter(int n, ostrel::Clock& clock)
    : max_(std::max(n, 0)), clock_(clock), free_(max_) {}

BlockCounter& BlockCounter::ConfigID(std::string id) {
  id_ = std::move(id);
  return *this;
}

void BlockCounter::BeginUse() {
  ostrel::MutexLock lock(mu_);
  cv_.wait(lock.Native(), [&] {
    mu_.AssertHeld();
    return free_ > 0;
  });
  --free_;
}

bool BlockCounter::TryBeginUse() {
  ostrel::MutexLock lock(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

std::shared_ptr<BlockItem> BlockCounter::BeginUse2() {
  BeginUse();
  auto item = std::make_shared<BlockItem>(NewObjectDNA64(), ostrel::CurrentStackText(1),
                                          clock_.Now(), this);
  blockMap_.Set(item->Id(), item);
  return item;
}

void BlockCounter::EndUse() {
  {
    ostrel::MutexLock lock(mu_);
    if (free_ < max_) {
      ++free_;
      cv_.notify_one();
      return;
    }
  }
  ostrel::LogPrintf("[BUG] BlockCounter %q: EndUse while all %d slots are free\n%s", id_, max_,
                    ostrel::CurrentStackText(1));
}

int BlockCounter::UseCnt() const {
  ostrel::MutexLock lock(mu_);
  return max_ - free_;
}

std::string BlockCounter::String() const {
  std::string out = ostrel::Sprintf("max:%d, block cnt:%d\r\n", max_, UseCnt());
  std::vector<std::shared_ptr<BlockItem>> items = blockMap_.List();
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    if (a->BeginT().Equal(b->BeginT())) return a->Id() < b->Id();
    return a->BeginT().Before(b->BeginT());
  });
  for (const auto& item : items) {
    out += ostrel::Sprintf("id:%d, start block time:%s, debuginfo:%s, callstack:\r\n%s\r\n\r\n",
                           item->Id(), ostrel::DateTimeString2(item->BeginT().Local()),
                           item->DebugInfo(), item->CallStack());
  }
  return out;
}

std::shared_ptr<BlockCounter> NewBlockCounter(int n) {
  return std::make_shared<BlockCounter>(n);
}

}  // namespace goutils::utils
