/*
 * Adapts the AuthManager to the SessionKeySource interface through which the gateway entries
 * obtain keys. One adapter passes requests straight to the manager; the other is bound to a tenant
 * and user pair and wraps the key request in identity checks. Both share ownership of the manager,
 * so a source held by a long call keeps it alive. Failures come back as error values, which
 * failure_text turns into words for the user.
 */
#include "llm/gateway_auth.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "auth/auth_manager.h"
#include "auth/session_key_errors.h"
#include "common/async/task.h"

namespace tarvo::llm {

namespace {

class AuthManagerKeys final : public SessionKeySource {
 public:
  explicit AuthManagerKeys(std::shared_ptr<auth::AuthManager> manager) : manager_(std::move(manager)) {}

  async::Task<Result<std::string>> get_session_key() override {
    auto key = co_await manager_->get_session_key();
    if (!key) co_return tl::unexpected(Error(std::move(key.error())));
    co_return std::move(*key);
  }
  // Called for a key the cloud refused: it is renewed at once.
  async::Task<void> invalidate_session_key() override { co_await manager_->invalidate_refused_session_key(); }
  bool is_session_key_refusal(const Error& error) const override {
    return auth::is_session_key_auth_error(error);
  }
  std::string failure_text(const Error& error) const override { return auth::auth_error_message(error); }

 private:
  std::shared_ptr<auth::AuthManager> manager_;
};

// The keys of one account: the login is checked before the key is asked for and again after, with no
// sign-in or sign-out between the two (the manager's generation unchanged).
class AccountKeys final : public SessionKeySource {
 public:
  AccountKeys(std::shared_ptr<auth::AuthManager> manager, std::pair<std::int64_t, std::int64_t> owner,
              std::optional<CancelToken> leaving)
      : manager_(std::move(manager)), owner_(owner), leaving_(std::move(leaving)) {}

  async::Task<Result<std::string>> get_session_key() override {
    // Read before the first suspension, so that a sign-out and sign-in during any of the awaits
    // below shows up as a different number. Comparing the ids is not enough: if the same account
    // leaves and returns, before and after are equal although the key belongs to a new session.
    const std::uint64_t generation = manager_->credential_generation();
    if (has_left()) co_return fail(kOwnerSignedOutText);
    const auto before = co_await manager_->current_account_ids();
    if (before != owner_) co_return fail(kOwnerSignedOutText);
    auto key = co_await manager_->get_session_key();
    if (!key) co_return tl::unexpected(Error(std::move(key.error())));
    const auto after = co_await manager_->current_account_ids();
    // The key is already in hand here but is dropped unless all three checks pass, since the login
    // may have changed while it was being fetched.
    if (manager_->credential_generation() != generation || after != owner_ || has_left())
      co_return fail(kOwnerSignedOutText);
    co_return std::move(*key);
  }
  async::Task<void> invalidate_session_key() override {
    // Another account's key (or the next session's) is not this one's to expire.
    if (has_left()) co_return;
    const auto now = co_await manager_->current_account_ids();
    if (now != owner_) co_return;
    co_await manager_->invalidate_refused_session_key();
  }
  bool is_session_key_refusal(const Error& error) const override {
    return auth::is_session_key_auth_error(error);
  }
  std::string failure_text(const Error& error) const override { return auth::auth_error_message(error); }

 private:
  // Without a token this is false, and only the ids and the generation guard the key.
  bool has_left() const { return leaving_ && leaving_->is_cancelled(); }

  std::shared_ptr<auth::AuthManager> manager_;
  // The constructor always fills this, so an empty optional compared with it is unequal and is
  // refused like another account.
  std::optional<std::pair<std::int64_t, std::int64_t>> owner_;
  std::optional<CancelToken> leaving_;
};

}  // namespace

std::shared_ptr<SessionKeySource> account_session_keys(std::shared_ptr<auth::AuthManager> manager,
                                                       std::int64_t tenant_id, std::int64_t user_id,
                                                       std::optional<CancelToken> leaving) {
  return std::make_shared<AccountKeys>(std::move(manager), std::make_pair(tenant_id, user_id), std::move(leaving));
}

std::shared_ptr<SessionKeySource> auth_session_keys(std::shared_ptr<auth::AuthManager> manager) {
  return std::make_shared<AuthManagerKeys>(std::move(manager));
}

}  // namespace tarvo::llm
