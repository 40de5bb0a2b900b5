#include "connector/im/shared/pending_answer.h"

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "runtime/employee/inbox_store.h"
#include "runtime/permissions/pending_permission_request_store.h"
#include "runtime/run/interaction_control_plane.h"
#include "runtime/session/permission_resolution.h"
#include "runtime/session/session_runtime.h"

namespace tarvo::connector::im::shared {

namespace {

namespace res = runtime::permissions::resolution;

constexpr const char* kTarget = "app_lib::connector::im::pending_answer";

std::optional<std::string> trimmed_text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string text(unicode::trim(it->get<std::string>()));
  if (text.empty()) return std::nullopt;
  return text;
}

PendingReplyOutcome reply(std::string text) { return PendingReplyOutcome{true, std::move(text)}; }

bool is_not_found(const Error& error) {
  return error.full_text().find(kPermissionNotFoundText) != std::string::npos;
}

}  // namespace

std::optional<PendingQuestion> parse_pending_question(const nlohmann::json& element) {
  PendingQuestion q;
  if (element.is_string()) {
    q.question = std::string(unicode::trim(element.get<std::string>()));
    if (q.question.empty()) return std::nullopt;
    q.key = q.question;
    return q;
  }
  if (!element.is_object()) return std::nullopt;
  auto text = trimmed_text_member(element, "question");
  if (!text) text = trimmed_text_member(element, "header");
  if (!text) return std::nullopt;
  q.question = *text;
  q.key = trimmed_text_member(element, "id").value_or(q.question);
  if (auto options = element.find("options"); options != element.end() && options->is_array())
    for (const auto& option : *options)
      if (auto label = runtime::employee::read_label_field(option)) q.options.push_back(std::move(*label));
  if (auto multi = element.find("multiSelect"); multi != element.end() && multi->is_boolean())
    q.multi_select = multi->get<bool>();
  return q;
}

std::vector<PendingQuestion> parse_pending_questions(const nlohmann::json& payload) {
  std::vector<PendingQuestion> out;
  if (!payload.is_object()) return out;
  auto questions = payload.find("questions");
  if (questions == payload.end() || !questions->is_array()) return out;
  for (const auto& element : *questions)
    if (auto q = parse_pending_question(element)) out.push_back(std::move(*q));
  return out;
}

