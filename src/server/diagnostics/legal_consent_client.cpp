/*
 * Performs one request to the legal-requirements API on behalf of a fixed account. The account is
 * captured at the start, the path is checked, and a loop then fetches a key, sends, and decodes
 * the answer, running at most twice. Every wait on the key or the network can let the user switch
 * accounts, so the captured ids are compared with the current ones around these waits, and a
 * mismatch ends the call with the account-changed error.
 */
#include "server/diagnostics/legal_consent_client.h"
#include "common/not_signed_in.h"

#include <utility>

#include "auth/auth_manager.h"
#include "auth/cloud_endpoints.h"
#include "common/async/task.h"
#include "common/program_version.h"
#include "llm/gateway.h"
#include "llm/gateway_auth.h"
#include "logging/logging_http_trace.h"
#include "net/http_client.h"
#include "net/http_client_async.h"

namespace tarvo::server::diagnostics {

namespace cs = cloud_storage;
using nlohmann::json;

namespace {

cs::CloudError failure(std::string_view text) { return cs::CloudError::message(std::string(text)); }

using Account = std::pair<std::int64_t, std::int64_t>;

// The signed-in account is still the one the call started for.
async::Task<bool> same_account(std::shared_ptr<auth::AuthManager> auth, Account captured) {
  auto now = co_await auth->current_account_ids();
  // Nobody signed in compares as false, so a sign-out is treated like a switch.
  co_return now&&* now == captured;
}

}  // namespace

Result<std::string> normalize_legal_path(std::string_view path) {
  return cs::normalize_cloud_api_path(kLegalApiRoot, path, kLegalInvalidPathText);
}

async::Task<cs::CloudResult<json>> legal_consent_request(std::shared_ptr<auth::AuthManager> auth,
                                                         net::HttpMethod method, std::string path,
                                                         std::optional<json> body,
                                                         LegalRequestTimeouts limits,
                                                         std::optional<Account> owner) {
  // The checks run in a fixed order: sign-in, owner, then path. A signed-out caller with a bad
  // path is therefore told of the sign-in.
  if (!auth) co_return tl::unexpected(failure(kNotSignedInText));
  auto account = co_await auth->current_account_ids();
  if (!account) co_return tl::unexpected(failure(kNotSignedInText));
  if (owner && *owner != *account) co_return tl::unexpected(failure(kLegalAccountChangedText));
  const Account captured = *account;
  // Keys had and renewed for this account only: after a switch they fail, never hand out the next one's.
  const auto keys = llm::account_session_keys(auth, captured.first, captured.second);

  auto normalized = normalize_legal_path(path);
  if (!normalized) co_return tl::unexpected(failure(normalized.error().message()));
  const std::string url = auth::resolve_cloud_base_urls(is_beta_version()).tenant + *normalized;

  net::HttpClientOptions options;
  options.connect_timeout = limits.connect;
  options.timeout = limits.total;
  auto built = net::HttpClient::build(options);
  if (!built) co_return tl::unexpected(failure("legal-consent HTTP client configuration must be valid"));
  const net::HttpClient client = logging::build_traced_http_client(*built);

  // Allows a single repeat, so a service that keeps answering 401 cannot hold the loop.
  bool retried = false;
  for (;;) {
    if (!co_await same_account(auth, captured)) co_return tl::unexpected(failure(kLegalAccountChangedText));
    auto key = co_await keys->get_session_key();
    // The owner's sign-out is told apart by its text and reported as an account change; other key
    // failures keep their own message.
    if (!key && key.error().message() == llm::kOwnerSignedOutText)
      co_return tl::unexpected(failure(kLegalAccountChangedText));
    if (!key) co_return tl::unexpected(cs::CloudError::from(Error(key.error().message())));
    if (!co_await same_account(auth, captured)) co_return tl::unexpected(failure(kLegalAccountChangedText));

    // Built afresh in each round, because the send consumes the request and the repeat needs the
    // new key in its headers.
    net::HttpRequest request = net::HttpRequest::make(method, url);
    cs::add_cloud_device_headers(request, *key, auth->device_id());
    if (body) request.json(body->dump());
    auto answer = co_await net::async_send(client, std::move(request));
    if (!answer) co_return tl::unexpected(cs::CloudError::from_http(answer.error()));

    if (answer->status() == 401 && !retried) {
      if (!co_await same_account(auth, captured)) co_return tl::unexpected(failure(kLegalAccountChangedText));
      retried = true;
      // Drops the refused key, so the next round asks the source again instead of reusing it.
      co_await keys->invalidate_session_key();
      continue;
    }
    // The answer is the old account's when the account changed meanwhile: it is dropped.
    if (!co_await same_account(auth, captured)) co_return tl::unexpected(failure(kLegalAccountChangedText));
    // A second 401 also ends here and is decoded like any other answer.
    co_return cs::decode_cloud_storage_response(*answer, kLegalFallbackErrorText);
  }
}

}  // namespace tarvo::server::diagnostics
