/*
 * Hands out one shared lock object and edits its set of held conversations. Each edit first waits
 * for the mutex, so it cannot land in the middle of an item that is being applied.
 */
#include "server/cloud_sync/apply_lock.h"

#include "common/async/task.h"

namespace tarvo::server::cloud_sync {

std::shared_ptr<SyncApplyLock> sync_apply_lock() {
  static const auto lock = std::make_shared<SyncApplyLock>();
  return lock;
}

async::Task<void> hold_conversation_from_sync(std::shared_ptr<SyncApplyLock> lock,
                                              std::string conversation_id) {
  auto held = co_await lock->mutex.lock();
  lock->held_conversation_ids.insert(std::move(conversation_id));
}

async::Task<void> release_conversation_for_sync(std::shared_ptr<SyncApplyLock> lock,
                                                std::string conversation_id) {
  auto held = co_await lock->mutex.lock();
  // The ids form a set, not a count: one release ends any number of holds on the same id, and
  // releasing an unknown id changes nothing.
  lock->held_conversation_ids.erase(conversation_id);
}

}  // namespace tarvo::server::cloud_sync
