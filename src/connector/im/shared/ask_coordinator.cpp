/*
 * Keeps, per chat session, the permission requests and questions a run is waiting on, and turns a
 * chat reply into the answer to one of them. A reply is first read as a command, then matched to a
 * queued ask, checked against the store that owns the request, and resolved there; only free text
 * on a permission goes to the judge. The queue is just a list of what was asked, while the
 * permission store and the interaction control plane decide what is still open. The queue lock is
 * held only while the list is read or changed, never across a resolution or the judge.
 */
#include "connector/im/shared/ask_coordinator.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/unicode.h"
#include "connector/im/shared/pending_answer.h"
#include "logging/logging.h"
#include "runtime/permissions/pending_permission_request_store.h"
#include "runtime/run/interaction_control_plane.h"

namespace tarvo::connector::im::shared {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::ask";
namespace res = runtime::permissions::resolution;

// Parts split at single white-space characters: the first three, then the rest as the fourth.
std::vector<std::string> split_four(std::string_view text) {
  // "approve id1 allow for now" gives "approve", "id1", "allow" and "for now". Each white-space
  // character splits by itself, so two in a row leave an empty part between them. The scan steps
  // by whole code points, which keeps a multi-byte character from being cut. There is at least one
  // part even for empty text, so callers may read the front.
  std::vector<std::string> parts;
  std::size_t start = 0;
  std::size_t pos = 0;
  while (pos < text.size() && parts.size() < 3) {
    std::size_t next = pos;
    const char32_t c = unicode::next_scalar(text, next);
    if (unicode::is_white_space(c)) {
      parts.emplace_back(text.substr(start, pos - start));
      start = next;
    }
    pos = next;
  }
  parts.emplace_back(text.substr(start));
  return parts;
}

// The whole word has to match, so a sentence that merely contains "allow" is no decision.
// Lower-casing touches ASCII letters only and leaves the Chinese words as they are.
std::optional<PermissionReplyDecision> decision_word(const std::string& word) {
  const std::string w = unicode::ascii_lower(word);
  if (w == "allow" || w == "允许") return PermissionReplyDecision::AllowOnce;
  if (w == "always" || w == "allow-always" || w == "永久允许") return PermissionReplyDecision::AllowAlways;
  if (w == "deny" || w == "拒绝") return PermissionReplyDecision::Deny;
  if (w == "cancel" || w == "取消") return PermissionReplyDecision::Cancel;
  return std::nullopt;
}

// Case, "_" and "-" are ignored: "Write_File" and "write-file" both become "writefile". The
// comparison is on the full name, so "multi-edit" is not counted.
bool is_write_tool(std::string_view name) {
  std::string n;
  for (char c : unicode::ascii_lower(unicode::trim(name)))
    if (c != '_' && c != '-') n += c;
  return n == "edit" || n == "write" || n == "editfile" || n == "writefile";
}

const ask::Permission* permission_of(const PendingAsk& a) { return std::get_if<ask::Permission>(&a.kind); }
const ask::Question* question_of(const PendingAsk& a) { return std::get_if<ask::Question>(&a.kind); }

// The kind is compared as well as the id, because a question's interaction id and a permission's
// tool call id are separate sets of ids that could hold the same text.
bool same_ask(const PendingAsk& a, const PendingAsk& b) {
  return a.run_id == b.run_id && a.is_question() == b.is_question() && a.ask_id() == b.ask_id();
}

// Asks the owner of the request instead of the queue, since a request can be closed elsewhere
// while its ask is still queued. A missing store counts as not open.
bool still_open(const AskCoordinator& c, const PendingAsk& a) {
  if (const auto* p = permission_of(a))
    return c.permissions && c.permissions->has_pending_permission_request(p->tool_call_id);
  return c.interactions && c.interactions->has_pending_interaction(question_of(a)->interaction_id);
}

// The path comes from the tool call's input as the store holds it, so it can only be read while
// the request is still pending.
std::optional<std::string> stored_requested_path(const AskCoordinator& c, const std::string& tool_call_id) {
  if (!c.permissions) return std::nullopt;
  auto stored = c.permissions->get_pending_permission_request(tool_call_id);
  if (!stored) return std::nullopt;
  return requested_path_from_input(stored->tool_call.input);
}

// Gives "/work" for "/work/a.txt". A bare name such as "a.txt" has no parent, and the root is its
// own parent, so both give none and the callers choose a substitute.
std::optional<std::string> parent_text(const std::string& normalized) {
  std::filesystem::path p(normalized);
  if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
  std::string parent = p.parent_path().string();
  while (parent.size() > 1 && parent.ends_with('/')) parent.pop_back();
  return parent;
}

// Permission asks with equal targets (same session, same run, same folder) are answered together
// by one judged reply.
struct ScopeTarget {
  std::string session_id, run_id, directory;
  bool operator==(const ScopeTarget&) const = default;
};

std::optional<ScopeTarget> scope_target(const std::string& session_id, const PendingAsk& a,
                                        const std::optional<std::string>& requested_path) {
  // Questions and requests without a path have no target and are therefore never batched. A path
  // without a parent stands as its own folder.
  if (!permission_of(a) || !requested_path) return std::nullopt;
  const std::string normalized = normalize_scope_path(*requested_path);
  return ScopeTarget{session_id, a.run_id, parent_text(normalized).value_or(normalized)};
}

// Resolves one request unless it is no longer open. None: not open; else the store's answer.
std::optional<Status> resolve_if_open(const AskCoordinator& c, const std::string& tool_call_id,
                                      runtime::permissions::PermissionResolution decision) {
  if (!c.permissions || !c.permissions->has_pending_permission_request(tool_call_id)) return std::nullopt;
  return c.permissions->resolve_pending_permission_record(tool_call_id, std::move(decision));
}

std::optional<Status> resolve_interaction_if_open(const AskCoordinator& c, const std::string& interaction_id,
                                                  runtime::run::InteractionAnswer answer) {
  // Two layers of result: an empty optional means the question was closed before this reply came,
  // while a Status inside it is the control plane's own success or failure. Callers test the
  // optional first and hand the Status to settle().
  if (!c.interactions || !c.interactions->has_pending_interaction(interaction_id)) return std::nullopt;
  return c.interactions->resolve_pending_interaction(interaction_id, std::move(answer));
}

// The permission command's decision, with the write-scope override for an always on a write tool.
runtime::permissions::PermissionResolution command_resolution(const AskCoordinator& c, const PendingAsk& a,
                                                              PermissionReplyDecision decision) {
  const ask::Permission& p = *permission_of(a);
  switch (decision) {
    case PermissionReplyDecision::AllowOnce:
      return res::Approve{};
    case PermissionReplyDecision::AllowAlways: {
      res::Approve approve;
      approve.remember = true;
      approve.destination = runtime::permissions::RuleSource::User;
      auto stored =
          c.permissions ? c.permissions->get_pending_permission_request(p.tool_call_id) : std::nullopt;
      // The stored request is needed too, because either its tool name or the ask's may mark a
      // write tool. For an edit tool, "path:/work" becomes "pathwrite:/work"; for other tools,
      // another scope form or an empty path, no override is set and the approval is only
      // remembered.
      if (stored && p.path_auth_scope && p.path_auth_scope->size() >= 5 &&
          p.path_auth_scope->starts_with("path:")) {
        const std::string rest(unicode::trim(std::string_view(*p.path_auth_scope).substr(5)));
        if (!rest.empty() && (is_write_tool(p.tool_name) || is_write_tool(stored->tool_name))) {
          approve.path_auth_scope = "pathwrite:" + rest;
          TLOG_INFO(kTarget, "[im-ask] allow_always write path scope override tool_call_id={} scope={}",
                    p.tool_call_id, *approve.path_auth_scope);
        }
      }
      return approve;
    }
    case PermissionReplyDecision::Deny:
      return res::Deny{kAskDeniedByCommandText, std::nullopt, false, std::nullopt};
    case PermissionReplyDecision::Cancel:
      return res::Deny{kAskCancelledByCommandText, std::nullopt, false, std::nullopt};
  }
  return res::Approve{};
}

void forget_feedback_of(const AskCoordinator& c, const PendingAsk& a) {
  if (!c.feedback) return;
  if (a.is_question())
    forget_question_feedback(*c.feedback, a.ask_id());
  else
    forget_permission_feedback(*c.feedback, a.ask_id());
}

// A resolution's end: the record forgotten and the ask removed after a success.
async::Task<std::optional<AskReplyOutcome>> settle(std::shared_ptr<AskCoordinator> c, std::string session_id,
                                                   PendingAsk a, Status status, AskReplyOutcome success) {
  // A failed resolution leaves the ask queued and its feedback record in place, so the user can
  // answer again. Both paths return a value, which is what lets callers dereference the result
  // without a test.
  if (!status) co_return AskReplyOutcome(outcome::Failed{status.error()});
  // remove_pending_ask() forgets the record only if it finds the ask in the queue. Doing it here
  // as well covers an ask that another reply has already taken out.
  forget_feedback_of(*c, a);
  co_await remove_pending_ask(c, session_id, a);
  co_return success;
}

// One key per question, in payload order, so that answer lines can be paired by position. The
// questions {"id":"color"}, {"question":"Size?"} and 7 give "color", "Size?" and "question_3". A
// payload without a questions array gives no keys, which the caller treats as a single unnamed
// question.
std::vector<std::string> question_keys(const nlohmann::json& payload) {
  std::vector<std::string> keys;
  if (!payload.is_object()) return keys;
  auto questions = payload.find("questions");
  if (questions == payload.end() || !questions->is_array()) return keys;
  std::size_t i = 0;
  for (const auto& q : *questions) {
    ++i;
    std::string key;
    if (q.is_object()) {
      // A text id wins even when it is blank; the key is then the numbered one, not the question's
      // text.
      if (auto id = q.find("id"); id != q.end() && id->is_string())
        key = std::string(unicode::trim(id->get<std::string>()));
      else if (auto text = q.find("question"); text != q.end() && text->is_string())
        key = std::string(unicode::trim(text->get<std::string>()));
    }
    keys.push_back(key.empty() ? "question_" + std::to_string(i) : key);
  }
  return keys;
}

bool changes_topic(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kPhrases = {"看看别的", "问我", "聊别的", "换个事",
                                                               "新的任务"};
  return std::any_of(kPhrases.begin(), kPhrases.end(),
                     [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

}  // namespace

// A permission has no id of its own apart from its tool call, so ask_id() and tool_call_id() agree
// for it. For a question they differ, and the interaction id is the one used for resolving and in
// commands.
const std::string& PendingAsk::ask_id() const {
  if (const auto* q = std::get_if<ask::Question>(&kind)) return q->interaction_id;
  return std::get<ask::Permission>(kind).tool_call_id;
}

const std::string& PendingAsk::tool_call_id() const {
  if (const auto* q = std::get_if<ask::Question>(&kind)) return q->tool_call_id;
  return std::get<ask::Permission>(kind).tool_call_id;
}

const char* ask_kind_name(const PendingAsk& ask) {
  return ask.is_question() ? "user_question" : "permission";
}

// Looks at the first word only, so "approve" with no id counts here although
// parse_im_approval_command() rejects it. try_handle_reply() uses that difference to report a
// malformed command instead of taking it as a free-text answer.
bool looks_like_command(std::string_view text) {
  const auto parts = split_four(unicode::trim(text));
  const std::string first = unicode::ascii_lower(parts.front());
  return first == "approve" || first == "/approve" || first == "answer" || first == "/answer";
}

// Needs a verb, an id and a word; anything shorter is no command. The id is not checked against
// the queue here, which is left to try_handle_reply().
std::optional<ImApprovalCommand> parse_im_approval_command(std::string_view text) {
  const auto parts = split_four(unicode::trim(text));
  if (parts.size() < 3) return std::nullopt;
  const std::string first = unicode::ascii_lower(parts[0]);
  const std::string id(unicode::trim(parts[1]));
  const std::string word(unicode::trim(parts[2]));
  if (first == "approve" || first == "/approve") {
    auto decision = decision_word(word);
    if (!decision) return std::nullopt;
    return command::Approve{id, *decision};
  }
  if (first == "answer" || first == "/answer") {
    if (unicode::ascii_lower(word) == "cancel" || word == "取消") return command::CancelAnswer{id};
    std::string answer = word;
    if (parts.size() == 4) {
      const std::string_view rest = unicode::trim(parts[3]);
      if (!rest.empty()) answer += " " + std::string(rest);
    }
    // Text that parses as JSON is submitted as that value, so "/answer q1 42" sends the number 42.
    // Anything else is wrapped: "/answer q1 red and blue" sends {"answer":"red and blue"}. The
    // text was rejoined with one space above so that JSON containing spaces still parses.
    auto parsed = parse_json(answer);
    nlohmann::json value = parsed ? std::move(*parsed) : nlohmann::json{{"answer", answer}};
    return command::Answer{id, std::move(value)};
  }
  return std::nullopt;
}

void forget_permission_feedback(AppFeedback& feedback, const std::string& tool_call_id) {
  std::lock_guard lock(feedback.permissions_mutex);
  feedback.permissions.erase(tool_call_id);
}

void forget_question_feedback(AppFeedback& feedback, const std::string& interaction_id) {
  std::lock_guard lock(feedback.questions_mutex);
  feedback.questions.erase(interaction_id);
}

async::Task<void> add_pending_ask(std::shared_ptr<AskCoordinator> coordinator, std::string session_id,
                                  PendingAsk ask) {
  auto guard = co_await coordinator->queue_mutex.lock();
  // Asks are kept in order of arrival, so the front is the oldest. The session's list is created
  // on its first ask. Like the other coroutines here, this one takes the coordinator as a shared
  // pointer by value, which keeps it alive while waiting for the lock.
  coordinator->asks[session_id].push_back(std::move(ask));
}

async::Task<void> remove_pending_ask(std::shared_ptr<AskCoordinator> coordinator, std::string session_id,
                                     PendingAsk ask) {
  bool removed = false;
  {
    auto guard = co_await coordinator->queue_mutex.lock();
    auto it = coordinator->asks.find(session_id);
    if (it != coordinator->asks.end()) {
      auto& list = it->second;
      auto found =
          std::find_if(list.begin(), list.end(), [&](const PendingAsk& a) { return same_ask(a, ask); });
      if (found != list.end()) {
        list.erase(found);
        removed = true;
      }
      // A session with no asks left has no entry in the map. `list` refers into the erased entry,
      // so it must not be used after this.
      if (list.empty()) coordinator->asks.erase(it);
    }
  }
  // Done after the inner block has released the queue lock, so the feedback mutex is never taken
  // while that lock is held.
  if (removed) forget_feedback_of(*coordinator, ask);
}

async::Task<std::vector<PendingAsk>> snapshot_session_asks(std::shared_ptr<AskCoordinator> coordinator,
                                                           std::string session_id) {
  // Returns a copy, so the caller can wait on other work while looping over it. By then an ask in
  // the copy may be closed, which is why callers test still_open() on each one.
  auto guard = co_await coordinator->queue_mutex.lock();
  auto it = coordinator->asks.find(session_id);
  co_return it == coordinator->asks.end() ? std::vector<PendingAsk>{} : it->second;
}

// Gives paths one spelling so they can be compared as text: "/tmp/a/" becomes "/private/tmp/a",
// the place "/tmp" points to on macOS, while "/tmpfile" is unchanged. The root "/" becomes an
// empty string. Nothing is looked up on disk.
std::string normalize_scope_path(std::string_view path) {
  std::string out(unicode::trim(path));
  while (!out.empty() && out.back() == '/') out.pop_back();
  if (out == "/tmp") return "/private/tmp";
  if (out.starts_with("/tmp/")) return "/private/tmp/" + out.substr(5);
  return out;
}

std::string render_ask_prompt(const PendingAsk& ask) {
  std::string out;
  if (const auto* p = permission_of(ask)) {
    out = "🔒 我需要你的确认才能继续\n\n工具：**" + p->tool_name + "**\n\n> " + p->message +
          "\n\n请选择以下操作之一：";
    // Suggestions carried by the ask replace the four default choices; they are not added to them.
    if (!p->suggestions.empty()) {
      out += "\n\n";
      for (std::size_t i = 0; i < p->suggestions.size(); ++i)
        out += std::to_string(i + 1) + ". " + p->suggestions[i] + "\n";
    } else {
      out += "\n\n1. 仅本次允许\n2. 永久允许\n3. 拒绝\n4. 取消当前任务\n";
    }
    out += "\n你也可以直接回复自然语言说明授权范围或调整要求。";
    return out;
  }
  const nlohmann::json& payload = question_of(ask)->payload;
  out = "❓ 我有几个问题想问你\n";
  if (payload.is_object()) {
    auto questions = payload.find("questions");
    if (questions != payload.end() && questions->is_array()) {
      std::size_t n = 0;
      for (const auto& q : *questions) {
        ++n;
        // Stays as the heading when a question is not an object or has no text, so the numbering
        // still matches the payload.
        std::string title = "请选择一个选项";
        if (q.is_object())
          if (auto t = q.find("question"); t != q.end() && t->is_string()) title = t->get<std::string>();
        out += "\n**" + std::to_string(n) + ". " + title + "**\n";
        if (q.is_object()) {
          if (auto m = q.find("multiSelect"); m != q.end() && m->is_boolean() && m->get<bool>())
            out += "（可多选）\n";
          if (auto options = q.find("options"); options != q.end() && options->is_array())
            for (const auto& o : *options)
              if (o.is_object())
                if (auto label = o.find("label"); label != o.end() && label->is_string())
                  out += "- " + label->get<std::string>() + "\n";
        }
      }
    }
  }
  out += "\n你可以按选项回复，也可以直接用自然语言回答。";
  return out;
}

// Returns NotHandled when the message is no answer to an ask and should go on as ordinary chat.
// Otherwise the outcome is a text to send back, a finished resolution or a failure. The order
// matters: the sender is checked first, then an ask is picked, then its store is consulted, and
// only then is the text interpreted.
async::Task<AskReplyOutcome> try_handle_reply(std::shared_ptr<AskCoordinator> c, std::string session_id,
                                              std::string text, std::optional<std::string> group_sender_id) {
  const bool command_like = looks_like_command(text);
  std::optional<ImApprovalCommand> cmd = parse_im_approval_command(text);

  // In a group, only the member whose message started the waiting run answers its asks.
  if (group_sender_id) {
    std::optional<std::string> starter;
    if (c->run_sender) starter = co_await c->run_sender(session_id);
    // An unknown starter (no look-up function, no result or an empty id) counts as a mismatch, so
    // nobody in the group answers until the starter is known.
    if (!starter || starter->empty() || *starter != *group_sender_id) co_return outcome::NotHandled{};
  }

  std::optional<PendingAsk> found;
  {
    auto guard = co_await c->queue_mutex.lock();
    auto it = c->asks.find(session_id);
    if (it != c->asks.end() && !it->second.empty()) {
      const auto& list = it->second;
      if (cmd) {
        // A command searches from the newest ask back, and its kind must fit: approve finds
        // permissions only, answer and its cancel form find questions only.
        for (auto a = list.rbegin(); a != list.rend() && !found; ++a) {
          if (const auto* approve = std::get_if<command::Approve>(&*cmd)) {
            if (permission_of(*a) && a->ask_id() == approve->id) found = *a;
          } else {
            const std::string& id = std::holds_alternative<command::Answer>(*cmd)
                                        ? std::get<command::Answer>(*cmd).id
                                        : std::get<command::CancelAnswer>(*cmd).id;
            if (question_of(*a) && a->ask_id() == id) found = *a;
          }
        }
      }
      // Free text answers the oldest ask. A command whose id fits none also lands here, and the id
      // comparisons further down then reject it, so it cannot resolve an ask it did not name.
      if (!found) found = list.front();
    }
  }
  if (!found) {
    TLOG_INFO(kTarget, "[im-ask] try_handle_reply session={} no pending ask, fallthrough", session_id);
    co_return outcome::NotHandled{};
  }
  // A copy of the ask, because the queue lock is already released and the list may change during
  // the waits below.
  const PendingAsk a = *found;
  TLOG_INFO(kTarget, "[im-ask] try_handle_reply session={} found pending kind={} model={}", session_id,
            ask_kind_name(a), a.model);

  if (!still_open(*c, a)) {
    TLOG_WARN(kTarget,
              "[im-ask] dropping stale pending ask session={} kind={} because control plane no longer has it",
              session_id, ask_kind_name(a));
    co_await remove_pending_ask(c, session_id, a);
    // For a closed question the text passes on as a normal message. For a closed permission the
    // user is told, since the reply was meant as a decision.
    if (a.is_question()) co_return outcome::NotHandled{};
    co_return outcome::Reply{kAskStalePermissionText};
  }

  if (const auto* q = question_of(a)) {
    if (!cmd) {
      if (command_like) co_return outcome::Reply{kAskInvalidCommandText};
      // A free-text answer.
      const std::string trimmed(unicode::trim(text));
      if (changes_topic(trimmed)) {
        auto done = resolve_interaction_if_open(
            *c, q->interaction_id,
            runtime::run::interaction_answer::Cancel{std::string(kTopicChangedPrefix) +
                                                "user changed topic while ask user question was pending"});
        // The question was open a moment ago, but may have been closed since; an empty result is
        // that case, and nothing is settled.
        if (!done) co_return outcome::Reply{kAskStaleQuestionText};
        co_return *co_await settle(c, session_id, a, std::move(*done), outcome::TopicChanged{});
      }
      const auto keys = question_keys(q->payload);
      nlohmann::json answers = nlohmann::json::object();
      // Several questions are answered line by line in order: keys "color" and "size" with the
      // lines "red" and "L" give {"color":"red","size":"L"}. With fewer lines than questions, the
      // last ones get no entry. The full trimmed text is passed to im_answer_value() as well.
      if (keys.size() > 1) {
        const auto lines = answer_lines(trimmed);
        for (std::size_t i = 0; i < std::min(keys.size(), lines.size()); ++i) answers[keys[i]] = lines[i];
        if (answers.empty()) answers = nlohmann::json{{"rawText", trimmed}};
      } else if (keys.size() == 1) {
        answers[keys.front()] = trimmed;
      } else {
        answers["answer"] = trimmed;
      }
      auto done = resolve_interaction_if_open(
          *c, q->interaction_id,
          runtime::run::interaction_answer::Submit{im_answer_value(std::move(answers), trimmed)});
      if (!done) co_return outcome::Reply{kAskStaleQuestionText};
      co_return *co_await settle(c, session_id, a, std::move(*done), outcome::Answered{});
    }
    // The id is compared again because the ask may be the oldest one, taken as a fallback, and not
    // the one the command names.
    if (const auto* answer = std::get_if<command::Answer>(&*cmd); answer && answer->id == q->interaction_id) {
      auto done = resolve_interaction_if_open(*c, q->interaction_id,
                                              runtime::run::interaction_answer::Submit{answer->value});
      if (!done) co_return outcome::Reply{kAskInvalidCommandText};
      co_return *co_await settle(c, session_id, a, std::move(*done), outcome::Answered{});
    }
    if (const auto* cancel = std::get_if<command::CancelAnswer>(&*cmd);
        cancel && cancel->id == q->interaction_id) {
      auto done =
          resolve_interaction_if_open(*c, q->interaction_id,
                                      runtime::run::interaction_answer::Cancel{std::string(kTopicChangedPrefix) +
                                                                          "user cancelled interaction"});
      if (!done) co_return outcome::Reply{kAskInvalidCommandText};
      co_return *co_await settle(c, session_id, a, std::move(*done), outcome::Answered{});
    }
    co_return outcome::Reply{kAskInvalidCommandText};
  }

  const ask::Permission& p = *permission_of(a);
  if (cmd) {
    const auto* approve = std::get_if<command::Approve>(&*cmd);
    if (!approve || approve->id != p.tool_call_id) co_return outcome::Reply{kAskInvalidCommandText};
    auto done = resolve_if_open(*c, p.tool_call_id, command_resolution(*c, a, approve->decision));
    if (!done) co_return outcome::Reply{kAskInvalidCommandText};
    co_return *co_await settle(c, session_id, a, std::move(*done), outcome::PermissionResolved{});
  }
  if (command_like) co_return outcome::Reply{kAskInvalidCommandText};

  // Natural language, judged.
  std::optional<std::string> requested_path = stored_requested_path(*c, p.tool_call_id);
  // Without a judge free text cannot be decided, so the request stays open; an approve command
  // still works, as it was handled above.
  if (!c->judge) co_return outcome::Reply{kJudgeFailedText};
  PermissionJudgeInput input{a.model,           p.tool_name,    p.message, p.suggestions,
                             p.path_auth_scope, requested_path, text};
  PermissionReplyIntent intent = co_await judge_permission_reply(c->judge, std::move(input));
  // This reply and the unclear one below resolve nothing: the ask stays queued and the next
  // message is tried against it again.
  if (const auto* clarify = std::get_if<intent::ClarifyPending>(&intent))
    co_return outcome::Reply{clarify->message};
  if (const auto* unclear = std::get_if<intent::Unclear>(&intent)) co_return outcome::Reply{unclear->message};
  if (const auto* turn = std::get_if<intent::NewTurn>(&intent)) {
    // A new topic denies the waiting request, with the judge's reason, before the message is
    // reported as a change of topic.
    auto done = resolve_if_open(
        *c, p.tool_call_id,
        res::Deny{std::string(kTopicChangedPrefix) + turn->reason, std::nullopt, false, std::nullopt});
    if (!done) co_return outcome::Reply{kAskStaleApprovalText};
    co_return *co_await settle(c, session_id, a, std::move(*done), outcome::TopicChanged{});
  }
  const auto& resolve = std::get<intent::Resolve>(intent);
  JudgedDecision judged{resolve.decision, std::nullopt};
  if (resolve.decision == PermissionReplyDecision::AllowAlways && resolve.scope) {
    // The check runs through run_blocking(), so the lambda owns copies of all it reads. Two things
    // can be empty: the outer result if the job failed, the inner one if the scope does not cover
    // the request. Either way the user gets a text and nothing is resolved.
    auto covering = [scope = *resolve.scope, pas = p.path_auth_scope, requested_path] {
      return scope_covering_request(scope, pas, requested_path);
    };
    auto joined = co_await async::run_blocking(std::move(covering));
    if (!joined || !*joined) co_return outcome::Reply{kScopeNotCoveringText};
    judged.scope = resolve.scope;  // as the judge proposed it
  }
  // The covering scope computed above serves only as a test; it is worked out again for every
  // request of the batch.
  co_return co_await apply_judged_permission_decision(c, session_id, a, requested_path, std::move(judged));
}

async::Task<AskReplyOutcome> apply_judged_permission_decision(std::shared_ptr<AskCoordinator> c,
                                                              std::string session_id, PendingAsk answered,
                                                              std::optional<std::string> requested_path,
                                                              JudgedDecision decision) {
  struct Entry {
    PendingAsk ask;
    std::optional<std::string> requested_path;
    std::optional<std::string> path_auth_scope;
  };
  // One judged reply settles all open requests of the same run and folder. If a run waits on
  // "/work/a.txt" and "/work/b.txt", answering the first resolves both; a request for
  // "/work/sub/c.txt" has another folder and keeps waiting.
  const auto target = scope_target(session_id, answered, requested_path);
  std::vector<Entry> batch;
  if (target) {
    const std::vector<PendingAsk> asks = co_await snapshot_session_asks(c, session_id);
    for (const auto& a : asks) {
      if (!permission_of(a) || !still_open(*c, a)) continue;
      auto path = stored_requested_path(*c, a.ask_id());
      if (scope_target(session_id, a, path) == target)
        batch.push_back({a, path, permission_of(a)->path_auth_scope});
    }
  }
  // Reached when the answered request has no path, or when no matching ask is still open. The
  // batch then holds only the answered ask.
  if (batch.empty()) batch.push_back({answered, requested_path, permission_of(answered)->path_auth_scope});

  // An always for several requests must name a folder holding every one of them.
  if (decision.decision == PermissionReplyDecision::AllowAlways && batch.size() > 1 &&
      scope_target(session_id, batch.front().ask, batch.front().requested_path)) {
    std::vector<std::pair<std::string, std::string>> collected;
    bool complete = true;
    for (const auto& e : batch) {
      if (!e.requested_path) {
        complete = false;
        break;
      }
      // An ask queued twice under one id is counted once.
      if (std::none_of(collected.begin(), collected.end(),
                       [&](const auto& c2) { return c2.first == e.ask.ask_id(); }))
        collected.emplace_back(e.ask.ask_id(), normalize_scope_path(*e.requested_path));
    }
    if (complete) {
      // The judge's scope is taken if there is one; otherwise the folder must be the one parent
      // all the paths share. This whole check comes before the first resolution, so a refusal
      // leaves every request of the batch open.
      std::optional<std::string> covering = decision.scope;
      bool covered = true;
      if (!covering) {
        for (const auto& [id, path] : collected) {
          auto parent = parent_text(path);
          if (!parent) continue;
          if (!covering)
            covering = parent;
          else if (*covering != *parent)
            covered = false;
        }
        if (!covering) covered = false;
      }
      if (covered) {
        const std::string scope = normalize_scope_path(*covering);
        // The added "/" keeps "/work" from covering "/workshop/a.txt". A scope of "/" was
        // normalized to an empty string, and the prefix "/" then holds every absolute path.
        for (const auto& [id, path] : collected)
          if (path != scope && !path.starts_with(scope + "/")) covered = false;
      }
      if (!covered) co_return outcome::Reply{kAskCoverageText};
    }
  }

  for (const auto& e : batch) {
    const std::string id = e.ask.ask_id();
    std::optional<Status> done;
    switch (decision.decision) {
      case PermissionReplyDecision::AllowOnce:
      case PermissionReplyDecision::Cancel:
        done = resolve_if_open(*c, id, command_resolution(*c, e.ask, decision.decision));
        break;
      case PermissionReplyDecision::AllowAlways:
        // With no scope named, the approval is the same as for an approve command with always,
        // including its write-tool override.
        if (!decision.scope) {
          done = resolve_if_open(*c, id, command_resolution(*c, e.ask, decision.decision));
          break;
        } else {
          auto covering = [scope = *decision.scope, pas = e.path_auth_scope, path = e.requested_path] {
            return scope_covering_request(scope, pas, path);
          };
          auto joined = co_await async::run_blocking(std::move(covering));
          // A request the scope does not cover is passed over and stays pending, while the rest of
          // the batch goes on.
          if (!joined || !*joined) continue;
          res::Approve approve;
          // The scope stored is the one computed for this request, not the judge's wording, so
          // entries of one batch may end up with different scopes.
          approve.path_auth_scope = std::move(**joined);
          approve.remember = true;
          approve.destination = runtime::permissions::RuleSource::User;
          done = c->permissions->resolve_pending_permission_record(id, std::move(approve));
        }
        break;
      case PermissionReplyDecision::Deny: {
        auto denying = [path = e.requested_path, pas = e.path_auth_scope] {
          return deny_scope_for_request(path, pas);
        };
        auto joined = co_await async::run_blocking(std::move(denying));
        // If the scope job fails, the request is still denied, only without a scope.
        res::Deny deny{kAskDeniedJudgedText, joined ? std::move(*joined) : std::nullopt, false, std::nullopt};
        done = c->permissions->resolve_pending_permission_record(id, std::move(deny));
        break;
      }
    }
    if (!done) continue;  // no longer open
    // The first store error ends the loop. Requests resolved before it stay resolved, and this one
    // and those after it remain queued.
    if (!*done) co_return outcome::Failed{done->error()};
    forget_feedback_of(*c, e.ask);
    co_await remove_pending_ask(c, session_id, e.ask);
  }

  // The chat is reminded of the run's next open ask.
  std::optional<PendingAsk> next;
  // A fresh copy is needed, because the loop above removed asks and new ones may have arrived
  // meanwhile. Only the same run's asks count, and the oldest open one is chosen.
  const std::vector<PendingAsk> remaining = co_await snapshot_session_asks(c, session_id);
  for (const auto& a : remaining)
    if (a.run_id == answered.run_id && still_open(*c, a)) {
      next = a;
      break;
    }
  if (next) {
    const std::string kind =
        next->is_question() ? "user_question" : "permission/" + permission_of(*next)->tool_name;
    TLOG_INFO(kTarget, "[im-ask] reminding next pending ask session={} run={} kind={}", session_id,
              next->run_id, kind);
    if (c->sender) {
      AskPrompt prompt{
          session_id,          next->run_id, render_ask_prompt(*next), next->tool_call_id(), next->ask_id(),
          next->is_question(), true};
      // A reminder that cannot be sent is only logged: the decision has already been stored, so
      // the outcome stays a resolved permission.
      Status sent = co_await c->sender->send_ask_prompt(std::move(prompt));
      if (!sent)
        TLOG_WARN(kTarget, "[im-ask] failed to remind next pending ask session={} run={} error={}",
                  session_id, next->run_id, sent.error().full_text());
    }
  }
  co_return outcome::PermissionResolved{};
}

}  // namespace tarvo::connector::im::shared
