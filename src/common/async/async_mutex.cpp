/*
 * Locking takes the semaphore's single permit, and the Guard is that permit.
 */
#include "common/async/async_mutex.h"

#include "common/async/task.h"

namespace tarvo::async {

Task<AsyncMutex::Guard> AsyncMutex::lock() { return sem_.acquire(1); }

}  // namespace tarvo::async
