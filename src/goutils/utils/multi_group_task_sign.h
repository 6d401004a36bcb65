// Sign groups of the multi-group task executor: callbacks registered by sign id under a sign
// group id, all called by one task that a trigger posts under the sign group id.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "goutils/utils/multi_group_task.h"
#include "ostrel/clock.h"
#include "ostrel/concurrent_map.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace goutils::utils {

// One registration.
struct MultiGroupTaskSignRec {
  ostrel::Value id;
  ostrel::Value groupid;
  SignCallBack cb;
};

class MultiGroupTaskSignGroup {
 public:
  MultiGroupTaskSignGroup(ostrel::Value groupid, ostrel::Clock& clock)
      : groupid_(std::move(groupid)), clock_(clock) {}
  MultiGroupTaskSignGroup(const MultiGroupTaskSignGroup&) = delete;
  MultiGroupTaskSignGroup& operator=(const MultiGroupTaskSignGroup&) = delete;

  const ostrel::Value& GroupID() const { return groupid_; }
  // True when the sign id was not a member yet.
  bool Add(std::shared_ptr<MultiGroupTaskSignRec> rec);
  void Remove(const ostrel::Value& sign_id) { list_.Remove(sign_id); }
  int Count() const { return list_.Count(); }
  // Calls every member with the record's values and returns how many were called; −1 when
  // another run of the group is under way (after 10 s of it, with a warning on standard
  // error naming what that run is calling).
  int Execute(const MultiGroupTaskRec& rec);

 private:
  const ostrel::Value groupid_;
  ostrel::Clock& clock_;
  ostrel::ConcurrentMap<ostrel::Value, std::shared_ptr<MultiGroupTaskSignRec>> list_;
  std::atomic<std::int32_t> dispflag_{0};
  ostrel::Mutex mu_;
  ostrel::MonoTime lastdisp_t_ PEX_GUARDED_BY(mu_);
  std::string lastdispstr_ PEX_GUARDED_BY(mu_);
};

}  // namespace goutils::utils
