#pragma once
// The process-wide lock of cloud synchronisation: the sync cycle, the storage operations that commit or
// delete remote items and the signed-in workspace binding hold it while they change what sync sees.
// Awaiting it has no time limit.
#include "common/async/async_mutex.h"

namespace tarvo::server::cloud_sync {

async::AsyncMutex& cloud_sync_lock();

}  // namespace tarvo::server::cloud_sync
