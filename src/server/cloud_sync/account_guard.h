#pragma once
// A sync cycle's tie to the account it started for: the account resolved at the start, the check between
// stages, and the guarded commit under which every local write of the cycle runs (the user storage's read
// lock held, the captured tenant, user and generation compared first), so nothing of one account lands in
// another's folder. Failures carry their stage label outermost ("cloud_sync_stage=...").
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"
#include "server/cloud_sync/apply_lock.h"
#include "storage/current_user_storage.h"

namespace tarvo::server::cloud_sync {

struct SyncState;

inline constexpr std::string_view kStageAccountScope = "cloud_sync_stage=account_scope";
inline constexpr std::string_view kStageAccountGeneration = "cloud_sync_stage=account_generation";
inline constexpr std::string_view kStageLocalCommit = "cloud_sync_stage=local_commit";
inline constexpr std::string_view kStageLocalStorage = "cloud_sync_stage=local_storage";
inline constexpr std::string_view kSyncTaskAccountText = "账号已切换，已取消旧账号的云同步任务";
inline constexpr std::string_view kSyncCommitAccountText = "账号已切换，已取消旧账号的云同步本地提交";

// An error whose outermost text is the stage label over the cause.
Error staged_error(std::string_view stage, const Error& cause);

struct AccountGuard {
  std::shared_ptr<storage::CurrentUserStorage> storage;
  std::int64_t tenant_id = 0;
  std::int64_t user_id = 0;
  std::uint64_t generation = 0;
  // The second shared handle: the apply lock local writes of the cycle are admitted under.
  std::shared_ptr<SyncApplyLock> apply_lock = sync_apply_lock();

  storage::UserKey key() const { return storage::UserKey{tenant_id, user_id}; }
};

// The active scope's account, or "未登录" under "cloud_sync_stage=account_scope".
Result<storage::UserKey> require_signed_in_user(std::optional<storage::UserKey> active);
// The guard of the account active now: key and the generation read right after it.
Result<AccountGuard> capture_account_guard(std::shared_ptr<storage::CurrentUserStorage> storage);
// Between stages: "账号已切换，已取消旧账号的云同步任务" under "cloud_sync_stage=account_generation".
Status ensure_account_current(const AccountGuard& guard);

// Runs the action with the active scope while the read lock proves the guard's account; otherwise the
// action does not run ("...云同步本地提交" under account_generation). An action failure comes back under
// "cloud_sync_stage=local_commit". Blocking.
template <class Action>
auto guarded_sync_commit(const AccountGuard& guard, Action&& action)
    -> decltype(action(std::declval<const storage::UserScope&>())) {
  using Out = decltype(action(std::declval<const storage::UserScope&>()));
  std::optional<Out> done;
  {
    auto lock = guard.storage->read_guard();
    const storage::UserScope* scope = lock.scope();
    if (scope != nullptr && lock.is_current(guard.key(), guard.generation)) done.emplace(action(*scope));
  }
  if (!done) return fail(staged_error(kStageAccountGeneration, Error(std::string(kSyncCommitAccountText))));
  if (!*done) return fail(staged_error(kStageLocalCommit, done->error()));
  return std::move(*done);
}

// Stores the cloud's preferences value for the account; the account's paths on success.
Result<storage::UserPaths> commit_sync_preferences_if_account_current(const AccountGuard& guard,
                                                                      const nlohmann::json& preferences);
// Drops the base copies of the keys, in order, then writes the state.
Status commit_sync_state_and_base_if_account_current(const AccountGuard& guard,
                                                     const std::vector<std::string>& dropped_base_keys,
                                                     const std::filesystem::path& state_path,
                                                     const SyncState& state);
Status commit_sync_state_if_account_current(const AccountGuard& guard,
                                            const std::filesystem::path& state_path, const SyncState& state);

}  // namespace tarvo::server::cloud_sync
