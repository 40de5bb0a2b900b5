/*
 * Locates and opens the task list of a conversation or team, renders task records as JSON and as
 * text, and tells the team lead when a task changes. A location comes from the context's team
 * paths if they are set, else from a storage root; current_task_list_location() fills in the
 * active team's paths first and then uses the same resolver. A change notice starts in
 * notify_lead_of_task_change(), which names the actor, and goes on to deliver_task_note(), which
 * pushes it into the lead's inbox and then queues a wake-up.
 */
#include "runtime/tools/builtin/team/task_list.h"

#include "common/async/task.h"
#include "common/xml_text.h"
#include "logging/logging.h"
#include "platform/known_folders.h"
#include "runtime/agent/inbox.h"
#include "runtime/agent/lead_idle.h"
#include "runtime/agent/name_registry.h"
#include "runtime/agent/team_paths.h"
#include "runtime/agent/team_registries.h"
#include "runtime/tools/builtin/team/structured_message.h"
#include "storage/tarvo_home.h"

namespace tarvo::runtime::tools::builtin::team {

namespace fs = std::filesystem;

// The first root that is present wins, in the order of the parameters. Reordering the tests would
// move existing task lists to another folder.
std::optional<fs::path> choose_task_storage_root(const std::optional<std::string>& context_root,
                                                 const std::optional<std::string>& services_root,
                                                 const std::optional<fs::path>& data_home, const fs::path& profile) {
  if (context_root) return fs::path(*context_root);
  if (services_root) return fs::path(*services_root);
  // The registered data home is where the routes look; the profile's own folder only serves a process that
  // registered none (both are the same folder when TARVO_HOME is unset).
  if (data_home) return *data_home;
  // Without this check an empty profile would give a relative path, which depends on the working
  // folder of the process.
  if (profile.empty()) return std::nullopt;
  return profile / ".vostrand";
}

// Team paths need no storage root, so the root is looked up, and can be reported as missing, only
// for a list that belongs to a conversation. With root /data and conversation c1 the folder is
// /data/conversations/c1/tasks.
tl::expected<TaskListLocation, ToolError> resolve_task_list_location(const ToolExecutionContext& context) {
  fs::path folder;
  if (context.team_paths) {
    folder = context.team_paths->team_tasks_dir();
  } else {
    std::optional<std::string> services_root;
    if (context.runtime_services) services_root = context.runtime_services->storage_root;
    auto root = choose_task_storage_root(context.storage_root, services_root,
                                         storage::registered_data_home_dir_if_any(), platform::user_profile_dir());
    if (!root) return tl::unexpected(execution_failed(kTaskStorageRootMissingText));
    folder = *root / "conversations" / context.conversation_id / "tasks";
  }
  // The store is opened first because the return statement moves `folder` away.
  task::TaskV2Store store = task::TaskV2Store::open(folder);
  return TaskListLocation{std::move(folder), std::move(store)};
}

// `context` is this coroutine's own copy, so filling in team_paths does not reach the caller.
// Paths that are already set are kept, and without a registry, a conversation folder or an active
// team the plain conversation list is used.
async::Task<tl::expected<TaskListLocation, ToolError>> current_task_list_location(
    ToolExecutionContext context) {
  if (!context.team_paths && context.team_registry && context.conversation_dir) {
    std::optional<std::string> active =
        co_await runtime::agent::get_active_team_name(context.team_registry, context.conversation_id);
    if (active) context.team_paths = runtime::agent::TeamPaths{*context.conversation_dir, std::move(active)};
  }
  co_return resolve_task_list_location(context);
}

std::string_view task_status_name(task::TaskStatus status) { return enum_name(status); }

// The set of keys is the same for every record: absent optionals are written as null and not left
// out, so a reader can tell "no owner" from an unknown key.
nlohmann::json task_record_json(const task::TaskRecord& record) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = record.id;
  out["subject"] = record.subject;
  out["description"] = record.description;
  out["activeForm"] = record.active_form ? nlohmann::json(*record.active_form) : nlohmann::json(nullptr);
  out["owner"] = record.owner ? nlohmann::json(*record.owner) : nlohmann::json(nullptr);
  out["status"] = task_status_name(record.status);
  out["blocks"] = record.blocks;
  out["blockedBy"] = record.blocked_by;
  if (record.metadata) {
    nlohmann::json metadata = nlohmann::json::object();
    for (const auto& [key, value] : *record.metadata) metadata[key] = value;
    out["metadata"] = std::move(metadata);
  } else {
    out["metadata"] = nullptr;
  }
  return out;
}

// Id 7, subject "Fix login", owner bob, blocked by 3 and 4: after "#7" and the status in brackets
// comes "Fix login (bob) [blocked by #3, #4]". The owner and blocker parts vanish when empty.
std::string task_summary_line(const task::TaskRecord& record) {
  std::string line = "#" + record.id + " [" + std::string(task_status_name(record.status)) + "] " + record.subject;
  if (record.owner) line += " (" + *record.owner + ")";
  if (!record.blocked_by.empty()) {
    line += " [blocked by ";
    for (std::size_t i = 0; i < record.blocked_by.size(); ++i) {
      if (i) line += ", ";
      line += "#" + record.blocked_by[i];
    }
    line += "]";
  }
  return line;
}

// One escaper serves both the attribute values and the element texts of task_notification_text().
std::string xml_escape_text(std::string_view text) { return escape_xml_attribute(text); }

