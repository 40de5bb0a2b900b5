/*
 * Fetches an optional prompt text from the account's cloud and wraps it as a section for the
 * system prompt. fetch_emergency_system_prompt first obtains a session key, then runs the blocking
 * request on the pool, since the request must not hold up the coroutine's thread. The request
 * function reports failures as errors; the coroutine gathers them in one result, logs a warning
 * and answers nothing, so its callers cannot tell a failure from a prompt that is not set.
 */
#include "server/turn_host/emergency_prompt.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "auth/auth_manager.h"
#include "auth/client/auth_error.h"
#include "auth/cloud_endpoints.h"
#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "llm/gateway.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "server/turn_host/log_target.h"

namespace tarvo::server::turn_host {

namespace {
constexpr std::string_view kTarget = kChatRuntimeLogTarget;
}  // namespace

Result<std::optional<std::string>> request_emergency_system_prompt(const net::HttpClient& client,
                                                                   const std::string& tenant_base,
                                                                   const std::string& session_key) {
  auto request = net::HttpRequest::get(tenant_base + kClientRuntimeConfigPath);
  request.headers.set("Authorization", "Bearer " + session_key);
  auto response = client.send(std::move(request));
  if (!response) return fail(response.error().message());
  if (!response->is_success())
    return fail(
        auth::client::auth_api_error_from_response(static_cast<std::uint16_t>(response->status()), response->body)
            .message());
  auto body = nlohmann::json::parse(response->body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return fail("Failed to parse client runtime config: " +
                std::string(body.is_discarded() ? "body is not JSON" : "body is not a JSON object"));
  auto it = body.find("emergency_system_prompt");
  // An absent or null member means that no prompt is set and counts as success; a member of
  // another type is an error.
  if (it == body.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return fail("Failed to parse client runtime config: emergency_system_prompt is not a string");
  // Trimming comes before the empty test, so a prompt of blanks and line breaks counts as none.
  auto prompt = std::string(unicode::trim_ascii(it->get_ref<const std::string&>()));
  if (prompt.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(prompt)};
}

async::Task<std::optional<std::string>> fetch_emergency_system_prompt(std::shared_ptr<auth::AuthManager> auth,
                                                                      bool beta_build,
                                                                      std::shared_ptr<llm::SessionKeySource> keys) {
  // Starts as a failure so that a missing account manager takes the same warning path as a failed
  // request.
  Result<std::optional<std::string>> outcome = fail("no account manager");
  if (auth) {
    Result<std::string> key = fail("no session key");
    // A given key source is decisive: when it fails, the account manager's own key is not tried in
    // its place.
    if (keys) {
      key = co_await keys->get_session_key();
    } else if (auto own = co_await auth->get_session_key(); own) {
      key = std::move(*own);
    } else {
      key = fail(own.error().message());
    }
    if (!key) {
      outcome = fail(key.error().message());
    } else {
      auto base = auth::resolve_cloud_base_urls(beta_build).tenant;
      std::string session_key = *key;
      // Named before the await: g++ 12 destroys a capturing temporary in a co_await expression twice.
      auto request = [auth, base, session_key] {
        return request_emergency_system_prompt(auth->http_client(), base, session_key);
      };
      outcome = co_await async::run_blocking(std::move(request));
    }
  }
  if (!outcome) {
    TLOG_WARN(kTarget, "[build_system_prompt] emergency system prompt unavailable; continuing without it: {}",
              outcome.error().message());
    co_return std::nullopt;
  }
  co_return std::move(*outcome);
}

std::string emergency_prompt_block(const std::string& prompt) {
  // Both tags are written whatever the text is, so leaving the section out is the caller's
  // decision.
  return "<ops_emergency_system_prompt>\n" + prompt + "\n</ops_emergency_system_prompt>";
}

}  // namespace tarvo::server::turn_host
