// The text ring: moves and removals shift the slots between the text and the write index so
// that the ring read from the write index stays in order of latest use.
#include "goutils/utils/ring_strlist.h"

#include <algorithm>
#include <mutex>

namespace goutils::utils {

RingStrlist::RingStrlist(int slot_n)
    : slot_n_(std::max(slot_n, 0)), lst_(static_cast<std::size_t>(std::max(slot_n, 0))) {}

void RingStrlist::Reset() {
  std::unique_lock lock(lk_);
  for (std::string& s : lst_)
    s.clear();
}

void RingStrlist::WriteVal(std::string_view text) {
  std::unique_lock lock(lk_);
  if (slot_n_ == 0) return;
  lst_[static_cast<std::size_t>(writeidx_)].assign(text);
  AdvanceLocked();
}

void RingStrlist::CheckWrite(std::string_view text) {
  std::unique_lock lock(lk_);
  if (slot_n_ == 0 || Move2LastLocked(text)) return;
  lst_[static_cast<std::size_t>(writeidx_)].assign(text);
  AdvanceLocked();
}

bool RingStrlist::Move2Last(std::string_view text) {
  std::unique_lock lock(lk_);
  return Move2LastLocked(text);
}

bool RingStrlist::Move2LastLocked(std::string_view text) {
  int i = IndexLocked(text);
  if (i < 0) return false;
  int w = writeidx_;
  auto slot = [this](int k) -> std::string& { return lst_[static_cast<std::size_t>(k)]; };
  if (i == w) {
    AdvanceLocked();
  } else if (i == LastLocked()) {
    // already the newest
  } else if (i < w) {
    std::string moved = std::move(slot(i));
    for (int k = i; k < w - 1; k++)
      slot(k) = std::move(slot(k + 1));
    slot(w - 1) = std::move(moved);
  } else {
    std::string moved = std::move(slot(i));
    for (int k = i; k > w; k--)
      slot(k) = std::move(slot(k - 1));
    slot(w) = std::move(moved);
    AdvanceLocked();
  }
  return true;
}

bool RingStrlist::Remove(std::string_view text) {
  std::unique_lock lock(lk_);
  int i = IndexLocked(text);
  if (i < 0) return false;
  int w = writeidx_;
  auto slot = [this](int k) -> std::string& { return lst_[static_cast<std::size_t>(k)]; };
  if (i == w) {
    slot(i).clear();
  } else if (i == LastLocked()) {
    slot(i).clear();
    writeidx_ = i;
  } else if (i < w) {
    for (int k = i; k < w - 1; k++)
      slot(k) = std::move(slot(k + 1));
    writeidx_ = w - 1;
    slot(writeidx_).clear();
  } else {
    for (int k = i; k > w; k--)
      slot(k) = std::move(slot(k - 1));
    slot(w).clear();
  }
  return true;
}

int RingStrlist::IndexLocked(std::string_view text) const {
  for (int k = 0; k < slot_n_; k++) {
    if (lst_[static_cast<std::size_t>(k)] == text) return k;
  }
  return -1;
}

int RingStrlist::Index(std::string_view text) const {
  std::shared_lock lock(lk_);
  return IndexLocked(text);
}

int RingStrlist::IndexLastWrite(std::string_view text) const {
  std::shared_lock lock(lk_);
  int i = IndexLocked(text);
  if (i < 0) return -1;
  int last = LastLocked();
  return last >= i ? last - i : last + slot_n_ - i;
}

int RingStrlist::GetLastWriteIdx() const {
  std::shared_lock lock(lk_);
  return LastLocked();
}

void RingStrlist::MoveWriteIdx(int n) {
  std::unique_lock lock(lk_);
  if (slot_n_ == 0) return;
  writeidx_ = ((n % slot_n_) + slot_n_) % slot_n_;
}

std::string RingStrlist::Join(std::string_view sep) const {
  std::shared_lock lock(lk_);
  std::string out;
  for (int k = 0; k < slot_n_; k++) {
    if (k > 0) out.append(sep);
    out.append(lst_[static_cast<std::size_t>((writeidx_ + k) % slot_n_)]);
  }
  return out;
}

}  // namespace goutils::utils
