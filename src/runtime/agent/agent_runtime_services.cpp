/*
 * Assembles the agent runtime's services for one account: agent definitions, stores, queues and
 * registries. The account's paths choose the base folder, from which the user's definitions, the
 * invocation file and the transcripts are read. Opening the stores also yields the sub-agents an
 * earlier process left running, and these are turned into notifications on the new queue before
 * the services are returned. Problems with agent files or stores are logged and worked around, so
 * the caller still gets a complete record.
 */
#include "runtime/agent/agent_runtime_services.h"

#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/xml_text.h"

#include "logging/logging.h"
#include "runtime/agent/agent_registry.h"
#include "runtime/agent/agent_stores.h"
#include "runtime/agent/async_task_store.h"
#include "runtime/agent/builtin_agents.h"
#include "runtime/agent/cancellation_registry.h"
#include "runtime/agent/inbox.h"
#include "runtime/agent/lead_idle.h"
#include "runtime/agent/name_registry.h"
#include "runtime/agent/worker_tasks.h"
#include "storage/current_user_storage.h"

namespace tarvo::runtime::agent {

namespace fs = std::filesystem;

namespace {
constexpr const char* kLogTarget = "app_lib::runtime::agent::agent_runtime_services";

// The text after the last dot, unless that dot opens the name (".md" has no extension).
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// A sub-agent that an earlier process left running is told to its lead as a failed task: a last line in its
// JSON-lines transcript (what TaskOutput reads) and a task notification for the lead's next turn.
void tell_leads_of_interrupted(const std::vector<AgentInvocationRecord>& interrupted,
                               const fs::path& transcripts_folder, TaskNotificationQueue& notifications) {
  for (const AgentInvocationRecord& r : interrupted) {
    TLOG_WARN(kLogTarget,
              "[agent-runtime-services] sub-agent {} (run {}) was interrupted by the program's end",
              r.agent_id, r.child_run_id);
    // Without a conversation there is no lead to address, so such a record gets the log line above
    // and nothing else.
    if (!r.conversation_id) continue;
    // A record without a task id goes by its child run id and has no transcript path: for run "r7"
    // the notification carries task id r7 and an empty output-file.
    const std::string task_id = r.task_id.value_or(r.child_run_id);
    fs::path transcript;
    if (r.task_id) {
      transcript = transcripts_folder / (*r.task_id + ".jsonl");
      nlohmann::ordered_json line = {{"role", "tool"}, {"content", ""}, {"error", kInterruptedSubagentText}};
      // Append mode keeps the progress lines already in the transcript; the error becomes the line
      // after them.
      std::ofstream out(transcript, std::ios::binary | std::ios::app);
      out << line.dump() << '\n';
      // A failed append costs just the transcript line; the notification is still queued below.
      if (!out) TLOG_WARN(kLogTarget, "cannot append to {}", transcript.string());
    }
    std::string text = "<task-notification>\n";
    // Ids, paths and texts are escaped because a raw `<` or `&` in them would break the markup
    // around them.
    text += "  <task-id>" + escape_xml_text(task_id) + "</task-id>\n";
    text += "  <tool-use-id></tool-use-id>\n";
    text += "  <output-file>" + escape_xml_text(transcript.string()) + "</output-file>\n";
    text += "  <status>failed</status>\n";
    text += "  <summary>" + escape_xml_text("Agent '" + task_id + "' was interrupted") + "</summary>\n";
    text += "  <result>" + escape_xml_text(kInterruptedSubagentText) + "</result>\n";
    text += "</task-notification>";
    notifications.enqueue(task_id, std::move(text), *r.conversation_id, r.parent_run_id);
  }
}
}  // namespace

void load_user_agent_files(AgentRegistry& registry, const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;  // missing or not a folder: only the built-ins
  fs::directory_iterator it(folder, ec);
  if (ec) {
    TLOG_WARN(kLogTarget, "agent dir read failed [user] {}: {}", folder.string(), ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends the listing as far as it got
    const std::string name = it->path().filename().string();
    // The match is case-sensitive and looks at the last dot only: "a.v2.md" is read, while "a.MD"
    // and ".md" are passed over.
    if (extension_of(name) != "md") continue;
    const fs::path file = folder / name;
    auto definition = parse_agent_file(file);
    if (!definition) {
      TLOG_WARN(kLogTarget, "agent md parse failed [user] {}: {}", file.string(),
                definition.error().message());
      // One bad file does not stop the loop; the files after it are still registered.
      continue;
    }
    // The key is the name inside the definition, not the file name, so two differently named files
    // can replace one another.
    registry.register_agent_definition(std::move(*definition));
  }
}

std::shared_ptr<AgentRuntimeServices> build_agent_runtime_services(
    std::shared_ptr<storage::CurrentUserStorage> user_storage, BuiltinAgentTools builtin_tools) {
  // Must be read before `user_storage` is moved into the call below. With no storage the account
  // is null, and the other overload then loads no user agent files.
  auto account = user_storage ? user_storage->account_handle() : nullptr;
  return build_agent_runtime_services(std::move(account), std::move(user_storage), std::move(builtin_tools));
}

std::shared_ptr<AgentRuntimeServices> build_agent_runtime_services(
    std::shared_ptr<const storage::AccountHandle> account, std::shared_ptr<storage::CurrentUserStorage> user_storage,
    BuiltinAgentTools builtin_tools) {
  std::optional<storage::UserPaths> paths;
  fs::path base;
  if (account) paths = account->paths();
  // The user's root comes first; the data home serves when no account paths are at hand.
  // Everything below that touches the disk hangs off this one folder.
  if (paths)
    base = paths->user_root;
  else if (user_storage)
    base = user_storage->data_home();

  auto registry = std::make_shared<AgentRegistry>();
  // Built-ins go in before the user's files because a later registration replaces an earlier one:
  // a user file that reuses a built-in's name takes its place.
  for (auto& definition : builtin_agent_definitions(std::move(builtin_tools)))
    registry->register_agent_definition(std::move(definition));
  if (paths) load_user_agent_files(*registry, paths->user_root / "agents");

  AgentStores stores;
  // Opening also settles records left "Running" by an earlier process and returns them in
  // `interrupted`. If it fails, the memory-only pair has an empty `interrupted`, so nobody is
  // notified below.
  if (auto opened = load_agent_invocations(base / "agent_invocations.json", base / "subagent_transcripts")) {
    stores = std::move(*opened);
  } else {
    TLOG_WARN(kLogTarget, "[agent-runtime-services] storage unavailable: {}", opened.error().message());
    stores = build_memory_agent_stores();
  }

  auto services = std::make_shared<AgentRuntimeServices>();
  services->agent_registry = std::move(registry);
  services->agent_stores = std::make_shared<AgentStores>(std::move(stores));
  services->task_notifications = std::make_shared<TaskNotificationQueue>();
  // Needs both the stores and the notification queue, so it follows their creation. No wake hook
  // is installed on this new queue yet, so the entries simply wait in it. A rebuild that is handed
  // the live store gets an empty `interrupted`, which keeps leads from being told twice.
  tell_leads_of_interrupted(services->agent_stores->interrupted, base / "subagent_transcripts",
                            *services->task_notifications);
  services->background_tasks = std::make_shared<AsyncTaskStore>();
  services->team_registry = std::make_shared<TeamRegistry>();
  services->agent_names = std::make_shared<AgentNameRegistry>();
  services->inbox_registry = std::make_shared<InboxRegistry>();
  services->cancellation_registry = std::make_shared<TeammateCancellationRegistry>();
  services->lead_idle_supervisor = std::make_shared<LeadIdleSupervisor>();
  // Moved last, since the base folder above may still be read from it.
  services->user_storage = std::move(user_storage);
  services->account = std::move(account);
  services->worker_tasks = std::make_shared<AgentWorkerTasks>();
  return services;
}

}  // namespace tarvo::runtime::agent
