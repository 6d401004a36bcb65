// The base library's process-wide log dispatcher: a publish/subscribe channel for log
// records and a recycling pool of records. Nothing in the system publishes through it yet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/mutex.h"
#include "ostrel/subpub/subpub.h"
#include "ostrel/time.h"
#include "ostrel/value.h"

namespace ostrel::golog {

struct GoLogRecord {
  std::int8_t Level = 0;
  Time CreatedTime;
  std::string Source;
  std::string Typestr;
  Value Msg;
};

class GoLog {
 public:
  explicit GoLog(std::shared_ptr<subpub::ISubPub> disp) : disp_(std::move(disp)) {}
  GoLog(const GoLog&) = delete;
  GoLog& operator=(const GoLog&) = delete;

  subpub::ISubPub& Disp() { return *disp_; }
  // A cleared record from the pool, or a new one when the pool is empty.
  std::unique_ptr<GoLogRecord> NewRecord();
  void ReleaseRecord(std::unique_ptr<GoLogRecord> rec);

 private:
  std::shared_ptr<subpub::ISubPub> disp_;
  Mutex pool_mu_;
  std::vector<std::unique_ptr<GoLogRecord>> rec_pool_ PEX_GUARDED_BY(pool_mu_);
};

// The process's dispatcher, on a Subchannel of its own; never destroyed.
GoLog& DefaultGoLog();

}  // namespace ostrel::golog
