/*
 * Decides whether one sync item may be written locally at this moment. acquire_local_apply_slot
 * checks the account, waits for the apply lock, looks at the held conversations and then asks the
 * activity registry; the guard it returns carries the lock to the caller. local_apply_allowed asks
 * just the account and the registry, so its answer holds only for the moment it was given. A
 * refusal is a normal value (an empty slot or false), while an account change is an error.
 */
#include "server/cloud_sync/apply_gate.h"

#include "common/async/task.h"
#include "server/cloud_sync/cloud_sync_activity.h"
#include "server/cloud_sync/sync_item_kind.h"

namespace tarvo::server::cloud_sync {

namespace {

CloudSyncActivityRegistry& registry_or_global(CloudSyncActivityRegistry* registry) {
  return registry != nullptr ? *registry : cloud_sync_activity_registry();
}

// Splits at the first line feed, so "conversation\nc1" looks up "c1". A key without a line feed,
// or of a kind that is_held_by_runs rejects, never counts as held.
bool held_conversation_key(const std::set<std::string>& held_ids, std::string_view key) {
  const auto lf = key.find('\n');
  if (lf == std::string_view::npos || !is_held_by_runs(key.substr(0, lf))) return false;
  return held_ids.contains(std::string(key.substr(lf + 1)));
}

}  // namespace

bool names_held_conversation(const std::set<std::string>& held_ids, std::string_view key,
                             const std::vector<std::string>& related_keys) {
  if (held_conversation_key(held_ids, key)) return true;
  for (const auto& related : related_keys)
    if (held_conversation_key(held_ids, related)) return true;
  return false;
}

async::Task<Result<std::optional<async::AsyncMutex::Guard>>> acquire_local_apply_slot(
    AccountGuard guard, std::string key, std::vector<std::string> related_keys,
    CloudSyncActivityRegistry* registry) {
  using Slot = std::optional<async::AsyncMutex::Guard>;
  if (auto current = ensure_account_current(guard); !current) co_return fail(current.error());
  auto held = co_await guard.apply_lock->mutex.lock();
  // Read only after the lock is taken, because the set changes under that lock. An empty slot
  // leaves `held` behind in this coroutine, so a refused item does not keep the lock.
  if (names_held_conversation(guard.apply_lock->held_conversation_ids, key, related_keys)) co_return Slot();
  // The registry purges expired reports, then refuses for running executions, a poisoned table or a
  // client that works on the item.
  if (!registry_or_global(registry).key_idle(key, related_keys)) co_return Slot();
  co_return Slot(std::move(held));
}

Result<bool> local_apply_allowed(const AccountGuard& guard, std::string_view key,
                                 const std::vector<std::string>& related_keys,
                                 CloudSyncActivityRegistry* registry) {
  if (auto current = ensure_account_current(guard); !current) return fail(current.error());
  return registry_or_global(registry).key_idle(key, related_keys);
}

}  // namespace tarvo::server::cloud_sync
