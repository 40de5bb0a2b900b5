#pragma once
// The gate every local write of a cycle passes: the account still the cycle's, the apply lock taken, none
// of the item's conversations held from the sync, no execution running here or under a lease, and no
// front-end client working on the item. An admitted item keeps the lock until its commit is done.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/async/async_mutex.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "server/cloud_sync/account_guard.h"

namespace tarvo::server {
namespace cloud_sync { class CloudSyncActivityRegistry; }
}

namespace tarvo::server::cloud_sync {

// The key or one of the related keys is "conversation\n<id>" with the id in the set.
bool names_held_conversation(const std::set<std::string>& held_ids, std::string_view key,
                             const std::vector<std::string>& related_keys);

// The held apply lock on admission; none when refused; the account-switch error when the account changed.
// `registry` defaults to the process-wide one.
async::Task<Result<std::optional<async::AsyncMutex::Guard>>> acquire_local_apply_slot(
    AccountGuard guard, std::string key, std::vector<std::string> related_keys,
    CloudSyncActivityRegistry* registry = nullptr);

// The same checks without the apply lock and its conversation set: allowed (true) or refused (false).
Result<bool> local_apply_allowed(const AccountGuard& guard, std::string_view key,
                                 const std::vector<std::string>& related_keys,
                                 CloudSyncActivityRegistry* registry = nullptr);

}  // namespace tarvo::server::cloud_sync
