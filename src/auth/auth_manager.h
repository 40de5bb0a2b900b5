#pragma once
// AuthManager: the one holder of a process's signed-in cloud login. It owns the in-memory CloudAuth, the
// device id, the account HTTP client, the cross-process credential lock, the login generation and the
// handlers told when a login ends. Every manager over one data home (in this process or another) shares
// the stored login `global/auth/cloud_auth`; writers take the credential lock around each change of it.
//
// Lock order, always: refresh_mutex_, then the credential lock (its mutex, then byte 0 of the lock file);
// state_ and last_create_ are taken only briefly after those, never across a request or a lock wait.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/client/auth_error.h"
#include "auth/cloud_auth.h"
#include "auth/credential_lock.h"
#include "auth/tenant_user.h"
#include "common/async/async_mutex.h"
#include "common/async/rw_lock.h"
#include "common/async/task_fwd.h"
#include "net/http_client.h"

namespace tarvo::storage {
class GlobalConfigStore;
class SecureStorage;
}  // namespace tarvo::storage

namespace tarvo::auth {

using RevokedHandler = std::function<async::Task<void>(std::string message)>;
using DeactivationHandler = std::function<async::Task<void>()>;

// What a sign-in hands back: the account as stored and the models it may use (empty when they could not be
// read).
struct LoginOutcome {
  UserInfo user;
  TenantInfo tenant;
  std::vector<client::AvailableModel> models;
};

struct LogoutOutcome {
  // False when the stored login had to stay on disk (no credential lock, the lock refused, or the removal
  // failed): the next start would restore it.
  bool stored_login_removed = true;
};

struct AuthManagerOptions {
  // The wall clock of every expiry test and of the creation throttle.
  std::function<client::UtcTime()> clock;
};

class AuthManager {
 public:
  // Never fails: a device id for this run only, no credential lock or a default HTTP client are logged and
  // the manager works on with them.
  static std::shared_ptr<AuthManager> create(std::shared_ptr<storage::GlobalConfigStore> global_store,
                                             std::shared_ptr<const storage::SecureStorage> secure_storage,
                                             const std::filesystem::path& data_home, std::string owner,
                                             AuthManagerOptions options = {});
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  const std::string& owner() const { return owner_; }
  const std::string& instance_id() const { return instance_id_; }
  const std::string& device_id() const { return device_id_; }
  const net::HttpClient& http_client() const { return http_client_; }
  bool has_credential_lock() const { return credential_lock_ != nullptr; }
  std::uint64_t credential_generation() const { return generation_.load(); }

  // ---- the stored login ----
  // Nothing when nobody is signed in; a value that fails to decrypt is read as plaintext (with a warning).
  Result<std::optional<CloudAuth>> load_cloud_auth() const;
  // Always encrypted; without a master key it fails and stores nothing.
  Status save_cloud_auth(const CloudAuth& auth) const;
  // The same on the blocking pool, for coroutines: reading decrypts, writing encrypts and fsyncs, neither
  // may hold an I/O thread.
  async::Task<Result<std::optional<CloudAuth>>> load_cloud_auth_async() const;
  async::Task<Status> save_cloud_auth_async(CloudAuth auth) const;
  // Called with the credential lock held: removes the stored login only when it is absent or still holds
  // `refresh_token`; false when it kept a newer login or could not read the store.
  bool clear_persisted_auth_if_current(std::string_view refresh_token) const;
  // Removes the stored login unconditionally (callers hold the credential lock); a failure is a warning.
  static void remove_persisted_auth(storage::GlobalConfigStore& store);

  // ---- start and queries ----
  // Loads the stored login into memory; a broken one is removed under the credential lock.
  async::Task<void> restore_cloud_auth();
  async::Task<AccountState> current_account_info();
  // (tenant id, user id) of the signed-in account.
  async::Task<std::optional<std::pair<std::int64_t, std::int64_t>>> current_account_ids();
  // A copy of the in-memory login.
  async::Task<std::optional<CloudAuth>> current_login();

