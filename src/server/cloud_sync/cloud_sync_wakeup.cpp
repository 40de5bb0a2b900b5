#include "server/cloud_sync/cloud_sync_wakeup.h"

namespace tarvo::server::cloud_sync {

async::Notify& cloud_sync_wakeup() {
  static async::Notify wakeup;
  return wakeup;
}

}  // namespace tarvo::server::cloud_sync
