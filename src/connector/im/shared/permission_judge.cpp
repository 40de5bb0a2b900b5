#include "connector/im/shared/permission_judge.h"

#include <array>

#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/json.h"
#include "common/unicode.h"
#include "llm/gateway.h"
#include "logging/logging.h"
#include "runtime/tools/path_access_policy.h"

namespace tarvo::connector::im::shared {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "app_lib::connector::im::ask";
constexpr const char* kSystemText = "Return exactly one PermissionReplyIntent tool call. No prose.";
constexpr const char* kToolName = "PermissionReplyIntent";

std::string optional_debug(const std::optional<std::string>& text) {
  return text ? "Some(" + json_quote(*text) + ")" : "None";
}

std::optional<PermissionReplyDecision> decision_from_wire(const std::string& text) {
  if (text == "allow_once") return PermissionReplyDecision::AllowOnce;
  if (text == "allow_always") return PermissionReplyDecision::AllowAlways;
  if (text == "deny") return PermissionReplyDecision::Deny;
  if (text == "cancel") return PermissionReplyDecision::Cancel;
  return std::nullopt;
}

struct JudgeJson {
  std::string intent;
  std::optional<std::string> decision, scope, reason, message;
};

// A string or null (or absent): false for any other type.
bool optional_text(const nlohmann::json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

std::optional<JudgeJson> read_judge_json(const nlohmann::json& value) {
  JudgeJson out;
  static constexpr std::array<const char*, 4> kOptional = {"decision", "scope", "reason", "message"};
  std::array<std::optional<std::string>*, 4> slots = {&out.decision, &out.scope, &out.reason, &out.message};
  if (value.is_object()) {
    auto intent = value.find("intent");
    if (intent == value.end() || !intent->is_string()) return std::nullopt;
    out.intent = intent->get<std::string>();
    for (std::size_t i = 0; i < kOptional.size(); ++i)
      if (auto it = value.find(kOptional[i]); it != value.end() && !optional_text(*it, *slots[i]))
        return std::nullopt;
    return out;
  }
  if (value.is_array() && value.size() == 5) {
    if (!value[0].is_string()) return std::nullopt;
    out.intent = value[0].get<std::string>();
    for (std::size_t i = 0; i < kOptional.size(); ++i)
      if (!optional_text(value[i + 1], *slots[i])) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

bool is_scope_trim_char(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U',':
    case U';':
    case U'`':
    case U'\u201C':
    case U'\u201D':
    case U'\u3002':
    case U'\uFF0C':
    case U'\uFF1B':
      return true;
    default:
      return unicode::is_white_space(c);
  }
}

// Takes white space, quotes and the listed punctuation off both ends, repeatedly.
std::string clean_scope_text(std::string_view text) {
  std::vector<std::pair<std::size_t, char32_t>> scalars;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    scalars.emplace_back(at, unicode::next_scalar(text, pos));
  }
  std::size_t first = 0;
  std::size_t last = scalars.size();
  while (first < last && is_scope_trim_char(scalars[first].second)) ++first;
  while (last > first && is_scope_trim_char(scalars[last - 1].second)) --last;
  if (first == last) return {};
  const std::size_t begin = scalars[first].first;
  const std::size_t end = last < scalars.size() ? scalars[last].first : text.size();
  return std::string(text.substr(begin, end - begin));
}

bool covered_by(const fs::path& path, const fs::path& scope) {
  auto p = path.begin();
  for (auto s = scope.begin(); s != scope.end(); ++s, ++p) {
    if (s->empty() && std::next(s) == scope.end()) break;  // a trailing separator
    if (p == path.end() || *p != *s) return false;
  }
  return true;
}

}  // namespace

const char* permission_reply_decision_name(PermissionReplyDecision decision) {
  switch (decision) {
    case PermissionReplyDecision::AllowOnce:
      return "AllowOnce";
    case PermissionReplyDecision::AllowAlways:
      return "AllowAlways";
    case PermissionReplyDecision::Deny:
      return "Deny";
    case PermissionReplyDecision::Cancel:
      return "Cancel";
  }
  return "AllowOnce";
}

std::string permission_intent_debug(const PermissionReplyIntent& intent) {
  if (const auto* r = std::get_if<intent::Resolve>(&intent))
    return std::string("Resolve { decision: ") + permission_reply_decision_name(r->decision) +
           ", scope: " + optional_debug(r->scope) + ", reason: " + json_quote(r->reason) + " }";
  if (const auto* n = std::get_if<intent::NewTurn>(&intent))
    return "NewTurn { reason: " + json_quote(n->reason) + " }";
  if (const auto* c = std::get_if<intent::ClarifyPending>(&intent))
    return "ClarifyPending { message: " + json_quote(c->message) + " }";
  return "Unclear { message: " + json_quote(std::get<intent::Unclear>(intent).message) + " }";
}

std::optional<PermissionReplyIntent> permission_intent_from_json(const nlohmann::json& value) {
  auto read = read_judge_json(value);
  if (!read) return std::nullopt;
  std::string reason = read->reason.value_or(kJudgeDefaultReason);
  if (read->intent == "unclear") return intent::Unclear{read->message.value_or(kJudgeUnclearText)};
  if (read->intent == "new_turn") return intent::NewTurn{std::move(reason)};
  if (read->intent == "clarify_pending")
    return intent::ClarifyPending{read->message.value_or(kJudgeClarifyText)};
  if (read->intent == "resolve_permission") {
    if (!read->decision) return std::nullopt;
    auto decision = decision_from_wire(*read->decision);
    if (!decision) return std::nullopt;
    return intent::Resolve{*decision, std::move(read->scope), std::move(reason)};
  }
  return std::nullopt;
}

std::optional<PermissionReplyIntent> permission_intent_from_text(std::string_view text) {
  std::string_view rest = unicode::trim(text);
  if (rest.starts_with("```json"))
    rest.remove_prefix(7);
  else if (rest.starts_with("```"))
    rest.remove_prefix(3);
  if (rest.ends_with("```")) rest.remove_suffix(3);
  rest = unicode::trim(rest);
  auto parsed = parse_json(rest);
  if (!parsed) return std::nullopt;
  return permission_intent_from_json(*parsed);
}

std::string permission_judge_user_message(const PermissionJudgeInput& input) {
  nlohmann::json suggestions = nlohmann::json::array();
  for (const auto& s : input.suggestions) suggestions.push_back(s);
  nlohmann::json pending = {
      {"askMessage", input.ask_message},
      {"currentPathAuthScope",
       input.path_auth_scope ? nlohmann::json(*input.path_auth_scope) : nlohmann::json()},
      {"kind", "permission"},
      {"requestedPath", input.requested_path ? nlohmann::json(*input.requested_path) : nlohmann::json()},
      {"suggestions", std::move(suggestions)},
      {"toolName", input.tool_name}};
  return to_json_text(nlohmann::json{{"pending", std::move(pending)}, {"userReply", input.reply_text}});
}

nlohmann::json permission_judge_tool_schema() {
  using J = nlohmann::json;
  J properties = J::object();
  properties["intent"] = {{"type", "string"},
                          {"enum", {"resolve_permission", "new_turn", "clarify_pending", "unclear"}}};
  properties["decision"] = {{"type", {"string", "null"}},
                            {"enum", {"allow_once", "allow_always", "deny", "cancel", nullptr}}};
  properties["scope"] = {{"type", {"string", "null"}}};
  properties["reason"] = {{"type", "string"}};
  properties["message"] = {{"type", {"string", "null"}}};
  return J{{"type", "object"},
           {"additionalProperties", false},
           {"required", {"intent", "reason"}},
           {"properties", std::move(properties)}};
}

async::Task<PermissionReplyIntent> judge_permission_reply(std::shared_ptr<PermissionReplyJudge> judge,
                                                          PermissionJudgeInput input) {
  co_return co_await judge->judge(std::move(input));
}

async::Task<PermissionReplyIntent> LlmPermissionJudge::judge(PermissionJudgeInput input) {
  storage::AppSettings settings = settings_ ? settings_() : storage::default_app_settings();
  if (!unicode::trim(input.model_override).empty()) settings.primary_model = input.model_override;
  settings.cloud_model_type = "chat";
  settings.thinking_type = "disabled";

  std::vector<llm::ChatMessage> messages{
      llm::ChatMessage::make("user", permission_judge_user_message(input))};
  std::optional<std::vector<llm::ToolDefinition>> tools = std::vector<llm::ToolDefinition>{
      {kToolName, "Build the program intent for one pending permission reply.",
       permission_judge_tool_schema()}};
  std::optional<std::string> system = std::string(kSystemText);
  std::optional<std::string> no_leading;
  if (!gateway_) co_return intent::Unclear{kJudgeFailedText};
  auto call = [](std::vector<llm::ChatMessage> m, std::optional<std::vector<llm::ToolDefinition>> t,
                 std::shared_ptr<const llm::LlmGateway> g, storage::AppSettings s,
                 std::optional<std::string> sys) -> async::Task<Result<llm::CompleteReply>> {
    auto reply = co_await llm::complete_message(std::move(m), std::move(t), *g, std::move(s), std::move(sys),
                                                std::nullopt);
    if (!reply) co_return fail(reply.error().message());
    co_return std::move(*reply);
  };
  auto answered = co_await async::with_timeout(
      call(std::move(messages), std::move(tools), gateway_, std::move(settings), std::move(system)),
      kJudgeTimeout, *clock_);
  (void)no_leading;
  if (!answered) co_return intent::Unclear{kJudgeFailedText};

  std::optional<PermissionReplyIntent> intent;
  auto named = std::find_if(answered->tool_calls.begin(), answered->tool_calls.end(),
                            [](const llm::ToolCall& c) { return c.name == kToolName; });
  if (named != answered->tool_calls.end())
    intent = permission_intent_from_json(named->arguments);
  else
    intent = permission_intent_from_text(answered->text);
  PermissionReplyIntent result =
      intent ? std::move(*intent) : PermissionReplyIntent(intent::Unclear{kJudgeNoStructureText});
  TLOG_INFO(kTarget,
            "[im-ask] permission judge result tool={} requested_path={} path_auth_scope={} intent={}",
            input.tool_name, optional_debug(input.requested_path), optional_debug(input.path_auth_scope),
            permission_intent_debug(result));
  co_return result;
}

std::optional<std::string> scope_covering_request(std::string_view scope_text,
                                                  const std::optional<std::string>& path_auth_scope,
                                                  const std::optional<std::string>& requested_path) {
  if (!path_auth_scope) return std::nullopt;
  std::string cleaned = clean_scope_text(scope_text);
  const std::size_t colon = path_auth_scope->find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string kind = path_auth_scope->substr(0, colon);
  if (kind != "pathwrite" && kind != "pathdelete" && kind != "path") return std::nullopt;
  for (const char* prefix : {"pathwrite:", "pathdelete:", "path:"}) {
    const std::string_view p(prefix);
    if (cleaned.starts_with(p)) {
      if (p.substr(0, p.size() - 1) != kind) return std::nullopt;
      cleaned = std::string(unicode::trim(std::string_view(cleaned).substr(p.size())));
      break;
    }
  }
  if (cleaned.empty()) return std::nullopt;
  auto scope = runtime::tools::canonicalize_nearest_existing(fs::path(cleaned));
  if (!scope) return std::nullopt;
  const std::string cover_text = requested_path ? *requested_path : path_auth_scope->substr(colon + 1);
  auto cover = runtime::tools::canonicalize_nearest_existing(fs::path(cover_text));
  if (!cover) return std::nullopt;
  if (!covered_by(*cover, *scope)) return std::nullopt;
  return kind + ":" + scope->string();
}

std::optional<std::string> deny_scope_for_request(const std::optional<std::string>& requested_path,
                                                  const std::optional<std::string>& path_auth_scope) {
  if (!requested_path) return std::nullopt;
  return scope_covering_request(*requested_path, path_auth_scope, requested_path);
}

}  // namespace tarvo::connector::im::shared
