// refresh_auth_info of the AuthManager: the background update of tokens and profile.
#include "auth/account_refresh.h"

#include <fmt/format.h>

#include "auth/auth_manager.h"
#include "auth/client/account_api.h"
#include "common/async/task.h"
#include "common/json_record.h"
#include "logging/logging.h"

namespace tarvo::auth {

namespace {

// Log target for the lines of the token and profile renewal; the login and logout code logs under
// the shorter "app_lib::auth".
constexpr std::string_view kTarget = "app_lib::auth::refresh";

AccountState signed_in(UserInfo user, TenantInfo tenant) {
  AccountState out;
  out.logged_in = true;
  out.user = std::move(user);
  out.tenant = std::move(tenant);
  return out;
}

}  // namespace

// Starts from an explicit array, so an account without models gives [] rather than null.
nlohmann::ordered_json available_models_to_json(const std::vector<client::AvailableModel>& models) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : models) out.push_back(encode(m));
  return out;
}

nlohmann::ordered_json account_state_to_json(const AccountState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["loggedIn"] = state.logged_in;
  out["user"] = state.user ? encode(*state.user) : nlohmann::ordered_json();
  out["tenant"] = state.tenant ? encode(*state.tenant) : nlohmann::ordered_json();
  out["models"] = available_models_to_json(state.models);
  return out;
}

// Runs in stages under refresh_mutex_ and the credential file lock: bring memory in line with the
// disk, renew the tokens while the refresh token is valid, and otherwise update just the profile
// with the session key. The caller gets no error; a failing step is logged and an account view is
// returned.
async::Task<AccountState> AuthManager::refresh_auth_info() {
  auto renewal = co_await refresh_mutex_.lock();
  // Read before the first network call and compared again before anything is saved, so a change of
  // generation in between voids this result.
  const std::uint64_t generation = generation_.load();
  if (!credential_lock_) {
    TLOG_ERROR(
        kTarget, "{}",
        tagged("refresh_auth_info: credential lock unavailable, returning current state (fail-closed)"));
    co_return co_await current_account_info();
  }
  // Held until this coroutine returns, the profile pass included, so processes sharing the lock
  // file do not spend the same refresh token at once.
  auto file_lock = co_await credential_lock_->acquire();
  if (!file_lock) {
    TLOG_WARN(kTarget, "{}",
              tagged("refresh_auth_info: failed to acquire credential lock, returning current state: " +
                     file_lock.error().full_text()));
    co_return co_await current_account_info();
  }

  // Read again once the lock is held, because another process may have rotated the tokens while
  // this one waited.
  auto stored = co_await load_cloud_auth_async();
  if (!stored) {
    TLOG_WARN(kTarget, "{}",
              tagged("refresh_auth_info: disk re-read failed, returning current state (fail-closed): " +
                     stored.error().full_text()));
    co_return co_await current_account_info();
  }
  std::optional<CloudAuth> memory;
  {
    // This block must end before current_account_info is awaited below, since that takes
    // state_lock_ for reading and would wait on this write lock.
    auto w = co_await state_lock_.write();
    if (!*stored) {
      if (state_) {
        TLOG_INFO(
            kTarget, "{}",
            tagged("refresh_auth_info: disk is empty but memory has credentials (cleared by peer), clearing "
                   "memory"));
        state_.reset();
      }
    } else if (!state_ || state_->refresh_token != (*stored)->refresh_token) {
      // The refresh token alone decides: if memory holds A and the disk B, the disk's whole login
      // replaces memory; if both hold A, memory stays even where other fields differ.
      TLOG_INFO(kTarget, "{}",
                tagged(fmt::format("refresh_auth_info: disk holds refresh_token fp={} differing from memory, "
                                   "adopting disk generation",
                                   token_fingerprint((*stored)->refresh_token))));
      state_ = std::move(**stored);
    }
    memory = state_;
  }
  if (!memory) co_return co_await current_account_info();

  // Both comparisons are strict, so an expiry equal to now counts as expired. With the refresh
  // token expired and the session key good for another hour, just the profile is fetched; with
  // both expired, no request is sent.
  const client::UtcTime t = now();
  std::optional<std::string> refresh;
  if (t < memory->refresh_expires_at.at) refresh = memory->refresh_token;
  std::optional<std::string> fallback_key;
  if (t < memory->session_key_expires_at.at) fallback_key = memory->session_key;

  if (refresh) {
    auto answer = co_await client::refresh_token(http_client_, *refresh);
    // Status 401 alone counts as revoked. An error without an API status compares as none and
    // takes the transient branch, which leaves the generation alone.
    if (!answer && answer.error().api_status() == std::optional<std::uint16_t>(401)) {
      // The generation now differs from the one read at the top, so the profile pass below may
      // still fetch but does not save.
      bump_generation();
      TLOG_WARN(kTarget, "{}",
                tagged(fmt::format("refresh_auth_info: refresh_token revoked (HTTP 401) fp={}",
                                   token_fingerprint(*refresh))));
      // A different token on disk is adopted as the whole login; the same token, an empty disk or
      // a failed read leaves memory as it is.
      if (auto again = co_await load_cloud_auth_async(); again && *again && (*again)->refresh_token != *refresh) {
        TLOG_INFO(kTarget, "{}",
                  tagged(fmt::format("refresh_auth_info 401: disk has newer refresh_token fp={}, recovering",
                                     token_fingerprint((*again)->refresh_token))));
        co_await set_login(std::move(**again));
      }
    } else if (!answer) {
      if (!fallback_key) {
        TLOG_WARN(kTarget, "refresh_auth_info: refresh_token failed (transient): {}",
                  answer.error().full_text());
      } else {
        TLOG_DEBUG(kTarget,
                   "refresh_auth_info: refresh_token failed (transient, will fall back to session_key): {}",
                   answer.error().full_text());
      }
    } else {
      const client::UtcTime t2 = now();
      CloudAuth next;
      next.access_token = answer->access_token;
      next.access_expires_at = answer->access_expires_at;
      next.refresh_token = answer->refresh_token;
      next.refresh_expires_at = answer->refresh_expires_at;
      next.user = user_info_from_auth(answer->user);
      next.tenant = tenant_info_from_auth(answer->tenant);
      // Starts as already expired: with no login in memory, a new session key is requested, and if
      // that fails, next is saved with an empty key and this past expiry.
      next.session_key_expires_at = t2;
      {
        auto r = co_await state_lock_.read();
        if (state_) {
          next.session_key = state_->session_key;
          next.session_key_expires_at = state_->session_key_expires_at;
        }
      }
      if (!next.session_key.empty() && t2 < next.session_key_expires_at.at) {
        TLOG_DEBUG(kTarget,
                   "[refresh_auth_info] keeping existing session_key (expires_at={}); skipping create",
                   log_time(next.session_key_expires_at.at));
      } else {
        // Uses the access token just issued, not the one in memory. A failure does not end the
        // renewal: next keeps the old key and the new tokens are still saved.
        auto created = co_await client::create_session_key(http_client_, device_id_, next.access_token);
        if (!created) {
          TLOG_WARN(kTarget, "refresh_auth_info: create_session_key failed: {}, keeping existing",
                    created.error().full_text());
        } else if (const client::UtcTime expiry = client::session_key_expiry(*created, now()); t2 < expiry) {
          next.session_key = created->key;
          next.session_key_expires_at = expiry;
          auto w = co_await last_create_lock_.write();
          last_create_ = now();
        } else {
          TLOG_WARN(kTarget, "refresh_auth_info: server returned expired session key, keeping existing");
        }
      }

      if (generation_.load() != generation) {
        TLOG_WARN(kTarget, "refresh_auth_info: generation changed mid-refresh, discarding rotated tokens");
        co_return co_await current_account_info();
      }
      // Disk first, then memory: if the save fails, memory keeps its old tokens and control falls
      // through to the profile pass.
      if (auto st = co_await save_cloud_auth_async(next); !st) {
        TLOG_ERROR(kTarget, "refresh_auth_info: persist failed, NOT committing new tokens to memory: {}",
                   st.error().full_text());
      } else {
        AccountState out = signed_in(next.user, next.tenant);
        co_await set_login(std::move(next));
        co_return out;
      }
    }
  }
  co_return co_await refresh_profile_through(std::move(fallback_key), generation);
}

