// get_session_key and invalidate_session_key of the AuthManager.
#include <fmt/format.h>

#include "auth/auth_manager.h"
#include "auth/client/account_api.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/not_signed_in.h"
#include "logging/logging.h"

namespace tarvo::auth {

namespace {

constexpr std::string_view kTarget = "app_lib::auth::session_key";
// A key needs more than this much life left to count as fresh. For a call at 12:00:00, one
// expiring at 12:01:00 counts as expired and one expiring at 12:01:01 is used.
constexpr auto kFreshnessMargin = std::chrono::seconds(60);
constexpr auto kCreateThrottle = std::chrono::seconds(60);
constexpr auto kInvalidationOffset = std::chrono::seconds(1);

constexpr std::string_view kLockUnavailable = "凭证锁不可用，拒绝刷新登录状态";
constexpr std::string_view kStoreUnreadable = "暂时无法读取本地登录状态，请稍后重试";
constexpr std::string_view kClearedByPeer = "登录状态已变更，请重新登录";
constexpr std::string_view kChangedMidway = "登录状态已变更，请重新操作";
constexpr std::string_view kInvalidKeyExpiry = "服务器返回了无效的会话密钥有效期";
constexpr std::string_view kUnavailable = "无法获取会话密钥，请稍后重试（网络或服务器暂时不可用）";
// auth_error_message looks for "登录已过期" inside a message to leave it without a prefix, so a
// rewording here has to keep those characters.
constexpr std::string_view kExpired = "登录已过期，请重新登录";
constexpr std::string_view kNewerLogin = "登录状态已变更，请重试";

tl::unexpected<client::AuthError> plain(std::string_view text) {
  return client::auth_fail(client::AuthError(Error(std::string(text))));
}
tl::unexpected<client::AuthError> sign_in_again(std::string_view text) {
  return client::auth_fail(client::AuthError::session_required(std::string(text)));
}

// An error that carries no HTTP status compares unequal to 401, so get_session_key treats it as
// transient.
bool rejected_401(const client::AuthError& e) { return e.api_status() == std::optional<std::uint16_t>(401); }

}  // namespace

// "Newer" means no more than a different refresh token; no times are compared. An unreadable
// store, an empty one and an unchanged token all give false and leave memory alone. log_text is a
// runtime format string whose placeholder takes the token's fingerprint. get_session_key calls
// this with the credential lock held.
async::Task<bool> AuthManager::adopt_newer_stored(CloudAuth working, std::string log_text) {
  auto stored = co_await load_cloud_auth_async();
  if (!stored || !*stored || (*stored)->refresh_token == working.refresh_token) co_return false;
  TLOG_INFO(kTarget, "{}",
            tagged(fmt::format(fmt::runtime(log_text), token_fingerprint((*stored)->refresh_token))));
  co_await set_login(std::move(*stored));
  co_return true;
}

// Ends the login when the stored one still belongs to working's refresh token: memory is emptied,
// the handlers run and the caller must sign in again. When nothing was removed, the login on disk
// is loaded into memory instead and the caller is asked to retry. With raise_generation_first the
// generation rises in both cases, otherwise only after a removal.
async::Task<client::AuthResult<std::string>> AuthManager::end_login(CloudAuth working,
                                                            bool raise_generation_first,
                                                            std::string newer_on_disk_text) {
  if (raise_generation_first) bump_generation();
  // Reads, decrypts and removes the stored login: blocking work.
  auto clear = [this, token = working.refresh_token] { return clear_persisted_auth_if_current(token); };
  auto cleared = co_await async::run_blocking(std::move(clear));
  if (cleared && *cleared) {
    if (!raise_generation_first) bump_generation();
    // Memory is emptied before the handlers are fired. Both handler calls are awaited with the
    // locks of get_session_key still held, so a handler awaited here must not itself wait for a
    // renewal.
    co_await set_login(std::nullopt);
    co_await fire_deactivation_handlers();
    co_await fire_revoked_handlers(std::string(kExpired));
    co_return sign_in_again(kExpired);
  }
  TLOG_INFO(kTarget, "{}", tagged(newer_on_disk_text));
  // A failed or empty load leaves memory as it was; the answer is the same retry message.
  if (auto stored = co_await load_cloud_auth_async(); stored && *stored) co_await set_login(std::move(*stored));
  co_return plain(kNewerLogin);
}

// A fresh cached key is returned under the read lock alone. Otherwise the call takes
// refresh_mutex_, then the credential lock, and holds both until it returns, cloud requests
// included; state_lock_ is taken inside them for short spells. Memory is then brought in line with
// the disk, and the loop tries the access token first and the refresh token second.
async::Task<client::AuthResult<std::string>> AuthManager::get_session_key() {
  const client::UtcTime t = now();
  // Both times stay fixed for the whole call, however long the locks or the cloud take; the
  // throttle and the expiry of a new key read the clock again.
  const client::UtcTime fresh_after = t + kFreshnessMargin;
  {
    // The guard ends with this block. Kept longer, it would block the write lock that this same
    // call takes further down.
    auto r = co_await state_lock_.read();
    if (state_ && state_->session_key_expires_at.at > fresh_after) {
      TLOG_DEBUG(kTarget, "[get_session_key] using cached session_key (len={}, expires_at={})",
                 state_->session_key.size(), log_time(state_->session_key_expires_at.at));
      co_return state_->session_key;
    }
  }

  // Tasks that queued behind a successful renewal find its fresh key at the top of the loop and
  // return without a cloud request of their own.
  auto renewal = co_await refresh_mutex_.lock();
  // Read once the mutex is held and compared again after a cloud reply: a change in between means
  // the login has moved on, and the reply must not be written over it.
  const std::uint64_t generation = generation_.load();
  // The cloud rotates refresh tokens, so two processes renewing without the lock could spend the
  // same token, and the later one would be refused.
  if (!credential_lock_) {
    TLOG_ERROR(kTarget, "{}",
               tagged("get_session_key: credential lock unavailable, refusing to refresh (fail-closed)"));
    co_return plain(kLockUnavailable);
  }
  auto file_lock = co_await credential_lock_->acquire();
  if (!file_lock) co_return plain("Failed to acquire credential lock: " + file_lock.error().full_text());

  auto stored = co_await load_cloud_auth_async();
  // An unreadable store is kept apart from an empty one: memory keeps its login and the caller may
  // try again.
  if (!stored) {
    TLOG_WARN(kTarget, "{}",
              tagged("get_session_key: disk re-read failed, refusing to refresh (fail-closed): " +
                     stored.error().full_text()));
    co_return plain(kStoreUnreadable);
  }
  {
    auto w = co_await state_lock_.write();
    // The disk wins over memory. An empty disk clears a login held in memory; when memory is empty
    // as well, the loop below answers that nobody is signed in. A different refresh token on disk
    // replaces memory, and the same one leaves it as it is.
    if (!*stored) {
      if (state_) {
        TLOG_INFO(
            kTarget, "{}",
            tagged("get_session_key: disk is empty but memory has credentials (cleared by peer), clearing "
                   "memory"));
        state_.reset();
        co_return sign_in_again(kClearedByPeer);
      }
    } else if (!state_ || state_->refresh_token != (*stored)->refresh_token) {
      TLOG_INFO(
          kTarget, "{}",
          tagged(fmt::format("get_session_key: lock acquired, disk holds refresh_token fp={} differing from "
                             "memory, adopting disk generation",
                             token_fingerprint((*stored)->refresh_token))));
      state_ = std::move(**stored);
    }
  }

  // Limits the loop to two passes: a login is adopted from disk at most once per call, and without
  // an adoption a pass ends in a return.
  int recoveries = 0;
  for (;;) {
    CloudAuth working;
    {
      auto r = co_await state_lock_.read();
      if (!state_) co_return sign_in_again(kNotSignedInText);
      if (state_->session_key_expires_at.at > fresh_after) co_return state_->session_key;
      // A copy, so that the cloud requests below run without holding state_lock_.
      working = *state_;
    }
    TLOG_INFO(kTarget, "{}",
              tagged(fmt::format("session key expired, attempting renewal (refresh_token_fp={})",
                                 token_fingerprint(working.refresh_token))));

    // The 60 s margin applies to the tokens too: a refresh token with 50 s left counts as expired.
    if (working.session_key_expires_at.at <= fresh_after && working.access_expires_at.at <= fresh_after &&
        working.refresh_expires_at.at <= fresh_after) {
      // Local expiry: nothing left to renew with.
      if (recoveries == 0) {
        const bool adopted = co_await adopt_newer_stored(
            working, "local expiry but disk has newer refresh_token fp={}, recovering");
        if (adopted) {
          ++recoveries;
          continue;
        }
      }
      co_return co_await end_login(working, true,
                                   "local expiry: disk holds a newer refresh_token, recovering and retrying");
    }

    // An empty key is never handed out as a throttled answer: it would only be refused.
    if (!working.session_key.empty()) {
      std::optional<client::UtcTime> last;
      {
        auto r = co_await last_create_lock_.read();
        last = last_create_;
      }
      const client::UtcTime current = now();
      // A key issued for 30 s is never fresh under the margin, so without this each call would
      // create another one. With the last creation at 12:00:00, a call at 12:00:45 gets the old
      // key back, while one at 12:01:00 goes on to the cloud.
      if (last && current - *last < kCreateThrottle) {
        TLOG_WARN(kTarget,
                  "[get_session_key] suppressing create_session_key \xE2\x80\x94 last create was {}s ago "
                  "(throttle={}s)",
                  std::chrono::duration_cast<std::chrono::seconds>(current - *last).count(),
                  kCreateThrottle.count());
        co_return working.session_key;
      }
    }

    bool rejected = false;
    if (working.access_expires_at.at > fresh_after) {
      auto created = co_await client::create_session_key(http_client_, device_id_, working.access_token);
      if (!created) {
        if (rejected_401(created.error())) {
          TLOG_WARN(kTarget, "create_session_key returned 401 (access_token rejected): {}",
                    created.error().full_text());
          rejected = true;
        } else {
          TLOG_WARN(kTarget, "Failed to create session key (transient): {}", created.error().full_text());
        }
      } else {
        const client::UtcTime expiry = client::session_key_expiry(*created, now());
        // Compared with the start of the call, without the margin. For a call started at 12:00:00,
        // a key expiring at 12:00:30 is accepted; one expiring at 12:00:00 is passed over and the
        // refresh token is tried next.
        if (expiry <= t) {
          TLOG_WARN(kTarget, "Session key response has invalid expires_at, skipping");
        } else if (generation_.load() != generation) {
          TLOG_WARN(kTarget, "[get_session_key] generation changed mid-create, discarding session key");
          co_return plain(kChangedMidway);
        } else {
          CloudAuth renewed = working;
          renewed.session_key = created->key;
          renewed.session_key_expires_at = expiry;
          // Disk before memory: a failed save returns its error with memory unchanged and the
          // throttle not started.
          if (auto st = co_await save_cloud_auth_async(renewed); !st) co_return client::auth_fail(client::AuthError(st.error()));
          co_await set_login(renewed);
          {
            auto w = co_await last_create_lock_.write();
            last_create_ = now();
          }
          TLOG_INFO(kTarget, "[get_session_key] renewed via access_token (len={}, expires_at={})",
                    renewed.session_key.size(), log_time(expiry));
          co_return renewed.session_key;
        }
      }
    }

    // Also reached with an unexpired access token, when its request failed or brought an unusable
    // expiry.
    if (working.refresh_expires_at.at > fresh_after) {
      TLOG_INFO(kTarget, "Access token expired, refreshing...");
      auto refreshed = co_await client::refresh_token(http_client_, working.refresh_token);
      if (!refreshed) {
        if (rejected_401(refreshed.error())) {
          TLOG_WARN(
              kTarget, "{}",
              tagged(fmt::format("token refresh returned HTTP 401 (refresh_token revoked), fp={}: {}",
                                 token_fingerprint(working.refresh_token), refreshed.error().full_text())));
          rejected = true;
        } else {
          TLOG_WARN(kTarget, "Token refresh failed (transient, keeping state): {}",
                    refreshed.error().full_text());
        }
      } else if (refreshed->refresh_expires_at <= t) {
        TLOG_WARN(
            kTarget,
            "Token refresh returned invalid TTL, treating as transient protocol error (keeping credentials)");
      } else if (generation_.load() != generation) {
        TLOG_WARN(kTarget, "[get_session_key] generation changed mid-refresh, discarding rotated tokens");
        co_return plain(kChangedMidway);
      } else {
        // The cloud has rotated the refresh token, so the old one is dead: an access expiry that is already
        // past by this device's clock is the clock running ahead of the cloud's, never a reason to keep
        // the old tokens (the next refresh would be refused and sign the user out).
        if (refreshed->access_expires_at <= t)
          TLOG_WARN(kTarget,
                    "Token refresh returned an access expiry already past on this device's clock "
                    "(clock ahead of the cloud?); keeping the rotated tokens");
        CloudAuth rotated;
        rotated.access_token = refreshed->access_token;
        rotated.access_expires_at = refreshed->access_expires_at;
        rotated.refresh_token = refreshed->refresh_token;
        rotated.refresh_expires_at = refreshed->refresh_expires_at;
        // No new session key exists yet, so the old one is carried over. Its old expiry keeps it
        // from counting as fresh if the creation below fails.
        rotated.session_key = working.session_key;
        rotated.session_key_expires_at = working.session_key_expires_at;
        rotated.user = user_info_from_auth(refreshed->user);
        rotated.tenant = tenant_info_from_auth(refreshed->tenant);
        // Saved before the session key is requested: should that request fail, the new refresh
        // token is already on disk and a later call can start from it.
        if (auto st = co_await save_cloud_auth_async(rotated); !st) co_return client::auth_fail(client::AuthError(st.error()));
        co_await set_login(rotated);

        auto created = co_await client::create_session_key(http_client_, device_id_, rotated.access_token);
        // A failure here, 401 included, goes straight to the caller: no second pass, no end of the
        // login, and the rotated tokens stay stored.
        if (!created) co_return client::auth_fail(std::move(created.error()));
        const client::UtcTime expiry = client::session_key_expiry(*created, now());
        if (expiry <= t) co_return plain(kInvalidKeyExpiry);
        {
          auto w = co_await last_create_lock_.write();
          last_create_ = now();
        }
        CloudAuth renewed = rotated;
        renewed.session_key = created->key;
        renewed.session_key_expires_at = expiry;
        if (auto st = co_await save_cloud_auth_async(renewed); !st) co_return client::auth_fail(client::AuthError(st.error()));
        co_await set_login(renewed);
        TLOG_INFO(kTarget, "{}",
                  tagged(fmt::format("token refreshed and session key renewed (new_refresh_fp={})",
                                     token_fingerprint(renewed.refresh_token))));
        co_return renewed.session_key;
      }
    }

    // Without a 401 from either request the login is kept, and the message asks the user to try
    // later.
    if (!rejected) co_return plain(kUnavailable);

    // Rejected: a login stored meanwhile by another process gets one more pass.
    if (recoveries == 0) {
      const bool adopted = co_await adopt_newer_stored(
          working, "refresh 401 but disk has newer refresh_token fp={}, recovering and retrying once");
      if (adopted) {
        ++recoveries;
        continue;
      }
    }
    co_return co_await end_login(working, false,
                                 "401: disk holds a newer generation, recovering and asking caller to retry");
  }
}

// Clears the throttle as well. For a key created 20 s ago, invalidate_session_key alone would let
// get_session_key hand the same key back until the 60 s are over; with last_create_ empty it goes
// on to renew.
async::Task<void> AuthManager::invalidate_refused_session_key() {
  co_await invalidate_session_key();
  auto w = co_await last_create_lock_.write();
  last_create_.reset();
}

// Moves the expiry into the past and keeps the key's text. Memory comes first, so the mark holds
// there even when the lock or the store fails. The state lock is released before the credential
// lock is awaited: get_session_key takes the two in the opposite order, and holding one while
// waiting for the other could block both calls.
async::Task<void> AuthManager::invalidate_session_key() {
  {
    auto w = co_await state_lock_.write();
    if (!state_) co_return;
    state_->session_key_expires_at = now() - kInvalidationOffset;
    TLOG_INFO(kTarget,
              "[invalidate_session_key] session_key marked expired; next get_session_key will refresh");
  }
  if (!credential_lock_) {
    TLOG_ERROR(kTarget, "{}",
               tagged("invalidate_session_key: credential lock unavailable, memory-only invalidation"));
    co_return;
  }
  auto file_lock = co_await credential_lock_->acquire();
  if (!file_lock) {
    TLOG_WARN(kTarget, "{}",
              tagged("invalidate_session_key: failed to acquire credential lock, memory-only invalidation"));
    co_return;
  }
  auto stored = co_await load_cloud_auth_async();
  if (!stored) {
    TLOG_WARN(kTarget, "[invalidate_session_key] failed to reload disk auth (non-fatal): {}",
              stored.error().full_text());
  } else if (!*stored) {
    TLOG_DEBUG(kTarget, "[invalidate_session_key] disk auth already cleared, skipping disk update");
  } else {
    // The mark goes onto the login just read from disk. Saving memory's copy instead would put old
    // tokens back if another process had rotated them.
    CloudAuth marked = std::move(**stored);
    marked.session_key_expires_at = now() - kInvalidationOffset;
    if (auto st = co_await save_cloud_auth_async(marked); !st)
      TLOG_WARN(kTarget, "[invalidate_session_key] persist failed (non-fatal): {}", st.error().full_text());
  }
}

}  // namespace tarvo::auth

namespace tarvo::auth {

async::Task<client::AuthResult<std::vector<client::AvailableModel>>> AuthManager::get_available_models() {
  auto key = co_await get_session_key();
  if (!key) co_return client::auth_fail(std::move(key.error()));
  auto listed = co_await client::list_models(http_client_, std::move(*key));
  // An error with another status, or with none, does not show that the key was refused, so it is
  // returned just like a success, with no second request.
  if (listed || listed.error().api_status() != std::optional<std::uint16_t>(401)) co_return listed;
  // A key the service already dropped: renewed once, then its answer stands, whatever it is.
  TLOG_WARN(kTarget,
            "[get_available_models] list_models returned 401; refreshing session_key and retrying once: {}",
            listed.error().message());
  co_await invalidate_session_key();
  auto renewed = co_await get_session_key();
  if (!renewed) co_return client::auth_fail(std::move(renewed.error()));
  co_return co_await client::list_models(http_client_, std::move(*renewed));
}

}  // namespace tarvo::auth
