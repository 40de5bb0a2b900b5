#include "server/cloud_sync/cloud_sync_lock.h"

namespace tarvo::server::cloud_sync {

async::AsyncMutex& cloud_sync_lock() {
  static async::AsyncMutex lock;
  return lock;
}

}  // namespace tarvo::server::cloud_sync
