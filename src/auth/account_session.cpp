// login, logout and update_personal_profile of the AuthManager: the operations that replace or end the
// stored login as a whole.
#include <fmt/format.h>

#include "auth/auth_manager.h"
#include "auth/client/account_api.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/not_signed_in.h"
#include "logging/logging.h"
#include "storage/global_config_store.h"

namespace tarvo::auth {

namespace {

constexpr std::string_view kTarget = "app_lib::auth";

tl::unexpected<client::AuthError> plain(std::string text) { return client::auth_fail(client::AuthError(Error(std::move(text)))); }

}  // namespace

// Does its network work before taking the credential file lock, and stores nothing but a complete
// login: unexpired tokens and a session key that outlives the sign-in. refresh_mutex_ is held
// throughout, so no refresh_auth_info of this manager overlaps.
async::Task<client::AuthResult<LoginOutcome>> AuthManager::login(std::string username, std::string password) {
  auto update = co_await refresh_mutex_.lock();
  TLOG_INFO(kTarget, "[login] attempting login for user={}", username);

  auto answer = co_await auth::client::login(http_client_, username, password);
  if (!answer) {
    TLOG_WARN(kTarget, "[login] failed for user={}: {}", username, answer.error().full_text());
    co_return client::auth_fail(std::move(answer.error()));
  }
  const client::UtcTime signed_in_at = now();
  // An expiry equal to the sign-in moment is refused as well: signed in at 12:00:00, a token
  // ending at 12:00:00 fails and one ending at 12:00:01 passes.
  if (answer->access_expires_at <= signed_in_at || answer->refresh_expires_at <= signed_in_at)
    co_return plain("服务器返回了无效的令牌有效期");

  auto key = co_await client::create_session_key(http_client_, device_id_, answer->access_token);
  if (!key) co_return client::auth_fail(std::move(key.error()));
  const std::optional<client::UtcTime> key_expiry = client::checked_session_key_expiry(*key, now());
  if (!key_expiry || *key_expiry <= signed_in_at) co_return plain("服务器返回了无效的会话密钥有效期");
  {
    auto w = co_await last_create_lock_.write();
    last_create_ = now();
  }

  // The model list is optional: if the request fails, outcome.models stays as constructed and the
  // login goes on.
  auto models = co_await client::list_models(http_client_, key->key);
  LoginOutcome outcome;
  if (models) outcome.models = std::move(*models);

  CloudAuth fresh;
  fresh.access_token = answer->access_token;
  fresh.access_expires_at = answer->access_expires_at;
  fresh.refresh_token = answer->refresh_token;
  fresh.refresh_expires_at = answer->refresh_expires_at;
  fresh.session_key = key->key;
  fresh.session_key_expires_at = *key_expiry;
  fresh.user = user_info_from_auth(answer->user);
  fresh.tenant = tenant_info_from_auth(answer->tenant);

  // Raised before the lock is looked at: a renewal begun under the old login must discard its result even
  // when this sign-in cannot be stored.
  bump_generation();
  if (!credential_lock_) {
    TLOG_ERROR(kTarget, "{}",
               tagged("login: credential lock unavailable, refusing to persist (fail-closed)"));
    co_return plain("凭证锁不可用，拒绝保存登录状态");
  }
  auto file_lock = co_await credential_lock_->acquire();
  if (!file_lock) co_return plain("Failed to acquire credential lock: " + file_lock.error().full_text());
  if (auto st = co_await save_cloud_auth_async(fresh); !st) co_return client::auth_fail(client::AuthError(st.error()));
  // Memory follows only after the disk write succeeded, so a failed save leaves the earlier login
  // in place. fresh is passed by copy because the outcome below still reads it.
  co_await set_login(fresh);
  TLOG_INFO(kTarget, "[login] success user={} tenant={}", fresh.user.username, fresh.tenant.name);
  file_lock->release();

  outcome.user = fresh.user;
  outcome.tenant = fresh.tenant;
  co_return outcome;
}

// Clears the login in memory whatever becomes of the server call's answer or the stored entry;
// stored_login_removed tells the caller when the entry may still be on disk.
async::Task<LogoutOutcome> AuthManager::logout() {
  auto update = co_await refresh_mutex_.lock();
  {
    auto r = co_await state_lock_.read();
    // The call's result is not looked at. The read lock lasts until it returns, because
    // access_token is read out of state_, so writers of state_ wait meanwhile.
    if (state_) co_await auth::client::logout(http_client_, state_->access_token);
  }
  bump_generation();

  LogoutOutcome outcome;
  // Without the lock the stored entry is left alone, since another process could be writing it at
  // that moment.
  if (!credential_lock_) {
    TLOG_ERROR(kTarget, "{}",
               tagged("logout: credential lock unavailable, clearing memory only (disk kept, fail-closed)"));
    co_await set_login(std::nullopt);
    outcome.stored_login_removed = false;
  } else if (auto file_lock = co_await credential_lock_->acquire(); !file_lock) {
    TLOG_WARN(kTarget, "{}", tagged("logout: failed to acquire credential lock, clearing memory only"));
    co_await set_login(std::nullopt);
    outcome.stored_login_removed = false;
  } else {
    co_await set_login(std::nullopt);
    // Captures its own shared_ptr, so the store outlives the blocking work; it is a named local
    // for the reason given at load_cloud_auth_async.
    auto remove = [store = global_store_] { return store->remove("cloud_auth"); };
    auto removed = co_await async::run_blocking(std::move(remove));
    if (!removed) {
      TLOG_WARN(kTarget, "Failed to clear persisted cloud auth: {}", removed.error().full_text());
      outcome.stored_login_removed = false;
    }
    file_lock->release();
  }

  // The file lock is released by now, but refresh_mutex_ is still held: a handler must not await
  // login, logout or refresh_auth_info, which lock it too.
  co_await fire_deactivation_handlers();
  TLOG_INFO(kTarget, "Cloud auth logged out");
  co_return outcome;
}

async::Task<client::AuthResult<AccountState>> AuthManager::update_personal_profile(std::string name) {
  auto ids = co_await current_account_ids();
  if (!ids) co_return plain(kNotSignedInText);
  // The order matters: current_account_ids returns the tenant first, and both are 64-bit integers,
  // so a swap would compile and break the identity check below.
  const auto [expected_tenant, expected_user] = *ids;

  // Stores a usable key first, so the login read under the lock below carries one.
  if (auto key = co_await get_session_key(); !key) co_return client::auth_fail(std::move(key.error()));

  auto update = co_await refresh_mutex_.lock();
  if (!credential_lock_) co_return plain("凭证锁不可用，拒绝更新个人资料");
  auto file_lock = co_await credential_lock_->acquire();
  if (!file_lock)
    co_return plain("Failed to acquire credential lock for profile update: " + file_lock.error().full_text());

  // Works on the disk's copy rather than memory, because another process may have rotated the
  // tokens and saving memory's copy would put old ones back.
  auto stored = co_await load_cloud_auth_async();
  if (!stored) co_return plain(stored.error().message());
  if (!*stored) co_return plain(kNotSignedInText);
  CloudAuth login = std::move(**stored);
  // Catches an account switch while the key and the locks were awaited: if user 7 asked and the
  // disk now holds user 9, nothing is sent with user 9's session key.
  if (login.user.id != expected_user || login.tenant.id != expected_tenant) {
    TLOG_INFO(
        kTarget, "{}",
        tagged(fmt::format("update_personal_profile: account identity changed (expected user={} tenant={}, "
                           "disk has user={} tenant={}), aborting profile update",
                           expected_user, expected_tenant, login.user.id, login.tenant.id)));
    co_return plain("登录状态已变更，请重试");
  }
  if (login.tenant.tenant_type != "personal") co_return plain("企业账号昵称由管理员维护");

  auto answer = co_await client::update_profile(http_client_, login.session_key, name);
  if (!answer) co_return client::auth_fail(std::move(answer.error()));
  // The answer replaces just the two profile parts; tokens and session key go back to the disk as
  // they were read.
  login.user = user_info_from_auth(answer->first);
  login.tenant = tenant_info_from_auth(answer->second);
  if (auto st = co_await save_cloud_auth_async(login); !st) co_return client::auth_fail(client::AuthError(st.error()));
  co_await set_login(login);
  file_lock->release();

  AccountState view;
  view.logged_in = true;
  view.user = login.user;
  view.tenant = login.tenant;
  co_return view;
}

}  // namespace tarvo::auth
