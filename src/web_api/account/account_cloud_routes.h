#pragma once
// The account routes that ask the cloud for the front end: the account's model list (one session-key
// renewal after a 401) and the verification code sent to a phone or an e-mail address (signed out, no
// credential).
#include <memory>

#include "common/async/task_fwd.h"
#include "net/http_server.h"
#include "web_api/account/account_routes.h"

namespace tarvo::web_api {

async::Task<net::ServerResponse> get_account_models(AccountServices services,
                                                    std::shared_ptr<WebServerState> state,
                                                    net::ServerRequest request);
async::Task<net::ServerResponse> post_account_verification_codes_by_method(
    AccountServices services, std::shared_ptr<WebServerState> state, net::ServerRequest request);

}  // namespace tarvo::web_api
