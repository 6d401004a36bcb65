// The linked list with its node pool and the synchronised queue, the same components as the
// base library's.
#pragma once

#include "ostrel/dlinklist.h"
#include "ostrel/sync_queue.h"

namespace goutils::utils {

using ostrel::DLinklist;
using ostrel::DLinklistT;
using ostrel::DLinkNode;
using ostrel::DLinkNodeRef;
using ostrel::DLinkNodeT;
using ostrel::NewDlinklist;
using ostrel::NewDlinknode;
using ostrel::NewDlinknodeFromPool;
using ostrel::NewDlinknodeFromPoolT;
using ostrel::NewSyncQueue;
using ostrel::SyncQueue;
using ostrel::SyncQueueT;

}  // namespace goutils::utils
