// The process-wide log dispatcher and its record pool.
#include "ostrel/golog/golog.h"

#include "ostrel/subpub/subchannel.h"

namespace ostrel::golog {
namespace {

// Records kept for reuse; more are freed.
constexpr std::size_t kGoLogPoolMax = 1024;

}  // namespace

std::unique_ptr<GoLogRecord> GoLog::NewRecord() {
  MutexLock lock(pool_mu_);
  if (rec_pool_.empty()) return std::make_unique<GoLogRecord>();
  std::unique_ptr<GoLogRecord> rec = std::move(rec_pool_.back());
  rec_pool_.pop_back();
  return rec;
}

void GoLog::ReleaseRecord(std::unique_ptr<GoLogRecord> rec) {
  if (!rec) return;
  *rec = GoLogRecord{};
  MutexLock lock(pool_mu_);
  if (rec_pool_.size() < kGoLogPoolMax) rec_pool_.push_back(std::move(rec));
}

GoLog& DefaultGoLog() {
  static auto* log = new GoLog(std::make_shared<subpub::Subchannel>());
  return *log;
}

}  // namespace ostrel::golog
