/*
 * Finds the live session that holds a pending permission request or interaction, hands it the
 * user's decision, and lists what is still pending as JSON. Both finders wrap a lookup predicate
 * and pass it to find_session_holding, which walks the agent runtime cache under its mutex and
 * answers a shared pointer to the session. The approve and deny functions pack the answer into a
 * resolution for the runtime. The Telegram callback runs both stages in turn and maps the result
 * to an ApprovalCallbackOutcome. The listings skip that search and go through live_session.
 */
#include "web_api/runs/permission_decisions.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "agent_runtime/agent_runtime.h"
#include "common/async/task.h"
#include "common/json_record.h"
#include "runtime/permissions/pending_permission_request_store.h"
#include "runtime/tools/permission_result.h"
#include "runtime/run/interaction_control_plane.h"
#include "runtime/session/permission_resolution.h"
#include "runtime/session/session_runtime.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/runs/session_table.h"

namespace tarvo::web_api {

namespace {

constexpr const char* kPermissionNotInConversation = "待处理的权限请求不存在或不属于该对话";
constexpr const char* kPermissionExpired = "待处理的权限请求不存在或已过期";
constexpr const char* kInteractionNotInConversation = "待处理的用户交互不存在或不属于该对话";
constexpr const char* kInteractionExpired = "待处理的用户交互不存在或已过期";

// The live session that `holds` the item, looked for under the given conversation only when one is named.
// The table is keyed by conversation id and each session serves its own conversation, so a session's items
// are listed under the id it is filed under.
async::Task<ApiResult<std::shared_ptr<runtime::session::SessionRuntime>>> find_session_holding(
    std::shared_ptr<WebApiState> state, std::optional<std::string> conversation_id,
    std::function<bool(runtime::session::SessionRuntime&, const std::string&)> holds, const char* not_in_conversation,
    const char* expired) {
  if (auto cache = agent_slots(*state).agent_runtime_cache) {
    // The mutex keeps the entries in place during the walk. The predicate runs while it is held,
    // so it must not wait for this mutex itself. The shared pointer returned keeps the session
    // alive after the guard is gone, even if its cache entry is removed.
    auto guard = co_await cache->mutex.lock();
    for (auto& [id, entry] : cache->entries) {
      if (conversation_id && id != *conversation_id) continue;
      if (!entry.runtime || !entry.runtime->session) continue;
      if (holds(*entry.runtime->session, id)) co_return entry.runtime->session;
    }
  }
  // Also reached when there is no cache or the matching entry has no session. The text depends
  // only on whether a conversation was named, so a named conversation without a live session gets
  // the same answer as one that lacks the item.
  co_return tl::unexpected(unprocessable_error(conversation_id ? not_in_conversation : expired));
}

}  // namespace

std::optional<runtime::permissions::RuleSource> permission_destination_from_name(const std::string& name) {
  using S = runtime::permissions::RuleSource;
  if (name == "session") return S::Session;
  if (name == "workspace") return S::Workspace;
  if (name == "user") return S::User;
  // Matching is case-sensitive, so "User" ends here and the caller must handle the missing
  // destination.
  return std::nullopt;
}

async::Task<ApiResult<std::shared_ptr<runtime::session::SessionRuntime>>> find_permission_request_session(
    std::shared_ptr<WebApiState> state, std::string tool_call_id, std::optional<std::string> conversation_id) {
  // The id is captured by value because this function only builds the task and may return before
  // the search has finished; a reference to the parameter could dangle. A session without a
  // permission store counts as not holding the request.
  auto holds = [tool_call_id](runtime::session::SessionRuntime& session, const std::string& id) {
    return session.pending_permissions &&
           std::ranges::any_of(session.pending_permissions->list_pending_permission_request_records(id),
                               [&](const auto& r) { return r.tool_call_id == tool_call_id; });
  };
  return find_session_holding(std::move(state), std::move(conversation_id), std::move(holds),
                              kPermissionNotInConversation, kPermissionExpired);
}

async::Task<ApiResult<std::shared_ptr<runtime::session::SessionRuntime>>> find_interaction_session(
    std::shared_ptr<WebApiState> state, std::optional<std::string> conversation_id, std::string interaction_id) {
  // The id is copied for the same reason as in the permission lookup. Records are matched by
  // interaction_id, not by the tool call id they also carry.
  auto holds = [interaction_id](runtime::session::SessionRuntime& session, const std::string& id) {
    return session.interactions &&
           std::ranges::any_of(session.interactions->list_conversation_interactions(id),
                               [&](const auto& r) { return r.interaction_id == interaction_id; });
  };
  return find_session_holding(std::move(state), std::move(conversation_id), std::move(holds),
                              kInteractionNotInConversation, kInteractionExpired);
}

Status approve_permission_request(runtime::session::SessionRuntime& session, const std::string& tool_call_id,
                                  std::optional<nlohmann::json> updated_input, bool remember,
                                  std::optional<runtime::permissions::RuleSource> destination,
                                  std::optional<std::string> message) {
  runtime::permissions::resolution::Approve approve;
  approve.message = std::move(message);
  approve.updated_input = std::move(updated_input);
  approve.remember = remember;
  approve.destination = destination;
  return runtime::session::resolve_permission_request(session, tool_call_id, std::move(approve));
}

Status deny_permission_request(runtime::session::SessionRuntime& session, const std::string& tool_call_id,
                               std::optional<std::string> message, bool remember,
                               std::optional<runtime::permissions::RuleSource> destination) {
  runtime::permissions::resolution::Deny deny;
  // Only a missing message gets the default text; an empty one is passed on as it is.
  deny.message = message.value_or(kDeniedByUserText);
  deny.remember = remember;
  deny.destination = destination;
  return runtime::session::resolve_permission_request(session, tool_call_id, std::move(deny));
}

TelegramPermissionCallback telegram_permission_callback(std::weak_ptr<WebApiState> weak) {
  return [weak](std::string conversation_id, std::string tool_call_id,
                ApprovalChoice choice) -> async::Task<ApprovalCallbackOutcome> {
    using Kind = ApprovalCallbackOutcome::Kind;
    // The weak pointer lives in the function object, not in the coroutine's frame, so the callback
    // must still exist when this line runs. From here on the body uses only its parameters and
    // locals, and the locked pointer keeps the application state alive across the await.
    auto state = weak.lock();
    if (!state) co_return ApprovalCallbackOutcome{Kind::Expired, std::nullopt};
    std::optional<std::string> conversation = std::move(conversation_id);
    auto session = co_await find_permission_request_session(state, tool_call_id, std::move(conversation));
    if (!session) co_return ApprovalCallbackOutcome{Kind::Expired, std::nullopt};
    Status applied;
    switch (choice) {
      case ApprovalChoice::AllowOnce:
        applied = approve_permission_request(**session, tool_call_id, std::nullopt, false, std::nullopt, std::nullopt);
        break;
      // Remembered under the User source, whereas AllowOnce passes remember as false and no
      // destination.
      case ApprovalChoice::AllowAlways:
        applied = approve_permission_request(**session, tool_call_id, std::nullopt, true,
                                             runtime::permissions::RuleSource::User, std::nullopt);
        break;
      case ApprovalChoice::Deny:
        applied = deny_permission_request(**session, tool_call_id, std::string(kDeniedFromTelegramText), false,
                                          std::nullopt);
        break;
    }
    if (applied) co_return ApprovalCallbackOutcome{Kind::Submitted, std::nullopt};
    // The request can be resolved elsewhere between the search and the decision, since the cache
    // mutex is no longer held. That case is recognised by its error text, so this string must stay
    // in step with the one resolve_permission_request produces; otherwise a lost race would be
    // reported as Failed.
    if (applied.error().message().find("pending permission request not found") != std::string::npos)
      co_return ApprovalCallbackOutcome{Kind::Expired, std::nullopt};
    co_return ApprovalCallbackOutcome{Kind::Failed, applied.error()};
  };
}

async::Task<nlohmann::json> list_conversation_permission_requests(std::shared_ptr<WebApiState> state,
                                                                  std::string conversation_id) {
  nlohmann::json out = nlohmann::json::array();
  auto session = co_await live_session(state, conversation_id);
  if (!session || !session->pending_permissions) co_return out;
  for (const auto& r : session->pending_permissions->list_pending_permission_request_records(conversation_id)) {
    nlohmann::json options = nlohmann::json::array();
    for (auto source : r.remember_options) options.push_back(nlohmann::json(encode(source)));
    nlohmann::json view = nlohmann::json::object();
    view["conversationId"] = r.conversation_id;
    view["runId"] = r.run_id;
    view["toolCallId"] = r.tool_call_id;
    view["toolName"] = r.tool_name;
    view["message"] = r.message;
    view["mode"] = nlohmann::json(encode(r.mode));
    // No suggestions become null, while an empty rememberOptions stays [].
    view["suggestions"] = r.suggestions.empty() ? nlohmann::json() : nlohmann::json(r.suggestions);
    view["rememberOptions"] = std::move(options);
    view["defaultDestination"] =
        r.default_destination ? nlohmann::json(encode(*r.default_destination)) : nlohmann::json();
    const auto granted = runtime::tools::path_scope_directory(r.path_auth_scope);
    // The key is left out, not set to null, when the scope yields no directory, so readers must
    // test for its presence.
    if (granted) view["grantedDirectory"] = *granted;
    out.push_back(std::move(view));
  }
  co_return out;
}

async::Task<nlohmann::json> list_conversation_interactions(std::shared_ptr<WebApiState> state,
                                                           std::string conversation_id) {
  nlohmann::json out = nlohmann::json::array();
  auto session = co_await live_session(state, conversation_id);
  if (!session || !session->interactions) co_return out;
  for (const auto& r : session->interactions->list_conversation_interactions(conversation_id)) {
    // Each inner list is a pair that starts with a string, so nlohmann builds an object here and
    // not an array.
    out.push_back(nlohmann::json{{"conversationId", r.conversation_id},
                                 {"runId", r.run_id},
                                 {"interactionId", r.interaction_id},
                                 {"toolCallId", r.tool_call_id},
                                 {"toolName", r.tool_name},
                                 {"kind", r.kind},
                                 {"payload", r.payload}});
  }
  co_return out;
}

}  // namespace tarvo::web_api
