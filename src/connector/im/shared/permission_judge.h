#pragma once
// The permission reply judge: one model request classifies a chat reply to a pending permission request
// (allow once, allow always with an optional folder scope, deny, cancel; a new turn; a question about
// the request; unclear). It never fails: a failed, late or unusable answer becomes Unclear with a text for
// the chat. `scope_covering_request` checks a folder the user named against the path the tool asked for.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/clock.h"
#include "common/async/task_fwd.h"
#include "storage/app_settings.h"

namespace tarvo::llm {
struct LlmGateway;
}

namespace tarvo::connector::im::shared {

enum class PermissionReplyDecision { AllowOnce, AllowAlways, Deny, Cancel };
const char* permission_reply_decision_name(PermissionReplyDecision decision);  // "AllowOnce", ...

namespace intent {
struct Resolve {
  PermissionReplyDecision decision = PermissionReplyDecision::AllowOnce;
  std::optional<std::string> scope;
  std::string reason;
  bool operator==(const Resolve&) const = default;
};
struct NewTurn {
  std::string reason;
  bool operator==(const NewTurn&) const = default;
};
struct ClarifyPending {
  std::string message;
  bool operator==(const ClarifyPending&) const = default;
};
struct Unclear {
  std::string message;
  bool operator==(const Unclear&) const = default;
};
}  // namespace intent
using PermissionReplyIntent =
    std::variant<intent::Resolve, intent::NewTurn, intent::ClarifyPending, intent::Unclear>;

// `Resolve { decision: AllowOnce, scope: Some("x"), reason: "r" }` and the like.
std::string permission_intent_debug(const PermissionReplyIntent& intent);

inline constexpr const char* kJudgeFailedText = "语义解析暂时失败了，请稍后重试。";
inline constexpr const char* kJudgeNoStructureText = "语义解析没有返回有效结构，请稍后重试。";
inline constexpr const char* kJudgeUnclearText = "我没法确认这是授权、拒绝，还是一个新任务。请换句话说明。";
inline constexpr const char* kJudgeClarifyText = "这次是在等待你确认是否允许执行当前工具请求。";
inline constexpr const char* kJudgeDefaultReason = "judge result";
inline constexpr std::chrono::seconds kJudgeTimeout{30};

// What is judged: the pending request as the user saw it and the reply, untrimmed.
struct PermissionJudgeInput {
  std::string model_override;
  std::string tool_name;
  std::string ask_message;
  std::vector<std::string> suggestions;
  std::optional<std::string> path_auth_scope;
  std::optional<std::string> requested_path;
  std::string reply_text;
};

class PermissionReplyJudge {
 public:
  virtual ~PermissionReplyJudge() = default;
  virtual async::Task<PermissionReplyIntent> judge(PermissionJudgeInput input) = 0;
};

// Both callers go through here.
async::Task<PermissionReplyIntent> judge_permission_reply(std::shared_ptr<PermissionReplyJudge> judge,
                                                          PermissionJudgeInput input);

// The judge that asks the user's model through the gateway; the settings are read at each call.
class LlmPermissionJudge final : public PermissionReplyJudge {
 public:
  using SettingsSource = std::function<storage::AppSettings()>;
  LlmPermissionJudge(std::shared_ptr<const llm::LlmGateway> gateway, SettingsSource settings,
                     async::Clock& clock = async::system_clock())
      : gateway_(std::move(gateway)), settings_(std::move(settings)), clock_(&clock) {}
  async::Task<PermissionReplyIntent> judge(PermissionJudgeInput input) override;

 private:
  std::shared_ptr<const llm::LlmGateway> gateway_;
  SettingsSource settings_;
  async::Clock* clock_;
};

// The request's parts, for checks: the compact sorted user message and the tool's schema.
std::string permission_judge_user_message(const PermissionJudgeInput& input);
nlohmann::json permission_judge_tool_schema();

// From an object (members by name) or an array of exactly five elements; none when unusable.
std::optional<PermissionReplyIntent> permission_intent_from_json(const nlohmann::json& value);
// The model's text answer: trimmed, one leading ```json (lower case) or ``` fence and a trailing ``` taken
// off.
std::optional<PermissionReplyIntent> permission_intent_from_text(std::string_view text);

// The scope to grant for an allow-always answer naming `scope_text`, as kind + ":" + canonical folder, or
// none when it does not cover the request (or the request has no path scope).
std::optional<std::string> scope_covering_request(std::string_view scope_text,
                                                  const std::optional<std::string>& path_auth_scope,
                                                  const std::optional<std::string>& requested_path);
// The request's own path as a scope: none without a requested path.
std::optional<std::string> deny_scope_for_request(const std::optional<std::string>& requested_path,
                                                  const std::optional<std::string>& path_auth_scope);

}  // namespace tarvo::connector::im::shared
