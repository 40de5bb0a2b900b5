#include "web_api/channels/feishu/feishu_card_action.h"

#include "common/async/task.h"
#include "common/unicode.h"
#include "connector/im/feishu/interactive.h"
#include "connector/im/shared/pending_answer.h"
#include "logging/logging.h"
#include "runtime/permissions/permission_rules.h"
#include "runtime/run/interaction_control_plane.h"
#include "runtime/session/session_runtime.h"
#include "web_api/runs/permission_decisions.h"
#include "web_api/web_api_state.h"

namespace tarvo::web_api {

namespace im = connector::im;
namespace feishu = connector::im::feishu;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "app_lib::web_api::channels::feishu";
constexpr const char* kUnknownText = "无法识别该操作";
constexpr const char* kWrongUserText = "只有发起请求的用户可以操作";
constexpr const char* kExpiredText = "该请求已处理或已过期";

const json* at(const json& root, const char* pointer) {
  json::json_pointer p(pointer);
  return root.contains(p) ? &root.at(p) : nullptr;
}

std::optional<std::string> trimmed_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string text(unicode::trim(it->get<std::string>()));
  if (text.empty()) return std::nullopt;
  return text;
}

std::string action_debug(const FeishuCardAction& action) {
  if (auto* p = std::get_if<feishu_action::Permission>(&action))
    return "Permission { session_id: \"" + p->session_id + "\", tool_call_id: \"" + p->tool_call_id +
           "\", decision: \"" + p->decision + "\", expected_sender_open_id: \"" + p->expected_sender_open_id +
           "\" }";
  const auto& q = std::get<feishu_action::UserQuestion>(action);
  return "UserQuestion { session_id: \"" + q.session_id + "\", interaction_id: \"" + q.interaction_id +
         "\", expected_sender_open_id: \"" + q.expected_sender_open_id +
         "\", form_value: " + q.form_value.dump() + " }";
}

struct Applied {
  std::string title;
  std::string body;
};

async::Task<Result<Applied>> apply_permission(std::shared_ptr<WebApiState> state,
                                              feishu_action::Permission p) {
  TLOG_INFO(kTarget, "[web-api/feishu] resolving permission session={} tool_call_id={} decision={}",
            p.session_id, p.tool_call_id, p.decision);
  std::optional<std::string> conversation = p.session_id;
  auto session = co_await find_permission_request_session(state, p.tool_call_id, std::move(conversation));
  if (!session) {
    TLOG_WARN(kTarget, "[feishu-card-trace] stage=pending_lookup_failed session={} tool_call_id={} error={}",
              p.session_id, p.tool_call_id, session.error().message);
    co_return fail(session.error().message);
  }
  TLOG_INFO(kTarget, "[feishu-card-trace] stage=pending_lookup_succeeded session={} tool_call_id={}",
            p.session_id, p.tool_call_id);
  using runtime::permissions::RuleSource;
  Status applied;
  std::string label;
  if (p.decision == "allow_once") {
    label = "仅本次允许";
    applied = approve_permission_request(**session, p.tool_call_id, std::nullopt, false, RuleSource::Session,
                                         std::nullopt);
  } else if (p.decision == "allow_always") {
    label = "永久允许";
    applied = approve_permission_request(**session, p.tool_call_id, std::nullopt, true, RuleSource::User,
                                         std::nullopt);
  } else if (p.decision == "deny") {
    label = "拒绝";
    applied = deny_permission_request(**session, p.tool_call_id, std::string(kFeishuDeniedText), false,
                                      RuleSource::Session);
  } else {
    co_return fail("unknown Feishu permission decision: " + p.decision);
  }
  if (!applied) co_return fail(applied.error());
  co_return Applied{"权限请求已处理", "已选择：**" + label + "**"};
}

async::Task<Result<Applied>> apply_question(std::shared_ptr<WebApiState> state,
                                            feishu_action::UserQuestion q) {
  std::optional<std::string> conversation = q.session_id;
  auto session = co_await find_interaction_session(state, std::move(conversation), q.interaction_id);
  if (!session) co_return fail(session.error().message);
  auto pending = (*session)->interactions->get_pending_interaction(q.interaction_id);
  if (!pending) co_return fail("Feishu question card is stale");
  auto questions = im::shared::parse_pending_questions(pending->payload);
  if (questions.empty()) co_return fail("Feishu question card has no valid questions");
  json answers = json::object();
  std::string raw;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const json* input = at(q.form_value, ("/question_" + std::to_string(i)).c_str());
    auto answer = input ? feishu_form_answer(*input) : std::nullopt;
    if (!answer) co_return fail("missing answer for " + questions[i].question);
    answers[questions[i].key] = *answer;
    if (i) raw += '\n';
    raw += *answer;
  }
  json value = {
      {"answers", answers},
      {"rawText", raw},
      {"annotations", {{"rawText", raw}, {"source", "feishuCardKit"}, {"answerMode", "structuredForm"}}}};
  Status submitted = (*session)->interactions->resolve_pending_interaction(
      q.interaction_id, runtime::run::interaction_answer::Submit{value});
  if (!submitted) co_return fail(submitted.error());
  co_return Applied{"回答已提交", "你的回答已提交，Agent 将继续处理。"};
}

}  // namespace

