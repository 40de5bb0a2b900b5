#include "llm/gateway_auth.h"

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
  async::Task<void> invalidate_session_key() override { co_await manager_->invalidate_session_key(); }
  bool is_session_key_refusal(const Error& error) const override {
    return auth::is_session_key_auth_error(error);
  }
  std::string failure_text(const Error& error) const override { return auth::auth_error_message(error); }

 private:
  std::shared_ptr<auth::AuthManager> manager_;
};

}  // namespace

std::shared_ptr<SessionKeySource> auth_session_keys(std::shared_ptr<auth::AuthManager> manager) {
  return std::make_shared<AuthManagerKeys>(std::move(manager));
}

}  // namespace tarvo::llm
