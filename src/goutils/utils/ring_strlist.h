// RingStrlist: a fixed ring of text slots kept in the order of their latest use, oldest at
// the write index; the object pool keeps its most recent users in one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/mutex.h"

namespace goutils::utils {

class RingStrlist {
 public:
  explicit RingStrlist(int slot_n);
  RingStrlist(const RingStrlist&) = delete;
  RingStrlist& operator=(const RingStrlist&) = delete;

  int SlotN() const { return slot_n_; }
  // Empties every slot; the write index stays.
  void Reset();
  // Overwrites the oldest slot with the text, which becomes the newest.
  void WriteVal(std::string_view text);
  // Makes the text the newest, writing it when it is not in the ring.
  void CheckWrite(std::string_view text);
  // Makes a text of the ring the newest, keeping the order of the others.
  bool Move2Last(std::string_view text);
  // Takes the text out, keeping the order of the others; its slot is left empty as the
  // oldest (the next to be written).
  bool Remove(std::string_view text);
  // The first slot holding the text, -1 when none does.
  int Index(std::string_view text) const;
  // 0 for the newest text, 1 for the one before, ...; -1 when absent.
  int IndexLastWrite(std::string_view text) const;
  // The slot of the newest text (-1 for a ring without slots).
  int GetLastWriteIdx() const;
  // The write index becomes n modulo the slot count (a negative n counts back from the end).
  void MoveWriteIdx(int n);
  // Every slot from the oldest to the newest, empty ones included, joined by sep.
  std::string Join(std::string_view sep) const;

 private:
  int IndexLocked(std::string_view text) const PEX_REQUIRES_SHARED(lk_);
  int LastLocked() const PEX_REQUIRES_SHARED(lk_) {
    return writeidx_ == 0 ? slot_n_ - 1 : writeidx_ - 1;
  }
  void AdvanceLocked() PEX_REQUIRES(lk_) { writeidx_ = (writeidx_ + 1) % slot_n_; }
  std::string& SlotLocked(int k) PEX_REQUIRES(lk_) { return lst_[static_cast<std::size_t>(k)]; }
  bool Move2LastLocked(std::string_view text) PEX_REQUIRES(lk_);

  mutable ostrel::SharedMutex lk_;
  int writeidx_ PEX_GUARDED_BY(lk_) = 0;
  const int slot_n_;
  std::vector<std::string> lst_ PEX_GUARDED_BY(lk_);
};

inline std::shared_ptr<RingStrlist> NewRingStrlist(int n) {
  return std::make_shared<RingStrlist>(n);
}

}  // namespace goutils::utils
