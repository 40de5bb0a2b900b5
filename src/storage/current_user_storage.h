#pragma once
// Which account's folder is active: the active user scope behind a read-write lock, and a generation
// that moves on every activation and deactivation, so work begun for one account can check before it
// commits that the account is still the active one.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.h"
#include "common/result.h"
#include "storage/store_clock.h"

namespace tarvo::storage {

namespace file_store {
class FileStore;
}

struct UserKey {
  std::int64_t tenant_id = 0;
  std::int64_t user_id = 0;
  bool operator==(const UserKey&) const = default;
};

// "t_" + tenant + "__u_" + user, negatives with their "-".
std::string user_folder_name(UserKey key);
std::filesystem::path user_root_dir(const std::filesystem::path& data_home, UserKey key);
std::filesystem::path user_conversations_dir(const std::filesystem::path& data_home, UserKey key);
std::filesystem::path user_schedules_dir(const std::filesystem::path& data_home, UserKey key);
std::filesystem::path user_skills_dir(const std::filesystem::path& data_home, UserKey key);
std::filesystem::path user_agents_dir(const std::filesystem::path& data_home, UserKey key);
std::filesystem::path user_subagent_transcripts_dir(const std::filesystem::path& data_home, UserKey key);
std::filesystem::path user_api_data_dir(const std::filesystem::path& data_home, UserKey key);
std::filesystem::path user_screenshots_dir(const std::filesystem::path& data_home, UserKey key);
std::filesystem::path user_site_profiles_dir(const std::filesystem::path& data_home, UserKey key);
std::filesystem::path user_logs_dir(const std::filesystem::path& data_home, UserKey key);
// global/state.json of the data home.
std::filesystem::path global_state_path(const std::filesystem::path& data_home);

// The folders every user root holds, in creation order.
const std::vector<std::filesystem::path>& user_root_layout();

struct UserScope {
  std::filesystem::path home_root;
  std::filesystem::path user_root;
  std::shared_ptr<file_store::FileStore> file_store;
  std::int64_t tenant_id = 0;
  std::int64_t user_id = 0;
};

struct UserPaths {
  std::filesystem::path home_root;
  std::filesystem::path user_root;
};

class AccountHandle;

// How an account's leaving reaches the work begun for it: the flag is set under the scope's write lock, so
// no handle reads its account as still there once the next scope is in; the signal is cancelled right
// after, outside the lock, so what it wakes may read the scope.
struct AccountLeaving {
  std::atomic<bool> left{false};
  CancelToken signal;
};

// The account's folders as other subsystems are handed them.
class UserPathsProvider {
 public:
  virtual ~UserPathsProvider() = default;
  virtual std::optional<UserPaths> paths() const = 0;
  // The same pair, or "未登录" when no scope is active.
  virtual Result<UserPaths> require_paths() const = 0;
  // The account active now as work begun for it holds it to its end, or none when nobody is signed in.
  // A provider that knows no accounts hands out its folders under a handle that never ends.
  virtual std::shared_ptr<const AccountHandle> account_handle() const;
};

// What work begun for an account (a schedule's firing, an employee's run, an upload) takes once as it
// begins and uses to its end: the account's key, folders, store and log tag as they were then. It never
// asks again who is signed in; it asks only whether its own account has left (a sign-out, another
// sign-in, an expiry), and then stops and writes nothing anywhere else. Its folders stay its account's
// after that, so the work can still record in its own account's history why it stopped. The leaving is
// also a signal: `leaving()` is cancelled the moment the account leaves, so work under way can stop then
// (`on_cancel`, or `async::cancelled`) rather than find out at its next step.
class AccountHandle final : public UserPathsProvider {
 public:
  // `leaving`: none for a handle that never ends.
  AccountHandle(UserKey key, UserPaths paths, std::shared_ptr<file_store::FileStore> store,
                std::shared_ptr<const AccountLeaving> leaving);

  UserKey key() const { return key_; }
  const std::filesystem::path& user_root() const { return paths_.user_root; }
  const std::shared_ptr<file_store::FileStore>& file_store() const { return store_; }
  // The folder name, which is also the tag its log lines carry.
  const std::string& owner() const { return owner_; }
  // Whether the account has left since the handle was taken.
  bool left() const { return leaving_ && leaving_->left.load(); }
  // Cancelled once the account leaves (never, for a handle that never ends).
  CancelToken leaving() const { return leaving_ ? leaving_->signal : CancelToken(); }

  std::optional<UserPaths> paths() const override { return paths_; }
  Result<UserPaths> require_paths() const override { return paths_; }
  std::shared_ptr<const AccountHandle> account_handle() const override;