// Relies on refresh_auth_info holding refresh_mutex_ and the credential file lock, and takes
// neither itself. Without a usable session key it returns the view from memory and sends nothing.
async::Task<AccountState> AuthManager::refresh_profile_through(std::optional<std::string> fallback_key,
                                                               std::uint64_t generation) {
  if (!fallback_key) co_return co_await current_account_info();
  auto profile = co_await client::get_profile(http_client_, *fallback_key);
  if (!profile) {
    TLOG_WARN(kTarget, "refresh_auth_info: get_profile failed: {}", profile.error().full_text());
    co_return co_await current_account_info();
  }
  UserInfo user = user_info_from_auth(profile->first);
  TenantInfo tenant = tenant_info_from_auth(profile->second);
  std::optional<CloudAuth> memory = co_await current_login();
  // With no login in memory there are no tokens to save beside the profile, so the fetched profile
  // is just returned.
  if (!memory) co_return signed_in(std::move(user), std::move(tenant));
  CloudAuth updated = std::move(*memory);
  updated.user = user;
  updated.tenant = tenant;
  if (generation_.load() != generation) co_return co_await current_account_info();
  if (auto st = co_await save_cloud_auth_async(updated); !st) {
    TLOG_WARN(kTarget, "refresh_auth_info: profile-only persist failed (keeping in-memory): {}",
              st.error().full_text());
  } else {
    co_await set_login(std::move(updated));
  }
  co_return signed_in(std::move(user), std::move(tenant));
}

}  // namespace tarvo::auth
