#pragma once
// The process-wide wake-up of the periodic cloud sync: one stored permit, so notifications sent while the
// loop is busy make its next wait return at once, and several of them count as one. Activity reports, the
// ignored revision, preserved conflict copies and the lease code notify it; the periodic loop waits on it.
#include "common/async/notify.h"

namespace tarvo::server::cloud_sync {

async::Notify& cloud_sync_wakeup();

}  // namespace tarvo::server::cloud_sync
