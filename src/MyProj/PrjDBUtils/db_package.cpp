// Start-up of the database package: the statement queue (1024 waiting items, no worker) and
// the five-slot counter, made once and never destroyed.
#include "MyProj/PrjDBUtils/db_package.h"

#include "goutils/utils/block_counter.h"
#include "goutils/utils/queue_task.h"
#include "goutils/utils/speed_monitor.h"
#include "ostrel/mutex.h"

namespace myproj::prjdbutils {
namespace {

constexpr int kPackageBlockSlots = 5;

struct PackageObjects {
  ostrel::Mutex mu;
  std::shared_ptr<DBQueueTask> queue PEX_GUARDED_BY(mu);
  std::shared_ptr<goutils::utils::BlockCounter> counter PEX_GUARDED_BY(mu);
};

PackageObjects& Objects() {
  static auto* objects = new PackageObjects;  // lives for the whole process
  return *objects;
}

}  // namespace

void StartPackage() {
  PackageObjects& o = Objects();
  ostrel::MutexLock lock(o.mu);
  if (o.queue) return;
  auto task = std::make_shared<DBQueueTask>();
  task->db_exec_queue = goutils::utils::NewQueueTaskFunc();
  task->PopMonitor = goutils::utils::NewMonitorSpeedNTimeRec();
  task->PushMonitor = goutils::utils::NewMonitorSpeedNTimeRec();
  task->db_exec_queue->ConfigMonitor(task->PopMonitor, task->PushMonitor);
  o.queue = std::move(task);
  o.counter = goutils::utils::NewBlockCounter(kPackageBlockSlots);
}

std::shared_ptr<DBQueueTask> PackageDBQueueTask() {
  PackageObjects& o = Objects();
  ostrel::MutexLock lock(o.mu);
  return o.queue;
}

std::shared_ptr<goutils::utils::BlockCounter> PackageBlockCounter() {
  PackageObjects& o = Objects();
  ostrel::MutexLock lock(o.mu);
  return o.counter;
}

}  // namespace myproj::prjdbutils
