// SafeLogger: the application logger. A logging call stamps and queues a record and returns;
// one drain thread hands each record to every writer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "goutils/utils/logger.h"
#include "ostrel/clock.h"
#include "ostrel/mutex.h"

namespace goutils::utils {

class SafeLogger final : public ILogger {
 public:
  // At most maxcachenum records wait (0 or less: no limit). The drain thread starts here.
  explicit SafeLogger(int maxcachenum, ostrel::Clock& clock = ostrel::SystemClock());
  SafeLogger(const SafeLogger&) = delete;
  SafeLogger& operator=(const SafeLogger&) = delete;
  ~SafeLogger() override;

  // A change reaches the records that the drain thread takes afterwards.
  void AddWriter(std::shared_ptr<ILogWriter> writer);
  bool RemoveWriter(const std::shared_ptr<ILogWriter>& writer);

  // "writer num:%d, cache:%d, push:%d, push fail:%d", and ", writer dropped:%d" once the
  // writers have lost records.
  std::string Status() const;

  // Refuses further records, writes those already queued, closes every writer in list
  // order and ends the drain thread. Later calls return at once. Records refused while the
  // logger was open are reported to the writers as "N records dropped", in the place of the
  // gap, before the next record that got in (or before the writers close).
  void Close() override;

  // False when no writer's filter takes the level; such calls cost a load or two.
  bool LevelEnabled(LogLevel level) const override;
  void Log(const LogCall& call) override;

  template <class... A>
  void Logf(LogLevel level, LogFormat format, const A&... args) {
    Call(LogCallKind::Format, level, {}, format, args...);
  }
  template <class... A>
  void LogTypef(std::string_view type, LogLevel level, LogFormat format, const A&... args) {
    Call(LogCallKind::Format, level, type, format, args...);
  }
  // Without a format the arguments are joined print-style; a format without arguments is
  // the message as it stands.
  template <class... A>
  void LogMsgf(std::string_view type, LogLevel level, LogFormat format, const A&... args) {
    Call(format.text.empty() ? LogCallKind::Print : LogCallKind::Format, level, type, format,
         args...);
  }
  // Level 4, no call site, the bytes kept in the record.
  template <class... A>
  void LogMsgRaw(std::string_view type, ostrel::Bytes buf, std::string_view format,
                 const A&... args) {
    if (!LevelEnabled(kLogInfo)) return;
    std::array<ostrel::FmtArg, sizeof...(A)> list{ostrel::FmtArg(args)...};
    PushRaw(type, std::move(buf), format, list);
  }

 private:
  using WriterList = std::vector<std::shared_ptr<ILogWriter>>;

  void PushRaw(std::string_view type, ostrel::Bytes buf, std::string_view format,
               std::span<const ostrel::FmtArg> args);
  void Push(LogRecordRef rec);
  void WarnOverload(std::size_t queued);
  void DrainLoop();
  void WriteBatch(std::span<const LogRecordRef> batch, std::shared_ptr<const WriterList>& writers,
                  std::uint64_t& version);
  std::shared_ptr<const WriterList> Writers() const;
  std::uint64_t RefreshLevelState() const;

  ostrel::Clock& clock_;
  const int maxcachenum_;

  std::atomic<std::int32_t> push_cnt_{0};
  std::atomic<std::int32_t> push_fail_cnt_{0};
  std::atomic<std::int32_t> check_flag_{0};
  std::atomic<std::int64_t> check_overload_output_ns_{0};  // monotonic; 0: never
  std::atomic<const ILogWriter*> cur_write_{nullptr};
  std::atomic<std::int64_t> cur_write_start_ns_{0};

  mutable ostrel::Mutex mu_;
  std::condition_variable cv_;
  std::vector<LogRecordRef> cachelist_ PEX_GUARDED_BY(mu_);
  bool drain_waiting_ PEX_GUARDED_BY(mu_) = false;
  bool closing_ PEX_GUARDED_BY(mu_) = false;
  // Records refused while open and not yet reported to the writers.
  std::int64_t unreported_drops_ PEX_GUARDED_BY(mu_) = 0;

  mutable ostrel::Mutex writers_mu_;
  std::shared_ptr<const WriterList> listener_ PEX_GUARDED_BY(writers_mu_);
  // Counts writer list changes, so the drain thread reloads the list only after one.
  std::atomic<std::uint64_t> writers_version_{0};

  // Which levels 0 to 7 some writer takes (low 8 bits), for the filter epoch above them.
  // The lock makes one thread at a time work the state out.
  mutable ostrel::Mutex level_mu_;
  mutable std::atomic<std::uint64_t> level_state_{0};

  std::once_flag close_once_;
  std::jthread drain_;
};

std::shared_ptr<SafeLogger> NewSafeLogger(int maxcachenum);

}  // namespace goutils::utils
