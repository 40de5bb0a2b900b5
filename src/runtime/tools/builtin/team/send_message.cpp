/*
 * Delivers a structured message from the calling agent to a named agent or, for "*", to the
 * members of a team. call() turns the `message` argument into a StructuredMessage, works out who
 * is calling, then finds the receiver's id by name and its inbox by id. The message goes into the
 * inbox first and into the team chat log after that; a direct message to the lead then queues a
 * wake-up. The log is also read back: before the lead writes directly to a teammate,
 * lead_message_still_pending() looks there for an earlier message without a reply.
 */
#include "runtime/tools/builtin/team/send_message.h"

#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "runtime/agent/inbox.h"
#include "runtime/agent/lead_idle.h"
#include "runtime/agent/name_registry.h"
#include "runtime/agent/team.h"
#include "runtime/agent/team_paths.h"
#include "runtime/tools/builtin/team/team_chat_log.h"
#include "storage/tarvo_home.h"
#include "logging/telemetry.h"

namespace tarvo::runtime::tools::builtin::team {
namespace {

constexpr std::string_view kLog = "app_lib::runtime::tools::builtin::send_message";
// The lead's name is used as registry key, as receiver name and as the name searched for in the
// chat log, so these uses must agree.
constexpr std::string_view kLead = "team-lead";

// Works from left to right and resumes after the inserted text, so a replacement that contains
// `from` is not matched again. `from` must not be empty: find() would then match at every position
// and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// The content of a text message written as almost-JSON by a model: from the first quoted "content" key's
// value to the last double quote of the text.
std::optional<std::string> rescue_text_content(const std::string& text) {
  // A plain substring filter that ignores order and nesting. It also guarantees that the find()
  // for the content key below succeeds.
  for (const char* word : {"\"type\"", "\"text\"", "\"content\""}) {
    if (text.find(word) == std::string::npos) return std::nullopt;
  }
  // 9 is the length of "content" with its two quotes, so `rest` starts right behind the key. For
  // {"type":"text","content":"say "hi" now"} the steps below yield say "hi" now, with the
  // unescaped inner quotes kept.
  std::string rest = text.substr(text.find("\"content\"") + 9);
  const std::size_t colon = rest.find(':');
  if (colon == std::string::npos) return std::nullopt;
  rest = rest.substr(colon + 1);
  const std::size_t start = rest.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string::npos || rest[start] != '"') return std::nullopt;
  rest = rest.substr(start + 1);
  // The opening quote is already cut off, so a value that has no further quote finds none here and
  // is given up.
  const std::size_t last = rest.rfind('"');
  if (last == std::string::npos) return std::nullopt;
  std::string content = rest.substr(0, last);
  // Undoes three escapes by hand, as this text did not get through the JSON decoder. Others, such
  // as \t, stay as two characters.
  replace_all(content, "\\n", "\n");
  replace_all(content, "\\\"", "\"");
  replace_all(content, "\\\\", "\\");
  return content;
}

// Goes through the encoder's text so that the inbox payload has the tagged object form the
// decoders read, with absent optionals left out.
nlohmann::json message_json(const StructuredMessage& message) {
  return nlohmann::json::parse(encode_structured_message(message));
}

// An empty `ok` leaves the entry's own default in place, for events that have no result yet.
// Without a registered data home the entry is built but not recorded, so no caller may depend on
// it.
void record_entry(const ToolExecutionContext& context, std::string_view event, std::optional<bool> ok,
                  std::optional<std::string> agent_id, nlohmann::json payload) {
  auto entry = logging::telemetry::diagnostic_entry_new(event);
  entry = logging::telemetry::diagnostic_entry_with_conversation_id(std::move(entry), context.conversation_id);
  entry = logging::telemetry::diagnostic_entry_with_run_id(std::move(entry), context.run_id);
  entry = logging::telemetry::diagnostic_entry_with_tool_call_id(std::move(entry), context.tool_call_id);
  if (context.active_team_name)
    entry = logging::telemetry::diagnostic_entry_with_team_name(std::move(entry), *context.active_team_name);
  if (agent_id) entry = logging::telemetry::diagnostic_entry_with_agent_id(std::move(entry), *agent_id);
  if (ok) entry.ok = *ok;
  entry = logging::telemetry::diagnostic_entry_with_payload(std::move(entry), std::move(payload));
  if (auto home = storage::registered_data_home_dir_if_any()) logging::telemetry::record_diagnostic(*home, std::move(entry));
}

// Parameters are taken by value so that they live in the coroutine while it is suspended, and the
// lambda holds its own copies for the blocking work. The result is dropped on purpose: the message
// is already in the inbox by now, and a failed log write must not turn a delivery into an error.
async::Task<void> append_chat(runtime::agent::TeamPaths paths, std::string from, std::string to, StructuredMessage message) {
  // Named: g++ 12 mishandles lambda temporaries inside a co_await expression.
  auto append = [paths, from, to, message]() -> Status {
    append_team_chat_message(paths, from, to, message);
    return {};
  };
  (void)co_await async::run_blocking(std::move(append));
}

// Must run after the push, so that a lead woken here finds the message in its inbox. If the idle
// registry, the name registry or the lead's id is absent, it logs a warning and returns, and the
// send still counts as delivered.
async::Task<void> wake_lead(ToolExecutionContext context, std::string team) {
  auto names = context.registries.agent_names;
  if (!context.lead_idle || !names) {
    TLOG_WARN(kLog, "[SendMessage][diag] to=team-lead but ctx.lead_idle={} ctx.agent_names={} — Lead won't be woken",
              context.lead_idle != nullptr, names != nullptr);
    co_return;
  }
  const std::string lead_name(kLead);
  auto lead_id = co_await names->resolve_agent_id_by_name(context.conversation_id, team, lead_name);
  if (!lead_id) {
    TLOG_WARN(kLog, "[SendMessage][diag] to=team-lead but agent_names.resolve(team-lead) returned None — Lead won't be woken");
    co_return;
  }
  // A named key: g++ 12 destroys a braced temporary argument of an awaited coroutine twice.
  runtime::agent::SessionAgentKey key{context.conversation_id, *lead_id};
  // True means that the lead was idle and gets a continuation turn; false means that it is running
  // and a pending mark was left for it.
  const bool woke = co_await context.lead_idle->enqueue(team, std::move(key));
  if (woke) {
    TLOG_INFO(kLog, "[SendMessage] Lead idle → Path C wake triggered (continuation turn spawned by supervisor)");
  } else {
    TLOG_INFO(kLog, "[SendMessage] Lead running → pending mark recorded for Path A session={} lead={}",
              context.conversation_id, *lead_id);
  }
  std::string transition = "already_running_pending_recorded";
  if (woke) transition = "idle_to_running";
  record_entry(context, "tool.send_message.path_c_enqueue", true, *lead_id,
               nlohmann::json{{"transition", transition}, {"wake_fired", woke}});
}

}  // namespace

