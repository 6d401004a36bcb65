// The text ring: moves and removals shift the slots between the text and the write index so
// that the ring read from the write index stays in order of latest use.
#include "goutils/utils/ring_strlist.h"

#include <algorithm>

namespace goutils::utils {

RingStrlist::RingStrlist(int slot_n)
    : slot_n_(std::max(slot_n, 0)), lst_(static_cast<std::size_t>(std::max(slot_n, 0))) {}

void RingStrlist::Reset() {
  ostrel::WriterLock lock(lk_);
  for (std::string& s : lst_)
    s.clear();
}

void RingStrlist::WriteVal(std::string_view text) {
  ostrel::WriterLock lock(lk_);
  if (slot_n_ == 0) return;
  lst_[static_cast<std::size_t>(writeidx_)].assign(text);
  AdvanceLocked();
}

void RingStrlist::CheckWrite(std::string_view text) {
  ostrel::WriterLock lock(lk_);
  if (slot_n_ == 0 || Move2LastLocked(text)) return;
  lst_[static_cast<std::size_t>(writeidx_)].assign(text);
  AdvanceLocked();
}

bool RingStrlist::Move2Last(std::string_view text) {
  ostrel::WriterLock lock(lk_);
  return Move2LastLocked(text);
}

bool RingStrlist::Move2LastLocked(std::string_view text) {
  int i = IndexLocked(text);
  if (i < 0) return false;
  int w = writeidx_;
  if (i == w) {
    AdvanceLocked();
  } else if (i == LastLocked()) {
    // already the newest
  } else if (i < w) {
    std::string moved = std::move(SlotLocked(i));
    for (int k = i; k < w - 1; k++)
      SlotLocked(k) = std::move(SlotLocked(k + 1));
    SlotLocked(w - 1) = std::move(moved);
  } else {
    std::string moved = std::move(SlotLocked(i));
    for (int k = i; k > w; k--)
      SlotLocked(k) = std::move(SlotLocked(k - 1));
    SlotLocked(w) = std::move(moved);
    AdvanceLocked();
  }
  return true;
}

bool RingStrlist::Remove(std::string_view text) {
  ostrel::WriterLock lock(lk_);
  int i = IndexLocked(text);
  if (i < 0) return false;
  int w = writeidx_;
  if (i == w) {
    SlotLocked(i).clear();
  } else if (i == LastLocked()) {
    SlotLocked(i).clear();
    writeidx_ = i;
  } else if (i < w) {
    for (int k = i; k < w - 1; k++)
      SlotLocked(k) = std::move(SlotLocked(k + 1));
    writeidx_ = w - 1;
    SlotLocked(writeidx_).clear();
  } else {
    for (int k = i; k > w; k--)
      SlotLocked(k) = std::move(SlotLocked(k - 1));
    SlotLocked(w).clear();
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
  ostrel::ReaderLock lock(lk_);
  return IndexLocked(text);
}

int RingStrlist::IndexLastWrite(std::string_view text) const {
  ostrel::ReaderLock lock(lk_);
  int i = IndexLocked(text);
  if (i < 0) return -1;
  int last = LastLocked();
  return last >= i ? last - i : last + slot_n_ - i;
}

int RingStrlist::GetLastWriteIdx() const {
  ostrel::ReaderLock lock(lk_);
  return LastLocked();
}

void RingStrlist::MoveWriteIdx(int n) {
  ostrel::WriterLock lock(lk_);
  if (slot_n_ == 0) return;
  writeidx_ = ((n % slot_n_) + slot_n_) % slot_n_;
}

std::string RingStrlist::Join(std::string_view sep) const {
  ostrel::ReaderLock lock(lk_);
  std::string out;
  for (int k = 0; k < slot_n_; k++) {
    if (k > 0) out.append(sep);
    out.append(lst_[static_cast<std::size_t>((writeidx_ + k) % slot_n_)]);
  }
  return out;
}

}  // namespace goutils::utils
