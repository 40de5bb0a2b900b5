#pragma once
// What the task tools share: where a call's task list lies (a team's folder, else the conversation's under a
// storage root), the two views of a task (the JSON object and the one-line summary), and the note that tells
// the team lead about a teammate's change to a task.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "runtime/task/task_v2_store.h"
#include "runtime/tools/runtime_tool.h"

namespace tarvo::runtime::tools::builtin::team {

inline constexpr std::string_view kTaskToolsLogTarget = "app_lib::runtime::tools::builtin::task_tools";
inline constexpr const char* kTaskStorageRootMissingText = "Task tools require a storage root";

// A task list folder and the store opened on it; every location of one folder shares the store's lock.
struct TaskListLocation {
  std::filesystem::path folder;
  task::TaskV2Store store;
};

// The first root present: the context's, the attached services', the registered data home, `.vostrand` in
// the profile folder (none when the profile folder is unknown, given as empty).
std::optional<std::filesystem::path> choose_task_storage_root(const std::optional<std::string>& context_root,
                                                              const std::optional<std::string>& services_root,
                                                              const std::optional<std::filesystem::path>& data_home,
                                                              const std::filesystem::path& profile);

// The team's task folder when the context has team paths; else <storage root>/conversations/<id>/tasks with
// the context's root, the attached services' root, the registered data home, or `.vostrand` in the profile
// folder, the first one present. Touches nothing on disk.
tl::expected<TaskListLocation, ToolError> resolve_task_list_location(const ToolExecutionContext& context);

// The location as the team registry has it now: a context whose turn began before its team existed (the turn
// that calls TeamCreate) gets the active team's paths, so the lead and its teammates share one list whatever
// turn created the tasks. A context with team paths of its own keeps them.
async::Task<tl::expected<TaskListLocation, ToolError>> current_task_list_location(
    ToolExecutionContext context);

std::string_view task_status_name(task::TaskStatus status);
// Every record field but sessionId, parentRunId and ownerAgentId; absent optionals are null.
nlohmann::json task_record_json(const task::TaskRecord& record);
// "#3 [in_progress] Write tests (researcher) [blocked by #1, #2]"; owner and blockers only when present.
std::string task_summary_line(const task::TaskRecord& record);

// & < > and the double quote, in that order; nothing else.
std::string xml_escape_text(std::string_view text);

enum class TaskChangeAction { created, updated, claimed };
std::string_view task_change_action_name(TaskChangeAction action);

enum class NotifyOutcome { Delivered, NoTeam, SkippedSelfActor, LeadNotResolved, LeadNoInbox, InboxClosed };
std::string_view notify_outcome_name(NotifyOutcome outcome);

// The four-line note, without a final line feed.
std::string task_notification_text(std::string_view task_id, std::string_view actor, TaskChangeAction action,
                                   std::string_view subject, std::string_view status);

// Puts the note into the lead's inbox from "system" and asks the lead idle supervisor (when there is one) to
// wake the lead. Never fails: without the three registries it does nothing; every other obstacle ends it with
// a debug line naming the outcome, which is also given back (none when the registries are missing).
async::Task<std::optional<NotifyOutcome>> notify_lead_of_task_change(ToolExecutionContext context,
                                                                     std::string task_id, std::string subject,
                                                                     std::string status,
                                                                     TaskChangeAction action);

}  // namespace tarvo::runtime::tools::builtin::team