 private:
  UserKey key_;
  UserPaths paths_;
  std::shared_ptr<file_store::FileStore> store_;
  std::string owner_;
  std::shared_ptr<const AccountLeaving> leaving_;
};

struct KeyAndGeneration {
  UserKey key;
  std::uint64_t generation = 0;
};

class CurrentUserStorage : public UserPathsProvider {
 public:
  // The stores it opens stamp their records from `clock`, which must outlive them.
  explicit CurrentUserStorage(std::shared_ptr<const std::filesystem::path> data_home,
                              async::Clock& clock = async::system_clock());
  explicit CurrentUserStorage(std::filesystem::path data_home, async::Clock& clock = async::system_clock())
      : CurrentUserStorage(std::make_shared<const std::filesystem::path>(std::move(data_home)), clock) {}

  // Creates the account's folders and opens its store, then swaps the scope in and advances the
  // generation under the write lock. On failure nothing changes.
  Status activate(std::int64_t tenant_id, std::int64_t user_id);
  // Drops the scope and advances the generation (also without a scope).
  void deactivate();

  std::shared_ptr<file_store::FileStore> file_store() const;
  std::optional<UserPaths> paths() const override;
  Result<UserPaths> require_paths() const override;
  // The active account's handle, taken under the read lock; it is told when that account leaves.
  std::shared_ptr<const AccountHandle> account_handle() const override;
  std::optional<UserKey> current_user_key() const;
  std::uint64_t scope_generation() const { return generation_.load(); }
  // The key under the read lock, then the generation.
  std::optional<KeyAndGeneration> current_key_and_generation() const;
  bool is_current(UserKey key, std::uint64_t generation) const;

  // Holds the read lock for a short commit that must not see a switch; activate and deactivate wait.
  class ReadGuard {
   public:
    const UserScope* scope() const { return owner_->scope_ ? &*owner_->scope_ : nullptr; }
    bool is_current(UserKey key, std::uint64_t generation) const {
      return owner_->is_current_locked(key, generation);
    }

   private:
    friend class CurrentUserStorage;
    explicit ReadGuard(const CurrentUserStorage* owner) : owner_(owner), lock_(owner->mutex_) {}
    const CurrentUserStorage* owner_;
    std::shared_lock<std::shared_mutex> lock_;
  };
  ReadGuard read_guard() const { return ReadGuard(this); }

  const std::filesystem::path& data_home() const { return *data_home_; }

 private:
  bool is_current_locked(UserKey key, std::uint64_t generation) const;

  std::shared_ptr<const std::filesystem::path> data_home_;
  async::Clock* clock_;
  mutable std::shared_mutex mutex_;
  std::optional<UserScope> scope_;
  // Cancelled once the active scope's account leaves: every handle taken of it sees it, and the work that
  // waits on it is told.
  std::shared_ptr<AccountLeaving> leaving_;
  std::atomic<std::uint64_t> generation_{0};
};

// Whether the conversation is on file (its conv.json) in the folder of an account other than `current`
// (any account's when `current` is none): one account's conversation is never another's. Blocking.
bool held_by_another_account(const std::filesystem::path& data_home, std::optional<UserKey> current,
                             std::string_view conversation_id);

// The active account's key and the generation, or "未登录".
Result<KeyAndGeneration> require_current_user_key(const CurrentUserStorage& storage);

// The active scope's store when a storage with an active scope is given, else the fallback.
std::shared_ptr<file_store::FileStore> resolve_file_store(
    const std::shared_ptr<file_store::FileStore>& fallback,
    const std::shared_ptr<CurrentUserStorage>& storage);

// Conversation folders of the active account, for the web API.
class ConversationDirResolver {
 public:
  ConversationDirResolver(std::filesystem::path data_home, std::shared_ptr<CurrentUserStorage> storage)
      : data_home_(std::move(data_home)), storage_(std::move(storage)) {}

  // The conversation's folder, created when missing; nothing without an active scope, for an id that is
  // not exactly one plain path component, or when the folder cannot be created.
  std::optional<std::filesystem::path> ensure_conversation_dir(std::string_view conversation_id) const;
  // The active account's `conversations`, else that of t_0__u_0 (not created).
  std::filesystem::path conversations_dir() const;

  const std::filesystem::path& data_home() const { return data_home_; }
  const std::shared_ptr<CurrentUserStorage>& storage() const { return storage_; }

 private:
  std::filesystem::path data_home_;
  std::shared_ptr<CurrentUserStorage> storage_;
};

std::optional<std::filesystem::path> current_user_conversations_dir(const ConversationDirResolver& resolver);

// True for ids usable as one path component: not empty, ".", "..", and without "/", "\\" or ":".
bool is_valid_conversation_id(std::string_view id);

// skillsConfig.json of the active account, or "未登录，无法读写技能配置".
Result<std::filesystem::path> skills_config_path(const CurrentUserStorage& storage);
Status save_skill_enablement(const CurrentUserStorage& storage,
                             const std::set<std::string>& disabled_skill_ids);

// The account marker `scope.json` in the user root ("createdAt" kept from an existing marker).
Status write_scope_marker(const std::filesystem::path& user_root, UserKey key,
                          const async::Clock& clock = async::system_clock());
// global/auth/active_account.json naming the account activated last.
Status write_active_account_marker(const std::filesystem::path& data_home, UserKey key);

}  // namespace tarvo::storage
