// Throughput monitors: counters bumped without a lock from any thread, and the monitor
// centre that recomputes their per-second speeds at a fixed interval on the time wheel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "goutils/utils/time_wheel.h"
#include "ostrel/byte_view.h"
#include "ostrel/concurrent_map.h"
#include "ostrel/error.h"
#include "ostrel/mutex.h"
#include "ostrel/value.h"

namespace goutils::utils {

class IMonitorRec;
// Called by GetInfo with the monitor, its id, the value's name and the value.
using GetInfoCbFunc = std::function<void(const IMonitorRec& monitor, std::string_view id,
                                         std::string_view name, const ostrel::Value& value)>;

// A monitor the centre can drive.
class IMonitorRec {
 public:
  virtual ~IMonitorRec() = default;
  // Recomputes the speeds for the seconds since the last calculation (0: only takes the base).
  virtual void Calcu(double seconds) = 0;
  virtual void GetInfo(const GetInfoCbFunc& cb) const = 0;
  virtual void Reset() = 0;
};

// Counts events: speed per second and total, "%d(s) %d".
class MonitorSpeedNTimeRec : public ostrel::Object, public IMonitorRec {
 public:
  void Delta(std::int64_t n) { CurrN.fetch_add(n, std::memory_order_relaxed); }
  void Calcu(double seconds) override;
  void Reset() override;
  void GetInfo(const GetInfoCbFunc& cb) const override;
  std::string SpeedIO() const;
  std::string Info() const { return SpeedIO(); }

  std::atomic<std::int64_t> CurrN{0};
  std::atomic<std::int64_t> LastN{0};
  std::atomic<std::int64_t> LastSpeed{0};
  std::string Id;  // set by the owner before sharing
};

// Counts operations and their bytes.
class MonitorSpeedSizeRec : public ostrel::Object, public IMonitorRec {
 public:
  void Delta(std::int64_t size) {
    CurrSize.fetch_add(size, std::memory_order_relaxed);
    CurrN.fetch_add(1, std::memory_order_relaxed);
  }
  void DeltaBuf(ostrel::ByteView bytes) { Delta(static_cast<std::int64_t>(bytes.size())); }
  void Calcu(double seconds) override;
  void Reset() override;
  void GetInfo(const GetInfoCbFunc& cb) const override;
  // "%d(s) %d": operations per second and in all.
  std::string SpeedIO() const;
  // "%s(s) %s": bytes per second and in all, as size texts.
  std::string SpeedSize() const;
  // "%d(n) %s": operations and bytes in all.
  std::string SizeInfo() const;
  std::string Info() const;
  std::string SpeedInfo() const;
  std::string LastSpeedCalcuInfo() const;

  std::atomic<std::int64_t> CurrSize{0};
  std::atomic<std::int64_t> LastSize{0};
  std::atomic<std::int64_t> LastSpeedSize{0};
  std::atomic<std::int64_t> CurrN{0};
  std::atomic<std::int64_t> LastN{0};
  std::atomic<std::int64_t> LastSpeedN{0};
  std::string Id;

 private:
  mutable ostrel::Mutex info_mu_;
  std::string last_speed_calcu_info_ PEX_GUARDED_BY(info_mu_);
};

std::shared_ptr<MonitorSpeedNTimeRec> NewMonitorSpeedNTimeRec();
std::shared_ptr<MonitorSpeedSizeRec> NewMonitorSpeedSizeRec();

class MonitorCenter {
 public:
  // One registration.
  struct StorageRec {
    std::uint32_t addsn;
    ostrel::Value id;
    std::shared_ptr<IMonitorRec> rec;
  };

  // Calculates on `wheel`, the default time wheel when null.
  explicit MonitorCenter(TimeWheel* wheel = nullptr) : wheel_(wheel) {}
  MonitorCenter(const MonitorCenter&) = delete;
  MonitorCenter& operator=(const MonitorCenter&) = delete;

  // Registers a monitor object under itself; "not suport IMonitorRec" for anything else.
  ostrel::Error AddMonitor(const ostrel::Value& monitor);
  // Registers under the key, replacing an earlier registration of it.
  void AddMonitorRec(const ostrel::Value& key, std::shared_ptr<IMonitorRec> monitor);
  void RemoveMonitorRec(const ostrel::Value& key);
  std::int64_t Count() const { return rec_map_.Count(); }
  // Starts the periodic calculation "monitor_calcu", or re-times it: the task of the old
  // interval calculates once more and ends. The first run comes one second plus one tick
  // after the call and only takes the base counts.
  void CheckStartSpeedTaskEx(ostrel::Duration interval);

 private:
  TimeWheel& Wheel() const;
  bool CalcuRun(std::int64_t generation);

  TimeWheel* wheel_;
  ostrel::Mutex mu_;
  ostrel::Time last_calcu_t_ PEX_GUARDED_BY(mu_);
  std::atomic<std::int64_t> calc_task_dna_{0};
  ostrel::Duration calcu_interval_ PEX_GUARDED_BY(mu_) = ostrel::Duration{0};
  ostrel::ConcurrentMap<ostrel::Value, std::shared_ptr<StorageRec>> rec_map_;
};

// The process's monitor centre; every registration goes to it.
MonitorCenter& DefaultMonitorCenter();

}  // namespace goutils::utils