std::optional<FeishuCardAction> decode_feishu_card_action(const json& payload) {
  const json& event = payload.contains("event") ? payload["event"] : payload;
  const json* action = at(event, "/action");
  if (!action || !action->is_object()) return std::nullopt;
  auto value_it = action->find("value");
  if (value_it == action->end() || !value_it->is_object()) return std::nullopt;
  const json& value = *value_it;
  auto kind = value.find("action");
  if (kind == value.end() || !kind->is_string()) return std::nullopt;
  auto session = trimmed_text(value, "session_id");
  if (!session) return std::nullopt;
  std::string expected;
  if (auto it = value.find("expected_sender_open_id"); it != value.end() && it->is_string()) expected = *it;
  if (*kind == feishu::kFeishuPermissionAction) {
    auto tool = trimmed_text(value, "tool_call_id");
    auto decision = trimmed_text(value, "decision");
    if (!tool || !decision) return std::nullopt;
    return feishu_action::Permission{*session, *tool, *decision, expected};
  }
  if (*kind == feishu::kFeishuQuestionAction) {
    auto interaction = trimmed_text(value, "interaction_id");
    if (!interaction) return std::nullopt;
    auto form = action->find("form_value");
    return feishu_action::UserQuestion{*session, *interaction, expected,
                                       form != action->end() && form->is_object() ? *form : json::object()};
  }
  return std::nullopt;
}

json build_feishu_card_action_answer(const std::string& kind, const std::string& text,
                                     std::optional<json> card) {
  json answer = {{"toast", {{"type", kind}, {"content", text}}}};
  if (card) answer["card"] = {{"type", "raw"}, {"data", std::move(*card)}};
  return answer;
}

std::optional<std::string> feishu_form_answer(const json& input) {
  auto join = [](const json& array) -> std::optional<std::string> {
    std::string out;
    bool any = false;
    for (const auto& element : array) {
      if (!element.is_string()) continue;
      std::string text(unicode::trim(element.get<std::string>()));
      if (text.empty()) continue;
      if (any) out += "、";
      out += text;
      any = true;
    }
    if (!any) return std::nullopt;
    return out;
  };
  if (input.is_array()) return join(input);
  if (!input.is_string()) return std::nullopt;
  std::string text(unicode::trim(input.get<std::string>()));
  if (text.empty()) return std::nullopt;
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_array()) {
    if (auto joined = join(parsed)) return joined;
  }
  return text;
}

async::Task<json> answer_feishu_card_action(std::shared_ptr<WebApiState> state, json payload,
                                            std::string message_id) {
  TLOG_INFO(kTarget, "[feishu-card-trace] stage=worker_received message_id={}", message_id);
  auto action = decode_feishu_card_action(payload);
  if (!action) {
    const json* tag = at(payload, "/event/action/tag");
    if (!tag) tag = at(payload, "/action/tag");
    const json* value = at(payload, "/event/action/value");
    if (!value) value = at(payload, "/action/value");
    TLOG_WARN(kTarget, "[feishu-card-trace] stage=parse_failed action_tag={} action_value={}",
              tag && tag->is_string() ? tag->get<std::string>() : "<missing>",
              value ? value->dump() : "<missing>");
    co_return build_feishu_card_action_answer("warning", kUnknownText);
  }
  TLOG_INFO(kTarget, "[feishu-card-trace] stage=parse_succeeded action={}", action_debug(*action));
  const json& event = payload.contains("event") ? payload["event"] : payload;
  const json* operator_id = at(event, "/operator/open_id");
  std::string sender = operator_id && operator_id->is_string()
                           ? std::string(unicode::trim(operator_id->get<std::string>()))
                           : "";
  const std::string& expected =
      std::visit([](const auto& a) -> const std::string& { return a.expected_sender_open_id; }, *action);
  // A card without its user is refused too: anyone in a group chat could otherwise answer for the asker.
  if (expected.empty() || expected != sender) {
    TLOG_WARN(kTarget, "[web-api/feishu] rejected card action from unexpected user sender={} expected={}",
              sender, expected);
    co_return build_feishu_card_action_answer("warning", kWrongUserText);
  }
  Result<Applied> applied = fail("no action");
  if (auto* p = std::get_if<feishu_action::Permission>(&*action)) {
    feishu_action::Permission permission = *p;
    applied = co_await apply_permission(state, std::move(permission));
  } else {
    feishu_action::UserQuestion question = std::get<feishu_action::UserQuestion>(*action);
    applied = co_await apply_question(state, std::move(question));
  }
  if (!applied) {
    TLOG_WARN(kTarget, "[web-api/feishu] card action resolution failed: {}", applied.error().full_text());
    co_return build_feishu_card_action_answer("warning", kExpiredText);
  }
  TLOG_INFO(kTarget, "[web-api/feishu] card action resolved successfully");
  co_return build_feishu_card_action_answer(
      "success", "已处理", feishu::build_feishu_resolved_card(applied->title, applied->body));
}

async::Task<void> handle_feishu_card_action(async::Receiver<feishu::FeishuCardActionJob> jobs,
                                            std::weak_ptr<WebApiState> weak) {
  while (auto job = co_await jobs.receive()) {
    auto state = weak.lock();
    if (!state) co_return;
    auto answer =
        co_await answer_feishu_card_action(std::move(state), std::move(job->event), job->message_id);
    if (job->responder.send(std::move(answer)))
      TLOG_INFO(kTarget, "[feishu-card-trace] stage=worker_sent message_id={}", job->message_id);
    else
      TLOG_WARN(kTarget,
                "[feishu-card-trace] stage=worker_send_failed message_id={} reason=ack_receiver_closed",
                job->message_id);
  }
}

}  // namespace tarvo::web_api