// Goes from strict to loose. A value that is not a string has no second chance, so its direct
// error is returned as it is. A string fails the direct attempt by its type, is then read as JSON
// text, and reaches the rescue only if that fails too, so a text that decodes is not altered by
// the rescue's unescaping. When all three fail, the error joins both decoders' messages.
tl::expected<StructuredMessage, std::string> parse_message_argument(const nlohmann::json& value) {
  auto direct = decode_structured_message(value);
  if (direct) return std::move(*direct);
  if (!value.is_string()) return tl::unexpected(direct.error().message());
  const auto& text = value.get_ref<const std::string&>();
  auto from_text = decode_structured_message_text(text);
  if (from_text) return std::move(*from_text);
  if (auto content = rescue_text_content(text)) return StructuredMessage(structured_message::Text{std::move(*content)});
  return tl::unexpected(direct.error().message() + "; also failed to parse JSON-string payload: " +
                        from_text.error().message());
}

// Replays the log from the start and lets the last matching line decide: lead to bob, bob to lead,
// lead to bob ends as pending, while a single reply clears all the lead's messages before it. A
// false result for an unreadable log means that the caller sends the message instead of holding it
// back.
bool lead_message_still_pending(const std::optional<std::filesystem::path>& conv_dir,
                                const std::optional<std::string>& team_name, const std::string& lead,
                                const std::string& target) {
  if (!conv_dir || !team_name) return false;
  std::ifstream in(runtime::agent::TeamPaths{*conv_dir, *team_name}.team_chat_jsonl(), std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  const std::string text = buffer.str();
  if (!unicode::is_valid_utf8(text)) return false;
  bool pending = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // getline() cuts at the line feed alone, so a log with CRLF line ends leaves a carriage return
    // here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (unicode::trim(line).empty()) continue;
    auto parsed = parse_json(line);
    // A damaged line is skipped, so that one bad record does not hide the state given by the lines
    // after it.
    if (!parsed || !parsed->is_object()) continue;
    auto from = parsed->find("from");
    if (from == parsed->end() || !from->is_string()) continue;
    auto to = parsed->find("to");
    // A missing or non-string `to` becomes an empty text, which matches no name that call() passes
    // in.
    const std::string to_text = to != parsed->end() && to->is_string() ? to->get<std::string>() : std::string();
    const auto& from_text = from->get_ref<const std::string&>();
    if (from_text == lead && to_text == target) pending = true;
    else if (from_text == target && to_text == lead) pending = false;
  }
  return pending;
}

