// The database package's start-up objects: a statement queue with its two monitors and a
// counter of five connection slots, kept for the process (no worker runs, none is installed).
#pragma once

#include <memory>

namespace goutils::utils {
class BlockCounter;
class MonitorSpeedNTimeRec;
class QueueTask;
}  // namespace goutils::utils

namespace myproj::prjdbutils {

struct DBQueueTask {
  std::shared_ptr<goutils::utils::QueueTask> db_exec_queue;
  std::shared_ptr<goutils::utils::MonitorSpeedNTimeRec> PopMonitor;
  std::shared_ptr<goutils::utils::MonitorSpeedNTimeRec> PushMonitor;
};

// Makes the package's objects once; later calls keep the first ones. Starts no thread.
void StartPackage();

// The objects StartPackage made, or null before it ran.
std::shared_ptr<DBQueueTask> PackageDBQueueTask();
std::shared_ptr<goutils::utils::BlockCounter> PackageBlockCounter();

}  // namespace myproj::prjdbutils
