#pragma once
// The sync's apply lock: a cycle holds it from the moment the apply gate admits an item until the item's
// local commit is done. What it guards is the set of conversations that must not be replaced now; whoever
// keeps a conversation from the sync adds its id under the lock and removes it the same way.
#include <memory>
#include <set>
#include <string>

#include "common/async/async_mutex.h"
#include "common/async/task_fwd.h"

namespace tarvo::server::cloud_sync {

struct SyncApplyLock {
  async::AsyncMutex mutex;
  std::set<std::string> held_conversation_ids;  // read and changed only with `mutex` held
};

// The process-wide lock every account guard shares.
std::shared_ptr<SyncApplyLock> sync_apply_lock();

// Keeps the conversation from being replaced by the sync until `release_conversation_for_sync`.
async::Task<void> hold_conversation_from_sync(std::shared_ptr<SyncApplyLock> lock,
                                              std::string conversation_id);
async::Task<void> release_conversation_for_sync(std::shared_ptr<SyncApplyLock> lock,
                                                std::string conversation_id);

}  // namespace tarvo::server::cloud_sync
