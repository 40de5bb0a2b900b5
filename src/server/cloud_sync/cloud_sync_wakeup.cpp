#include "server/cloud_sync/cloud_sync_wakeup.h"

namespace tarvo::server {

async::Notify& cloud_sync_wakeup() {
  static async::Notify wakeup;
  return wakeup;
}

}  // namespace tarvo::server