std::optional<std::string> requested_path_from_input(const nlohmann::json& input) {
  if (!input.is_object()) return std::nullopt;
  auto pick = [&](const char* key) -> const nlohmann::json* {
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? &*it : nullptr;
  };
  const nlohmann::json* value = pick("file_path");
  if (!value) value = pick("path");
  if (!value) return std::nullopt;
  std::string text(unicode::trim(value->get<std::string>()));
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<std::string> answer_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = unicode::trim(line);
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

nlohmann::json im_answer_value(nlohmann::json answers, std::string_view trimmed_text) {
  return nlohmann::json{
      {"answers", std::move(answers)},
      {"rawText", trimmed_text},
      {"annotations", {{"rawText", trimmed_text}, {"source", "im"}, {"answerMode", "freeText"}}}};
}

async::Task<PendingReplyOutcome> resolve_pending_reply(std::shared_ptr<runtime::session::SessionRuntime> session,
                                                       std::string session_id,
                                                       std::shared_ptr<PermissionReplyJudge> judge,
                                                       std::string text) {
  if (!session) co_return PendingReplyOutcome{};
  std::vector<runtime::permissions::PendingPermissionRequest> requests;
  if (session->pending_permissions)
    requests = session->pending_permissions->list_pending_permission_request_records(session_id);
  if (!requests.empty()) {
    const auto& view = requests.front();
    auto stored = session->pending_permissions->get_pending_permission_request(view.tool_call_id);
    if (stored && stored->conversation_id != session_id) stored.reset();
    std::optional<std::string> requested_path;
    std::optional<std::string> path_auth_scope;
    if (stored) {
      requested_path = requested_path_from_input(stored->tool_call.input);
      path_auth_scope = stored->path_auth_scope;
    }
    PermissionJudgeInput input{
        "", view.tool_name, view.message, view.suggestions, path_auth_scope, requested_path, text};
    if (!judge) co_return reply(kJudgeFailedText);
    PermissionReplyIntent intent = co_await judge_permission_reply(judge, std::move(input));

    if (const auto* c = std::get_if<intent::ClarifyPending>(&intent)) co_return reply(c->message);
    if (const auto* u = std::get_if<intent::Unclear>(&intent)) co_return reply(u->message);
    if (const auto* n = std::get_if<intent::NewTurn>(&intent)) {
      Status cancelled = runtime::session::resolve_permission_request(*session, view.tool_call_id,
                                                             res::Cancel{kImAbandonedPrefix + n->reason});
      if (cancelled || is_not_found(cancelled.error())) co_return PendingReplyOutcome{};
      TLOG_WARN(kTarget, "[im-pending] cancel of permission request {} failed: {}", view.tool_call_id,
                cancelled.error().full_text());
      co_return reply(kCancelFailedText);
    }
    const auto& resolve = std::get<intent::Resolve>(intent);
    runtime::permissions::PermissionResolution decision = res::Cancel{kImCancelledText};
    switch (resolve.decision) {
      case PermissionReplyDecision::AllowOnce:
        decision = res::Approve{};
        break;
      case PermissionReplyDecision::AllowAlways: {
        res::Approve approve;
        approve.remember = true;
        approve.destination = runtime::permissions::RuleSource::User;
        if (resolve.scope) {
          // Canonicalising walks the file system: off the I/O thread.
          auto covering = [scope_text = *resolve.scope, path_auth_scope, requested_path] {
            return scope_covering_request(scope_text, path_auth_scope, requested_path);
          };
          auto joined = co_await async::run_blocking(std::move(covering));
          std::optional<std::string> scope = joined ? std::move(*joined) : std::nullopt;
          if (!scope) co_return reply(kScopeNotCoveringText);
          approve.path_auth_scope = std::move(scope);
        }
        decision = std::move(approve);
        break;
      }
      case PermissionReplyDecision::Deny: {
        res::Deny deny;
        deny.message = kImDeniedText;
        auto denying = [requested_path, path_auth_scope] {
          return deny_scope_for_request(requested_path, path_auth_scope);
        };
        auto joined = co_await async::run_blocking(std::move(denying));
        if (joined) deny.deny_scope = std::move(*joined);
        decision = std::move(deny);
        break;
      }
      case PermissionReplyDecision::Cancel:
        break;
    }
    Status applied = runtime::session::resolve_permission_request(*session, view.tool_call_id, std::move(decision));
    if (applied) co_return PendingReplyOutcome{true, std::nullopt};
    if (is_not_found(applied.error())) co_return PendingReplyOutcome{};
    TLOG_WARN(kTarget, "[im-pending] permission reply for {} not applied: {}", view.tool_call_id,
              applied.error().full_text());
    co_return reply(kApplyFailedText);
  }

  if (!session->interactions) co_return PendingReplyOutcome{};
  auto interactions = session->interactions->list_conversation_interactions(session_id);
  if (interactions.empty()) co_return PendingReplyOutcome{};
  const auto& pending = interactions.front();
  auto questions = parse_pending_questions(pending.payload);
  if (questions.empty()) co_return reply(kInvalidQuestionText);
  auto lines = answer_lines(text);
  if (lines.empty()) co_return reply(kFillAnswersText);
  const std::string trimmed(unicode::trim(text));
  nlohmann::json answers = nlohmann::json::object();
  if (questions.size() == 1) {
    answers[questions.front().key] = trimmed;
  } else {
    for (std::size_t i = 0; i < std::min(questions.size(), lines.size()); ++i)
      answers[questions[i].key] = lines[i];
  }
  Status submitted = session->interactions->resolve_pending_interaction(
      pending.interaction_id,
      runtime::run::interaction_answer::Submit{im_answer_value(std::move(answers), trimmed)});
  if (submitted) co_return PendingReplyOutcome{true, std::nullopt};
  TLOG_WARN(kTarget, "[im-pending] answer to interaction {} not submitted: {}", pending.interaction_id,
            submitted.error().full_text());
  co_return reply(kSubmitFailedText);
}

}  // namespace tarvo::connector::im::shared
