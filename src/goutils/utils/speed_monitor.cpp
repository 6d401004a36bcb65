// Speeds are the growth of a counter since the last calculation divided by the seconds in
// between, truncated; the centre walks its registrations from a task on the time wheel.
#include "goutils/utils/speed_monitor.h"

#include <cmath>
#include <limits>

#include "goutils/utils/default_time_wheel.h"
#include "goutils/utils/files.h"
#include "goutils/utils/timefmt.h"
#include "ostrel/format.h"

namespace goutils::utils {
namespace {

std::int64_t MonitorPerSecond(std::int64_t growth, double seconds) {
  double v = std::trunc(static_cast<double>(growth) / seconds);
  if (!(v > -9.2e18)) return std::numeric_limits<std::int64_t>::min();
  if (!(v < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

std::string MonitorSizeText(std::int64_t n) {
  return HumanFilesizeU(static_cast<std::uint64_t>(n));
}

std::atomic<std::uint32_t> monitor_add_sn{0};

}  // namespace

std::shared_ptr<MonitorSpeedNTimeRec> NewMonitorSpeedNTimeRec() {
  return std::make_shared<MonitorSpeedNTimeRec>();
}

std::shared_ptr<MonitorSpeedSizeRec> NewMonitorSpeedSizeRec() {
  return std::make_shared<MonitorSpeedSizeRec>();
}

void MonitorSpeedNTimeRec::Calcu(double seconds) {
  const std::int64_t curr = CurrN.load();
  if (seconds != 0) {
    const std::int64_t last = LastN.load();
    LastSpeed.store(curr == last ? 0 : MonitorPerSecond(curr - last, seconds));
  }
  LastN.store(curr);
}

void MonitorSpeedNTimeRec::Reset() {
  CurrN.store(0);
  LastN.store(0);
  LastSpeed.store(0);
}

std::string MonitorSpeedNTimeRec::SpeedIO() const {
  return ostrel::Sprintf("%d(s) %d", LastSpeed.load(), CurrN.load());
}

void MonitorSpeedNTimeRec::GetInfo(const GetInfoCbFunc& cb) const {
  cb(*this, Id, "io", ostrel::Value(SpeedIO()));
}

void MonitorSpeedSizeRec::Calcu(double seconds) {
  const std::int64_t n = CurrN.load();
  const std::int64_t size = CurrSize.load();
  if (seconds != 0) {
    const std::int64_t dn = n - LastN.load();
    const std::int64_t dsize = size - LastSize.load();
    if (dn == 0) {
      LastSpeedN.store(0);
      LastSpeedSize.store(0);
    } else {
      {
        ostrel::MutexLock lock(info_mu_);
        last_speed_calcu_info_ = ostrel::Sprintf("n %d, size:%d sec: %.2f", dn, dsize, seconds);
      }
      LastSpeedN.store(MonitorPerSecond(dn, seconds));
      LastSpeedSize.store(MonitorPerSecond(dsize, seconds));
    }
  }
  LastSize.store(size);
  LastN.store(n);
}

void MonitorSpeedSizeRec::Reset() {
  CurrSize.store(0);
  LastSize.store(0);
  LastSpeedSize.store(0);
  CurrN.store(0);
  LastN.store(0);
  LastSpeedN.store(0);
}

std::string MonitorSpeedSizeRec::SpeedIO() const {
  return ostrel::Sprintf("%d(s) %d", LastSpeedN.load(), CurrN.load());
}

std::string MonitorSpeedSizeRec::SpeedSize() const {
  return ostrel::Sprintf("%s(s) %s", MonitorSizeText(LastSpeedSize.load()),
                         MonitorSizeText(CurrSize.load()));
}

std::string MonitorSpeedSizeRec::SizeInfo() const {
  return ostrel::Sprintf("%d(n) %s", CurrN.load(), MonitorSizeText(CurrSize.load()));
}

std::string MonitorSpeedSizeRec::Info() const {
  return ostrel::Sprintf("size: %s(s) %s, io:%d(s) %d", MonitorSizeText(LastSpeedSize.load()),
                         MonitorSizeText(CurrSize.load()), LastSpeedN.load(), CurrN.load());
}

std::string MonitorSpeedSizeRec::SpeedInfo() const {
  return ostrel::Sprintf("size: %s /s %s, io:%d(s) %d", MonitorSizeText(LastSpeedSize.load()),
                         MonitorSizeText(CurrSize.load()), LastSpeedN.load(), CurrN.load());
}

std::string MonitorSpeedSizeRec::LastSpeedCalcuInfo() const {
  ostrel::MutexLock lock(info_mu_);
  return last_speed_calcu_info_;
}

void MonitorSpeedSizeRec::GetInfo(const GetInfoCbFunc& cb) const {
  cb(*this, Id, "io", ostrel::Value(SpeedIO()));
  cb(*this, Id, "size", ostrel::Value(SpeedSize()));
}

TimeWheel& MonitorCenter::Wheel() const {
  return wheel_ != nullptr ? *wheel_ : DefaultTimeWheel();
}

ostrel::Error MonitorCenter::AddMonitor(const ostrel::Value& monitor) {
  std::shared_ptr<IMonitorRec> rec = monitor.As<IMonitorRec>();
  if (rec == nullptr) return ostrel::NewError("not suport IMonitorRec");
  AddMonitorRec(monitor, std::move(rec));
  return nullptr;
}

void MonitorCenter::AddMonitorRec(const ostrel::Value& key, std::shared_ptr<IMonitorRec> monitor) {
  rec_map_.Set(key, std::make_shared<StorageRec>(
                        StorageRec{monitor_add_sn.fetch_add(1) + 1, key, std::move(monitor)}));
}

void MonitorCenter::RemoveMonitorRec(const ostrel::Value& key) {
  rec_map_.Remove(key);
}

void MonitorCenter::CheckStartSpeedTaskEx(ostrel::Duration interval) {
  std::int64_t generation = 0;
  {
    ostrel::MutexLock lock(mu_);
    if (interval == calcu_interval_) return;
    generation = calc_task_dna_.fetch_add(1) + 1;
    calcu_interval_ = interval;
  }
  Wheel().AddTaskAfterInterval("monitor_calcu", ostrel::kSecond, interval,
                               [this, generation] { return CalcuRun(generation); });
}

bool MonitorCenter::CalcuRun(std::int64_t generation) {
  double seconds = 0;
  {
    ostrel::Time now = Wheel().GetClock().Now();
    ostrel::MutexLock lock(mu_);
    if (!TimeIsUnixZero(last_calcu_t_)) {
      ostrel::Duration d = now.Sub(last_calcu_t_);
      seconds = static_cast<double>(d / ostrel::kSecond) +
                static_cast<double>((d % ostrel::kSecond).count()) / 1e9;
    }
    last_calcu_t_ = now;
  }
  rec_map_.Range([seconds](const ostrel::Value&, const std::shared_ptr<StorageRec>& r) {
    if (r->rec) r->rec->Calcu(seconds);
    return true;
  });
  return generation == calc_task_dna_.load();
}

MonitorCenter& DefaultMonitorCenter() {
  static auto* center = new MonitorCenter();
  return *center;
}

}  // namespace goutils::utils
