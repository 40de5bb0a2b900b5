/*
 * Binds a sync cycle's local writes to the account it began with. The guard is captured once,
 * checked between stages, and handed to commits that check it again under the storage's read lock,
 * because a switch can come right after an unlocked check.
 */
#include "server/cloud_sync/account_guard.h"
#include "common/not_signed_in.h"

#include "server/cloud_sync/sync_preferences.h"
#include "server/cloud_sync/sync_state.h"
#include "server/cloud_sync/sync_state_file.h"

namespace tarvo::server::cloud_sync {

Error staged_error(std::string_view stage, const Error& cause) { return Error(std::string(stage), cause); }

Result<storage::UserKey> require_signed_in_user(std::optional<storage::UserKey> active) {
  if (!active) return fail(staged_error(kStageAccountScope, Error(kNotSignedInText)));
  return *active;
}

Result<AccountGuard> capture_account_guard(std::shared_ptr<storage::CurrentUserStorage> storage) {
  auto key = require_signed_in_user(storage->current_user_key());
  if (!key) return fail(key.error());
  AccountGuard guard{storage, key->tenant_id, key->user_id, storage->scope_generation()};
  // Key and generation come from two separate reads, so a switch between them could pair user 7
  // with the generation of user 8; checking both together refuses that mix.
  if (auto current = ensure_account_current(guard); !current) return fail(current.error());
  return guard;
}

Status ensure_account_current(const AccountGuard& guard) {
  if (guard.storage->is_current(guard.key(), guard.generation)) return {};
  return fail(staged_error(kStageAccountGeneration, Error(std::string(kSyncTaskAccountText))));
}

Result<storage::UserPaths> commit_sync_preferences_if_account_current(const AccountGuard& guard,
                                                                      const nlohmann::json& preferences) {
  return guarded_sync_commit(
      guard, [&preferences](const storage::UserScope& scope) -> Result<storage::UserPaths> {
        if (auto saved = save_cloud_sync_preferences(scope.user_root, preferences); !saved)
          return fail(saved.error());
        // The paths are copied out while the lock is still held, because the scope is reached
        // through the read guard.
        return storage::UserPaths{scope.home_root, scope.user_root};
      });
}

Status commit_sync_state_and_base_if_account_current(const AccountGuard& guard,
                                                     const std::vector<std::string>& dropped_base_keys,
                                                     const std::filesystem::path& state_path,
                                                     const SyncState& state) {
  return guarded_sync_commit(guard, [&](const storage::UserScope& scope) -> Status {
    // Both steps run under one guard, so the account check covers them together. Base copies
    // already removed are not restored here if the state write then fails.
    for (const auto& key : dropped_base_keys) remove_cloud_base_snapshot(scope.user_root, key);
    return write_sync_state(state_path, state);
  });
}

Status commit_sync_state_if_account_current(const AccountGuard& guard,
                                            const std::filesystem::path& state_path, const SyncState& state) {
  // The scope goes unused, so state_path must already belong to the guard's account; the check
  // proves only which account is active.
  return guarded_sync_commit(
      guard, [&](const storage::UserScope&) -> Status { return write_sync_state(state_path, state); });
}

}  // namespace tarvo::server::cloud_sync
