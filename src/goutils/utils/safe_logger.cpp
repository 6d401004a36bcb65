// SafeLogger: queueing on the caller's thread, the overflow warning, and the drain thread
// that survives a failing writer.
#include "goutils/utils/safe_logger.h"

#include <algorithm>
#include <utility>

#include "goutils/utils/log_record_pool.h"
#include "goutils/utils/panic_handler.h"
#include "ostrel/print_stderr.h"
#include "ostrel/timeutil.h"

namespace goutils::utils {
namespace {

// The overflow warning is printed at most once in this time per logger.
constexpr ostrel::Duration kOverloadWarnInterval = std::chrono::seconds(120);
// How long the drain thread waits for more records after a batch before it sleeps until
// woken: the most a record waits under a steady stream.
constexpr auto kDrainLinger = std::chrono::milliseconds(1);

std::int64_t SafeLoggerMonoNs(ostrel::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Runs a writer's call; a panic is dumped and the drain goes on, unless panic recovery is
// off, when it ends the process as an uncaught panic does.
template <class F>
void GuardWriterCall(F&& fn) {
  try {
    fn();
  } catch (...) {
    if (!PanicRecoverEnabled.load()) throw;
    HandlePanic();
  }
}

}  // namespace

SafeLogger::SafeLogger(int maxcachenum, ostrel::Clock& clock)
    : clock_(clock), maxcachenum_(maxcachenum), listener_(std::make_shared<const WriterList>()) {
  {
    ostrel::MutexLock lock(mu_);
    cachelist_.reserve(maxcachenum > 0 ? static_cast<std::size_t>(maxcachenum) : 1024);
  }
  drain_ = std::jthread([this] { DrainLoop(); });
}

SafeLogger::~SafeLogger() {
  Close();
}

void SafeLogger::AddWriter(std::shared_ptr<ILogWriter> writer) {
  if (!writer) return;
  {
    ostrel::MutexLock lock(writers_mu_);
    auto list = std::make_shared<WriterList>(*listener_);
    list->push_back(std::move(writer));
    listener_ = std::move(list);
    writers_version_.fetch_add(1, std::memory_order_release);
  }
  NoteLogFilterChange();
}

bool SafeLogger::RemoveWriter(const std::shared_ptr<ILogWriter>& writer) {
  {
    ostrel::MutexLock lock(writers_mu_);
    auto it = std::find(listener_->begin(), listener_->end(), writer);
    if (it == listener_->end()) return false;
    auto list = std::make_shared<WriterList>(*listener_);
    list->erase(list->begin() + (it - listener_->begin()));
    listener_ = std::move(list);
    writers_version_.fetch_add(1, std::memory_order_release);
  }
  NoteLogFilterChange();
  return true;
}

std::shared_ptr<const SafeLogger::WriterList> SafeLogger::Writers() const {
  ostrel::MutexLock lock(writers_mu_);
  return listener_;
}

std::string SafeLogger::Status() const {
  std::size_t cached = 0;
  {
    ostrel::MutexLock lock(mu_);
    cached = cachelist_.size();
  }
  std::shared_ptr<const WriterList> writers = Writers();
  std::string status =
      ostrel::Sprintf("writer num:%d, cache:%d, push:%d, push fail:%d", writers->size(), cached,
                      push_cnt_.load(), push_fail_cnt_.load());
  std::int64_t dropped = 0;
  for (const auto& writer : *writers)
    dropped += writer->DroppedRecords();
  if (dropped > 0) status += ostrel::Sprintf(", writer dropped:%d", dropped);
  return status;
}

bool SafeLogger::LevelEnabled(LogLevel level) const {
  if (level < 0 || level > 7) return true;
  std::uint64_t state = level_state_.load(std::memory_order_acquire);
  if ((state >> 8) != LogFilterEpoch()) state = RefreshLevelState();
  return (state >> level) & 1;
}

std::uint64_t SafeLogger::RefreshLevelState() const {
  ostrel::MutexLock lock(level_mu_);
  // The epoch is read before the writers, so a change made meanwhile refreshes again.
  const std::uint64_t epoch = LogFilterEpoch();
  std::uint64_t mask = 0;
  const std::shared_ptr<const WriterList> writers = Writers();
  for (const auto& writer : *writers) {
    for (LogLevel level = 0; level < 8; level++) {
      if (writer->PassesLevel(level)) mask |= std::uint64_t{1} << level;
    }
  }
  const std::uint64_t state = (epoch << 8) | mask;
  level_state_.store(state, std::memory_order_release);
  return state;
}

void SafeLogger::Log(const LogCall& call) {
  std::shared_ptr<LogRecord> rec = NewPooledLogRecord();
  rec->Level = call.level;
  rec->Created = clock_.Now();
  rec->Where = call.where;
  rec->Typestr = call.type;
  if (call.kind == LogCallKind::Print) {
    rec->Msg = ostrel::SprintList(call.args);
  } else if (call.args.empty()) {
    rec->Msg = call.format;
  } else {
    ostrel::AppendFormat(rec->Msg, call.format, call.args);
  }
  Push(std::move(rec));
}

void SafeLogger::PushRaw(std::string_view type, ostrel::Bytes buf, std::string_view format,
                         std::span<const ostrel::FmtArg> args) {
  std::shared_ptr<LogRecord> rec = NewPooledLogRecord();
  rec->Level = kLogInfo;
  rec->Created = clock_.Now();
  rec->Typestr = type;
  if (args.empty()) {
    rec->Msg = format;
  } else {
    ostrel::AppendFormat(rec->Msg, format, args);
  }
  rec->Buf = std::move(buf);
  Push(std::move(rec));
}

void SafeLogger::Push(LogRecordRef rec) {
  bool accepted = false;
  bool wake = false;
  std::size_t queued = 0;
  bool closing = false;
  {
    ostrel::MutexLock lock(mu_);
    queued = cachelist_.size();
    closing = closing_;
    if (!closing && (maxcachenum_ <= 0 || queued < static_cast<std::size_t>(maxcachenum_))) {
      // The first record in after a gap brings the report of the gap with it.
      if (unreported_drops_ > 0) {
        cachelist_.push_back(
            DroppedRecordsNotice(std::exchange(unreported_drops_, 0), "", clock_.Now()));
      }
      cachelist_.push_back(std::move(rec));
      push_cnt_.fetch_add(1, std::memory_order_relaxed);
      accepted = true;
      wake = std::exchange(drain_waiting_, false);
    } else if (!closing) {
      unreported_drops_++;
    }
  }
  if (accepted) {
    if (wake) cv_.notify_one();
    return;
  }
  push_fail_cnt_.fetch_add(1, std::memory_order_relaxed);
  if (!closing) WarnOverload(queued);
}

void SafeLogger::WarnOverload(std::size_t queued) {
  std::int32_t free_flag = 0;
  if (!check_flag_.compare_exchange_strong(free_flag, 1)) return;
  const std::int64_t now = SafeLoggerMonoNs(clock_.Mono());
  const std::int64_t last = check_overload_output_ns_.load();
  if (last == 0 || now - last > kOverloadWarnInterval.count()) {
    const std::int64_t since = cur_write_start_ns_.load();
    const std::int64_t busy_ms = since == 0 ? 0 : (now - since) / 1000000;
    std::string text = ostrel::Sprintf(
        "[%s]日志堆积[%d]已经满了, 最大缓存数量[%d], 压入日志将被忽略, 当前日志执行:%v, "
        "耗时:%d ms\n",
        ostrel::NowString(), queued, maxcachenum_, cur_write_.load(), busy_ms);
    ostrel::PrintStderr(text);
    check_overload_output_ns_.store(now);
  }
  check_flag_.store(0);
}

void SafeLogger::DrainLoop() {
  std::vector<LogRecordRef> batch;
  std::shared_ptr<const WriterList> writers;
  std::uint64_t version = ~std::uint64_t{0};
  for (;;) {
    {
      ostrel::MutexLock lock(mu_);
      auto ready = [this] {
        mu_.AssertHeld();
        return !cachelist_.empty() || closing_;
      };
      if (!ready()) {
        // Records that come in while the thread lingers are taken without waking it, so a
        // steady stream costs the callers no wake-up each.
        cv_.wait_for(lock.Native(), kDrainLinger, ready);
        if (!ready()) {
          drain_waiting_ = true;
          cv_.wait(lock.Native(), ready);
          drain_waiting_ = false;
        }
      }
      // Closing still writes what was queued before, and reports a gap at its end.
      if (cachelist_.empty()) {
        if (unreported_drops_ > 0) {
          batch.push_back(
              DroppedRecordsNotice(std::exchange(unreported_drops_, 0), "", clock_.Now()));
        }
        break;
      }
      batch.swap(cachelist_);
    }
    WriteBatch(batch, writers, version);
    batch.clear();
  }
  if (!batch.empty()) WriteBatch(batch, writers, version);
  // The list held for the loop: a range over `*Writers()` drops the pointer before it runs.
  const std::shared_ptr<const WriterList> last = Writers();
  for (const auto& writer : *last)
    GuardWriterCall([&] { writer->Close(); });
}

void SafeLogger::WriteBatch(std::span<const LogRecordRef> batch,
                            std::shared_ptr<const WriterList>& writers, std::uint64_t& version) {
  // The list as it is now, so a change reaches the records taken after it.
  if (const std::uint64_t now = writers_version_.load(std::memory_order_acquire); now != version) {
    writers = Writers();
    version = now;
  }
  for (const auto& writer : *writers) {
    cur_write_.store(writer.get(), std::memory_order_relaxed);
    cur_write_start_ns_.store(SafeLoggerMonoNs(clock_.Mono()), std::memory_order_relaxed);
    // A panic inside a batch loses the rest of it for that writer only.
    bool taken = true;
    GuardWriterCall([&] { taken = writer->LogWriteBatch(batch); });
    if (taken) continue;
    for (const LogRecordRef& rec : batch) {
      cur_write_start_ns_.store(SafeLoggerMonoNs(clock_.Mono()), std::memory_order_relaxed);
      GuardWriterCall([&] { writer->LogWrite(rec); });
    }
  }
}

void SafeLogger::Close() {
  std::call_once(close_once_, [this] {
    {
      ostrel::MutexLock lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    // A writer that closes its own logger leaves the thread to end by itself.
    if (drain_.get_id() == std::this_thread::get_id()) {
      drain_.detach();
    } else if (drain_.joinable()) {
      drain_.join();
    }
  });
}

std::shared_ptr<SafeLogger> NewSafeLogger(int maxcachenum) {
  return std::make_shared<SafeLogger>(maxcachenum);
}

}  // namespace goutils::utils
