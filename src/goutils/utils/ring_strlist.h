// RingStrlist: a fixed ring of text slots kept in the order of their latest use, oldest at
// the write index; the object pool keeps its most recent users in one.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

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
  int IndexLocked(std::string_view text) const;
  int LastLocked() const { return writeidx_ == 0 ? slot_n_ - 1 : writeidx_ - 1; }
  void AdvanceLocked() { writeidx_ = (writeidx_ + 1) % slot_n_; }
  bool Move2LastLocked(std::string_view text);

  mutable std::shared_mutex lk_;
  int writeidx_ = 0;
  const int slot_n_;
  std::vector<std::string> lst_;
};

inline std::shared_ptr<RingStrlist> NewRingStrlist(int n) {
  return std::make_shared<RingStrlist>(n);
}

}  // namespace goutils::utils