  async::Task<void> add_revoked_handler(RevokedHandler handler);
  async::Task<void> add_deactivation_handler(DeactivationHandler handler);
  async::Task<void> fire_revoked_handlers(std::string message);
  async::Task<void> fire_deactivation_handlers();

  // ---- session key ----
  // The cached key while it expires more than 60 s from now, else a renewed one (see session_key.cpp).
  async::Task<client::AuthResult<std::string>> get_session_key();
  // Marks the key expired in memory and on disk so the next get_session_key renews it.
  async::Task<void> invalidate_session_key();
  // The same for a key the cloud has just refused: the next get_session_key renews it even within the
  // create throttle, since handing the refused key out again would only have it refused again.
  async::Task<void> invalidate_refused_session_key();
  // The account's models; a list request refused with 401 renews the session key once and asks again.
  async::Task<client::AuthResult<std::vector<client::AvailableModel>>> get_available_models();

  // ---- sign-in, sign-out, profile ----
  // Logs in with the cloud, mints the first session key, reads the model list and stores the new login
  // under the credential-update mutex (held across all three cloud calls) and the credential lock.
  async::Task<client::AuthResult<LoginOutcome>> login(std::string username, std::string password);
  // Tells the cloud (result ignored), raises the generation, clears the login in memory and, under the
  // credential lock, on disk, then runs the deactivation handlers. Never fails.
  async::Task<LogoutOutcome> logout();
  // Sends the new nickname of a personal account (already trimmed and checked) and stores the user and
  // tenant the cloud answers, unless the stored account is no longer the one signed in when it began.
  async::Task<client::AuthResult<AccountState>> update_personal_profile(std::string name);

  // ---- account refresh ----
  // Never fails: adopts a login stored by another process, rotates the tokens, refreshes the profile.
  async::Task<AccountState> refresh_auth_info();

  // Raised by login, logout and rejection of the login's tokens.
  void bump_generation() { generation_.fetch_add(1); }

 private:
  AuthManager() = default;

  client::UtcTime now() const;
  // "[AuthManager] instance=... owner=... " followed by the text.
  std::string tagged(std::string_view text) const;
  async::Task<void> set_login(std::optional<CloudAuth> auth);
  async::Task<void> clear_persisted_auth();

  // Ends a login that was rejected or has expired, unless the store holds a newer one.
  async::Task<client::AuthResult<std::string>> end_login(CloudAuth working, bool raise_generation_first,
                                                 std::string newer_on_disk_text);
  // Adopts a stored login whose refresh token differs from `working`'s; true when one was adopted.
  async::Task<bool> adopt_newer_stored(CloudAuth working, std::string log_text);
  async::Task<AccountState> refresh_profile_through(std::optional<std::string> fallback_key,
                                                    std::uint64_t generation);

  std::string owner_;
  std::string instance_id_;
  std::string device_id_;
  net::HttpClient http_client_;
  std::shared_ptr<storage::GlobalConfigStore> global_store_;
  std::shared_ptr<const storage::SecureStorage> secure_storage_;
  std::function<client::UtcTime()> clock_;

  async::RwLock state_lock_;
  std::optional<CloudAuth> state_;  // guarded by state_lock_
  std::atomic<std::uint64_t> generation_{0};
  async::AsyncMutex refresh_mutex_;
  async::RwLock last_create_lock_;
  std::optional<client::UtcTime> last_create_;  // guarded by last_create_lock_
  std::unique_ptr<CredentialLock> credential_lock_;
  async::RwLock revoked_lock_;
  std::vector<std::shared_ptr<RevokedHandler>> revoked_handlers_;
  async::RwLock deactivation_lock_;
  std::vector<std::shared_ptr<DeactivationHandler>> deactivation_handlers_;
};

}  // namespace tarvo::auth
