#pragma once
// The account routes that ask the cloud for the front end: the account's model list (one session-key
// renewal after a 401) and the verification code sent to a phone or an e-mail address (signed out, no
// credential).
#include <memory>
#include <string>

#include "common/async/task_fwd.h"
#include "common/json_record.h"
#include "net/http_server.h"
#include "web_api/account/account_routes.h"

namespace tarvo::web_api {

struct VerificationCodeRequest {
  std::string identifier;
  static auto json_record() {
    return tarvo::record("VerificationCodeRequest",
                         tarvo::field("identifier", &VerificationCodeRequest::identifier));
  }
};
using VerificationCodeInput = RouteInputs<BodyOf<VerificationCodeRequest>, 1>;  // method

AccountRouteHandler<NoInput, 0> get_account_models;
AccountRouteHandler<BodyOf<VerificationCodeRequest>, 1> post_account_verification_codes_by_method;

}  // namespace tarvo::web_api
