#pragma once
// The user's answers to the permission requests and questions a running turn waits on: finding the live
// session that holds one, and handing it the decision. The session table's lock is held while the sessions
// are searched and released before anything is resolved; the first resolution wins.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task_fwd.h"
#include "common/result.h"
#include "runtime/permissions/permission_rules.h"
#include "web_api/http/api_error.h"

namespace tarvo::runtime {
namespace session { struct SessionRuntime; }
}

namespace tarvo::web_api {

struct WebApiState;

inline constexpr const char* kDeniedByUserText = "Permission request denied by user.";
inline constexpr const char* kCancelledByUserText = "Permission request cancelled by user.";
inline constexpr const char* kDeniedFromTelegramText = "Permission request denied from Telegram approval card.";
inline constexpr const char* kInteractionCancelledText = "User cancelled.";

// "待处理的权限请求不存在或不属于该对话" with a conversation id, "待处理的权限请求不存在或已过期" without.
async::Task<ApiResult<std::shared_ptr<runtime::session::SessionRuntime>>> find_permission_request_session(
    std::shared_ptr<WebApiState> state, std::string tool_call_id, std::optional<std::string> conversation_id);
// "待处理的用户交互不存在或不属于该对话" / "待处理的用户交互不存在或已过期".
async::Task<ApiResult<std::shared_ptr<runtime::session::SessionRuntime>>> find_interaction_session(
    std::shared_ptr<WebApiState> state, std::optional<std::string> conversation_id, std::string interaction_id);

Status approve_permission_request(runtime::session::SessionRuntime& session, const std::string& tool_call_id,
                                  std::optional<nlohmann::json> updated_input, bool remember,
                                  std::optional<runtime::permissions::RuleSource> destination,
                                  std::optional<std::string> message);
// A missing message is "Permission request denied by user.".
Status deny_permission_request(runtime::session::SessionRuntime& session, const std::string& tool_call_id,
                               std::optional<std::string> message, bool remember,
                               std::optional<runtime::permissions::RuleSource> destination);

// "session", "workspace", "user", exactly.
std::optional<runtime::permissions::RuleSource> permission_destination_from_name(const std::string& name);

enum class ApprovalChoice { AllowOnce, AllowAlways, Deny };
struct ApprovalCallbackOutcome {
  enum class Kind { Expired, Submitted, Failed };
  Kind kind = Kind::Expired;
  std::optional<Error> error;  // Failed only
};
using TelegramPermissionCallback = std::function<async::Task<ApprovalCallbackOutcome>(
    std::string conversation_id, std::string tool_call_id, ApprovalChoice choice)>;
// Holds the state weakly; an answer that lost the race is Expired, not Failed.
TelegramPermissionCallback telegram_permission_callback(std::weak_ptr<WebApiState> state);

// The listings: nine keys per permission request, seven per interaction; [] without a live session.
async::Task<nlohmann::json> list_conversation_permission_requests(std::shared_ptr<WebApiState> state,
                                                                  std::string conversation_id);
async::Task<nlohmann::json> list_conversation_interactions(std::shared_ptr<WebApiState> state,
                                                           std::string conversation_id);

}  // namespace tarvo::web_api