// For a direct send an error result means that nothing was put into an inbox, since the push is
// the last step that can return one. A broadcast instead notes the members it could not reach and
// still succeeds.
async::Task<ToolCallResult> SendMessageTool::call(nlohmann::json input, ToolExecutionContext context) const {
  // find() runs on an object only. Other input takes end() and is turned down by the next check,
  // which tests the type before it touches the iterator.
  auto to_it = input.is_object() ? input.find("to") : input.end();
  if (!input.is_object() || to_it == input.end() || !to_it->is_string() || to_it->get_ref<const std::string&>().empty())
    co_return tl::unexpected(execution_failed("missing required string field `to`"));
  const std::string to = to_it->get<std::string>();
  auto message_it = input.find("message");
  if (message_it == input.end()) co_return tl::unexpected(execution_failed("missing required object field `message`"));
  auto parsed = parse_message_argument(*message_it);
  if (!parsed) {
    co_return tl::unexpected(execution_failed("invalid `message` payload: " + parsed.error() +
                                              ". Expected a StructuredMessage ({type:'text'|'shutdown_request'|...})"));
  }
  const StructuredMessage message = std::move(*parsed);
  const std::string variant(message.kind());
  const bool broadcast = to == "*";
  // Recorded before the registries are checked, so a call that fails further down still leaves a
  // trace of its receiver and variant.
  record_entry(context, "tool.send_message.entry", std::nullopt, std::nullopt,
               nlohmann::json{{"broadcast", broadcast}, {"to", to}, {"variant", variant}});

  auto inboxes = context.registries.teammate_inboxes;
  if (!inboxes) co_return tl::unexpected(execution_failed("inbox_registry not available — SendMessage requires LTR runtime wiring"));
  auto names = context.registries.agent_names;
  if (!names) co_return tl::unexpected(execution_failed("agent_names not available — SendMessage requires LTR runtime wiring"));

  const std::string session = context.conversation_id;
  const std::string team = context.active_team_name.value_or("");
  // With an agent id the name comes from the registry and may stay unknown. Without one the call
  // counts as the lead's, provided a lead is registered for this session and team. An unknown
  // caller sends as system and passes by both the self-send and the duplicate check.
  std::optional<std::string> caller;
  if (context.agent_id) {
    caller = co_await names->resolve_agent_name_by_id(session, team, *context.agent_id);
  } else {
    const std::string lead_name(kLead);
    if (co_await names->resolve_agent_id_by_name(session, team, lead_name)) caller = lead_name;
  }
  TLOG_INFO(kLog, "[SendMessage][diag] caller resolution: ctx.agent_id={} caller_name={} session={}",
            debug_optional(context.agent_id), debug_optional(caller), session);
  // Plain assignments: g++ 12 miscompiles conditional temporaries inside coroutines.
  runtime::agent::InboxSender sender = runtime::agent::InboxSender::system();
  if (caller && *caller == kLead) {
    sender = runtime::agent::InboxSender::lead();
  } else if (caller) {
    sender = runtime::agent::InboxSender::teammate(*caller);
  }
  const std::string label = sender.label();
  runtime::agent::TeamPaths chat_paths;
  if (context.conversation_dir) chat_paths.root = *context.conversation_dir;
  chat_paths.team = context.active_team_name;

  if (!broadcast) {
    if (caller && *caller == to) {
      co_return tl::unexpected(execution_failed("self-send rejected: caller `" + *caller + "` cannot SendMessage to itself"));
    }
    auto agent_id = co_await names->resolve_agent_id_by_name(session, team, to);
    if (!agent_id) {
      co_return tl::unexpected(execution_failed("no agent named `" + to +
                                                "` in this session — call TeamCreate first or check the spelling"));
    }
    auto inbox = co_await inboxes->get_agent_inbox(session, team, *agent_id);
    if (!inbox) {
      co_return tl::unexpected(execution_failed("agent `" + to +
                                                "` is registered but has no inbox — likely already exited or not a Teammate"));
    }
    // Keeps the lead from writing again to a teammate that has not answered. The variant plays no
    // part: any kind of message is held back until the log has a line from that teammate to the
    // lead. Messages sent by teammates are not checked.
    if (caller && *caller == kLead && to != kLead) {
      auto dir = context.conversation_dir;
      auto team_name = context.active_team_name;
      auto check = [dir, team_name, to] { return lead_message_still_pending(dir, team_name, std::string(kLead), to); };
      auto pending = co_await async::run_blocking(std::move(check));
      // `pending` is empty when the blocking call itself failed; the send then goes ahead.
      if (pending && *pending) {
        record_entry(context, "tool.send_message.duplicate_pending_suppressed", true, std::nullopt,
                     nlohmann::json{{"to_name", to}, {"variant", variant}});
        // Reported as success, so the `duplicate_suppressed` field is what tells this result from
        // a real delivery.
        co_return tool_result_ok("SendMessage",
                                 "suppressed duplicate " + variant + " to `" + to + "`; previous Lead message is still pending",
                                 nlohmann::json{{"delivered_to", to},
                                                {"duplicate_suppressed", true},
                                                {"reason", "pending_outbound_without_reply"},
                                                {"variant", variant}});
      }
    }
    runtime::agent::InboxItem item = runtime::agent::InboxMessage{sender, message_json(message)};
    // The push comes before the log line. A closed inbox returns here, so a dropped message leaves
    // no line, and the duplicate check cannot end up waiting for a reply to it.
    auto pushed = co_await runtime::agent::push_inbox_message(*inbox, std::move(item));
    if (!pushed) co_return tl::unexpected(execution_failed("agent `" + to + "` inbox closed; message dropped"));
    co_await append_chat(chat_paths, label, to, message);
    record_entry(context, "tool.send_message.inbox_sent", true, std::nullopt,
                 nlohmann::json{{"to_name", to}, {"variant", variant}});
    if (to == kLead) co_await wake_lead(context, team);
    co_return tool_result_ok("SendMessage", "delivered " + variant + " to `" + to + "`",
                             nlohmann::json{{"delivered_to", to}, {"variant", variant}});
  }

  if (!context.team_registry) co_return tl::unexpected(execution_failed("team_registry not available — broadcast requires Team mode"));
  auto listed = co_await context.team_registry->list_session_teams(session);
  if (listed.empty()) co_return tl::unexpected(execution_failed("no team in this session — TeamCreate must be called first"));
  // The context's own team when the session lists it: with two teams, the first listed may be the wrong one.
  runtime::agent::TeamHandle handle = listed.front().second;
  for (const auto& [name, h] : listed) {
    if (context.active_team_name && name == *context.active_team_name) handle = h;
  }
  std::vector<std::string> members;
  {
    // The names are copied under the lock and the guard ends with this block, so the team's mutex
    // is not held while the pushes and log writes below suspend.
    auto guard = co_await handle->mutex.lock();
    members.push_back(handle->record.lead.name);
    for (const runtime::agent::TeamMember& mate : handle->record.teammates) members.push_back(mate.name);
  }
  // The sender does not get its own broadcast. With an unknown caller the full list stays, lead
  // included.
  if (caller) std::erase(members, *caller);

  std::size_t delivered = 0;
  std::vector<std::string> skipped;
  // A member that cannot be reached is noted with the reason and the loop goes on, so one exited
  // teammate does not keep the message from the others.
  for (const std::string& member : members) {
    auto agent_id = co_await names->resolve_agent_id_by_name(session, team, member);
    if (!agent_id) {
      skipped.push_back(member + " (unresolved name)");
      continue;
    }
    auto inbox = co_await inboxes->get_agent_inbox(session, team, *agent_id);
    if (!inbox) {
      skipped.push_back(member + " (no inbox)");
      continue;
    }
    runtime::agent::InboxItem item = runtime::agent::InboxMessage{sender, message_json(message)};
    auto pushed = co_await runtime::agent::push_inbox_message(*inbox, std::move(item));
    if (!pushed) {
      skipped.push_back(member + " (inbox closed)");
      continue;
    }
    ++delivered;
    co_await append_chat(chat_paths, label, member, message);
  }
  // `ok` turns false as soon as one member is skipped, while the tool result is a success even
  // with 0 delivered. If the lead sends a text to ann and bob and bob has no inbox, the content
  // reads: broadcast text delivered to 1 recipient(s); skipped: bob (no inbox).
  record_entry(context, "tool.send_message.broadcast.completed", skipped.empty(), std::nullopt,
               nlohmann::json{{"delivered", delivered}, {"skipped_count", skipped.size()}, {"variant", variant}});
  std::string content = "broadcast " + variant + " delivered to " + std::to_string(delivered) + " recipient(s)";
  if (!skipped.empty()) {
    content += "; skipped: ";
    for (std::size_t i = 0; i < skipped.size(); ++i) {
      if (i > 0) content += ", ";
      content += skipped[i];
    }
  }
  co_return tool_result_ok("SendMessage", content,
                           nlohmann::json{{"broadcast", true}, {"delivered", delivered}, {"skipped", skipped}, {"variant", variant}});
}

}  // namespace tarvo::runtime::tools::builtin::team
