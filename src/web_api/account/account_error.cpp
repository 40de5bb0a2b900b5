#include "web_api/account/account_error.h"

namespace tarvo::web_api {

ApiError api_error_from_account_error(const auth::client::AuthError& error) {
  if (error.is_session_required()) return ApiError::with_status(error.message(), "auth_error", 401);
  if (const auto& api = error.api()) {
    const std::uint16_t status = api->status >= 100 && api->status <= 999 ? api->status : 502;
    if (api->retry_after_seconds)
      return ApiError::retryable(api->message, api->code, *api->retry_after_seconds, status);
    return ApiError::with_status(api->message, api->code, status);
  }
  return ApiError::with_status(error.message(), std::nullopt, 502);
}

}  // namespace tarvo::web_api
