#pragma once
// The error answer of the routes that forward a request to the account service for the signed-in user
// (billing, recharge orders): a missing login is 401 "auth_error", a refusal by the service keeps its status,
// code and retry wait, anything else is 502.
#include "auth/client/auth_error.h"
#include "web_api/http/api_error.h"

namespace tarvo::web_api {

ApiError api_error_from_account_error(const auth::client::AuthError& error);

}  // namespace tarvo::web_api
