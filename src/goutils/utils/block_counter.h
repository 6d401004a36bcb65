// BlockCounter: a counting semaphore of a fixed number of slots that can record each holder
// (id, call stack, start time, debug text) and print them; it limits database connections.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ostrel/clock.h"
#include "ostrel/concurrent_map.h"
#include "ostrel/mutex.h"
#include "ostrel/time.h"
#include "ostrel/value.h"

namespace goutils::utils {

class BlockCounter;

// One recorded holder of a slot, made by BeginUse2.
class BlockItem : public ostrel::Object {
 public:
  BlockItem(std::uint64_t id, std::string callstack, ostrel::Time beginT, BlockCounter* owner)
      : id_(id), callstack_(std::move(callstack)), beginT_(beginT), owner_(owner) {}

  std::uint64_t Id() const { return id_; }
  const std::string& CallStack() const { return callstack_; }
  ostrel::Time BeginT() const { return beginT_; }
  // The holder's own note, shown by the counter's String.
  void SetDebugInfo(std::string info);
  std::string DebugInfo() const;
  // Gives the slot back and then drops the record.
  void EndUse();

 private:
  const std::uint64_t id_;
  const std::string callstack_;
  const ostrel::Time beginT_;
  BlockCounter* const owner_;
  mutable ostrel::Mutex debug_mu_;
  std::string debug_info_ PEX_GUARDED_BY(debug_mu_);
};

// The counter must outlive the items it hands out.
class BlockCounter {
 public:
  explicit BlockCounter(int n, ostrel::Clock& clock = ostrel::SystemClock());
  BlockCounter(const BlockCounter&) = delete;
  BlockCounter& operator=(const BlockCounter&) = delete;

  BlockCounter& ConfigID(std::string id);
  const std::string& Id() const { return id_; }

  // Takes a slot, waiting as long as none is free.
  void BeginUse();
  // Takes a slot when one is free.
  bool TryBeginUse();
  // Takes a slot, waiting as long as none is free, and records the caller as its holder.
  std::shared_ptr<BlockItem> BeginUse2();
  // Gives one slot back. A give-back while every slot is free is a caller's bug: it is
  // logged and ignored.
  void EndUse();
  int UseCnt() const;
  // A header line with the slots and those in use, then the recorded holders, earliest first.
  std::string String() const;

 private:
  friend class BlockItem;

  std::string id_;
  const int max_;
  ostrel::Clock& clock_;
  mutable ostrel::Mutex mu_;
  std::condition_variable cv_;
  int free_ PEX_GUARDED_BY(mu_);
  ostrel::ConcurrentMap<std::uint64_t, std::shared_ptr<BlockItem>> blockMap_;
};

std::shared_ptr<BlockCounter> NewBlockCounter(int n);

}  // namespace goutils::utils