std::string_view task_change_action_name(TaskChangeAction action) {
  switch (action) {
    case TaskChangeAction::created:
      return "created";
    case TaskChangeAction::updated:
      return "updated";
    case TaskChangeAction::claimed:
      return "claimed";
  }
  // Reached by a value that no case handles.
  return "updated";
}

std::string_view notify_outcome_name(NotifyOutcome outcome) {
  switch (outcome) {
    case NotifyOutcome::Delivered:
      return "Delivered";
    case NotifyOutcome::NoTeam:
      return "NoTeam";
    case NotifyOutcome::SkippedSelfActor:
      return "SkippedSelfActor";
    case NotifyOutcome::LeadNotResolved:
      return "LeadNotResolved";
    case NotifyOutcome::LeadNoInbox:
      return "LeadNoInbox";
    case NotifyOutcome::InboxClosed:
      return "InboxClosed";
  }
  // A value without a case would be logged as Delivered, so a new outcome needs its own case
  // above.
  return "Delivered";
}

// Id, actor, subject and status come from callers and are escaped, so a quote or an angle bracket
// in a subject cannot break the note's structure. The action is one of the fixed words above and
// needs no escaping.
std::string task_notification_text(std::string_view task_id, std::string_view actor, TaskChangeAction action,
                                   std::string_view subject, std::string_view status) {
  return "<task-notification id=\"" + xml_escape_text(task_id) + "\" actor=\"" + xml_escape_text(actor) +
         "\" action=\"" + std::string(task_change_action_name(action)) + "\">\n  <subject>" +
         xml_escape_text(subject) + "</subject>\n  <status>" + xml_escape_text(status) +
         "</status>\n</task-notification>";
}

namespace {

// The steps after the actor is known; each early end is one outcome.
async::Task<NotifyOutcome> deliver_task_note(ToolExecutionContext context, std::string actor, std::string team,
                                             std::string task_id, std::string subject, std::string status,
                                             TaskChangeAction action) {
  // Uses the three registries without a null check; notify_lead_of_task_change() has tested them.
  // The team test comes before the actor test, so a session without teams gives NoTeam even when
  // the lead made the change.
  auto sessions = co_await context.team_registry->list_session_teams(context.conversation_id);
  if (sessions.empty()) co_return NotifyOutcome::NoTeam;
  if (actor == runtime::agent::kLeadAgentName) co_return NotifyOutcome::SkippedSelfActor;
  // Named arguments throughout: g++ 12 mishandles temporaries built inside a co_await expression.
  std::string lead_name = runtime::agent::kLeadAgentName;
  auto lead_id =
      co_await context.registries.agent_names->resolve_agent_id_by_name(context.conversation_id, team, lead_name);
  if (!lead_id) co_return NotifyOutcome::LeadNotResolved;
  auto inbox = co_await context.registries.teammate_inboxes->get_agent_inbox(context.conversation_id, team, *lead_id);
  if (!inbox) co_return NotifyOutcome::LeadNoInbox;
  const std::string text = task_notification_text(task_id, actor, action, subject, status);
  // Wrapped as a text message, the same payload form that SendMessage puts into an inbox.
  nlohmann::json message = nlohmann::json::parse(encode_structured_message(structured_message::Text{text}));
  // The sender is system, so the agent that made the change is named only by the `actor` attribute
  // inside the note.
  runtime::agent::InboxItem item = runtime::agent::InboxMessage{runtime::agent::InboxSender::system(), std::move(message)};
  auto pushed = co_await runtime::agent::push_inbox_message(*inbox, std::move(item));
  if (!pushed) co_return NotifyOutcome::InboxClosed;
  // Queued after the push, so that a woken lead finds the note waiting. The wake-up is optional:
  // without an idle registry, and whatever enqueue() answers, the outcome stays Delivered.
  if (context.lead_idle) {
    runtime::agent::SessionAgentKey key{context.conversation_id, *lead_id};
    (void)co_await context.lead_idle->enqueue(team, std::move(key));
  }
  co_return NotifyOutcome::Delivered;
}

}  // namespace

// An empty result means that a registry was absent and no delivery was tried; any attempt gives a
// NotifyOutcome.
async::Task<std::optional<NotifyOutcome>> notify_lead_of_task_change(ToolExecutionContext context,
                                                                     std::string task_id, std::string subject,
                                                                     std::string status,
                                                                     TaskChangeAction action) {
  if (!context.team_registry || !context.registries.agent_names || !context.registries.teammate_inboxes)
    co_return std::nullopt;
  const std::string team = context.active_team_name.value_or("");
  // Stays in place when the id has no registered name. It differs from the lead's name, so such a
  // change is still announced.
  std::string actor = "unknown-actor";
  // A call without an agent id is the lead's own turn, which TeamCreate registers as "lead-" + the
  // conversation: its own task changes are not news to it, and must not wake it for a turn of its own.
  const std::string caller = context.agent_id.value_or("lead-" + context.conversation_id);
  auto name = co_await context.registries.agent_names->resolve_agent_name_by_id(context.conversation_id, team,
                                                                                caller);
  if (name) actor = std::move(*name);
  // `task_id` is copied while the other texts are moved, because the log line below still reads
  // it.
  NotifyOutcome outcome =
      co_await deliver_task_note(context, std::move(actor), team, task_id, std::move(subject), std::move(status), action);
  TLOG_DEBUG(kTaskToolsLogTarget, "[task_tools] notify_lead task={} action={} outcome={}", task_id,
             task_change_action_name(action), notify_outcome_name(outcome));
  co_return outcome;
}

}  // namespace tarvo::runtime::tools::builtin::team
