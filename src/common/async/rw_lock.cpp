/*
 * A reader takes one permit and a writer all kMaxReaders, shutting out everyone else.
 */
#include "common/async/rw_lock.h"

#include "common/async/task.h"

namespace tarvo::async {

Task<RwLock::ReadGuard> RwLock::read() { return sem_.acquire(1); }
Task<RwLock::WriteGuard> RwLock::write() { return sem_.acquire(kMaxReaders); }

}  // namespace tarvo::async
