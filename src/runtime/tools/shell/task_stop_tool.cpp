#include "runtime/tools/shell/task_stop_tool.h"

#include "common/async/task.h"
#include "common/unicode.h"

namespace tarvo::runtime::tools::shell {

namespace {

ToolError invalid(std::string message) {
  return tool_error::InputValidation{std::string(kTaskStopToolName), std::move(message)};
}

std::string not_running(const std::string& id, runtime::agent::AsyncTaskStatus status) {
  return "Task " + id + " is not running (status: " + std::string(runtime::agent::async_task_status_name(status)) + ")";
}

}  // namespace

async::Task<ToolCatalogEntryMeta> TaskStopTool::catalog_entry() const {
  co_return catalog_tool_meta_or(kTaskStopToolName, "终止一个正在后台运行的 Agent 任务");
}

async::Task<ToolCallResult> TaskStopTool::call(nlohmann::json input, ToolExecutionContext context) const {
  co_return run_task_stop(*store_, input, context);
}

ToolCallResult run_task_stop(runtime::agent::AsyncTaskStore& store, const nlohmann::json& input,
                             const ToolExecutionContext& context) {
  const nlohmann::json* id_value = input.is_object() && input.contains("task_id") ? &input["task_id"] : nullptr;
  if (id_value == nullptr || !id_value->is_string() || unicode::trim(id_value->get_ref<const std::string&>()).empty())
    return tl::unexpected(invalid("missing required string field `task_id`"));
  // Looked up exactly as given: the trimmed form only decides whether an id was given at all.
  const std::string task_id = id_value->get<std::string>();

  std::optional<runtime::agent::BackgroundTaskType> requested;
  if (auto it = input.find("task_type"); it != input.end() && it->is_string()) {
    const std::string trimmed(unicode::trim(it->get_ref<const std::string&>()));
    if (!trimmed.empty()) {
      requested = runtime::agent::parse_task_type(trimmed);
      if (!requested)
        return tl::unexpected(invalid("unsupported task_type `" + trimmed + "`; expected local_agent or local_bash"));
    }
  }

  auto record = store.get(task_id);
  if (!record) return tl::unexpected(execution_failed("No task found with ID: " + task_id));
  if (record->conversation_id && *record->conversation_id != context.conversation_id)
    return tl::unexpected(execution_failed("Task " + task_id + " belongs to a different session"));
  const auto registered = store.get_type(task_id).value_or(runtime::agent::BackgroundTaskType::LocalAgent);
  if (requested && *requested != registered)
    return tl::unexpected(execution_failed("Task " + task_id + " has type " +
                                           std::string(runtime::agent::background_task_type_text(registered)) + ", not " +
                                           std::string(runtime::agent::background_task_type_text(*requested))));
  if (runtime::agent::is_terminal_status(record->status)) return tl::unexpected(execution_failed(not_running(task_id, record->status)));

  // Killed only while still running, tested in the same store step, so a task that ended meanwhile keeps
  // its real status and the caller hears it was not running. Marked before the cancellation is signalled:
  // the runner's own "killed" end then always finds the mark and cannot make this stop look like a miss.
  runtime::agent::AsyncTaskStatus current{};
  switch (store.set_status_if_running(task_id, runtime::agent::AsyncTaskStatus::Killed, &current)) {
    case runtime::agent::AsyncTaskStore::Transition::Applied: break;
    case runtime::agent::AsyncTaskStore::Transition::AlreadyTerminal:
      return tl::unexpected(execution_failed(not_running(task_id, current)));
    case runtime::agent::AsyncTaskStore::Transition::Missing:
      return tl::unexpected(execution_failed("No task found with ID: " + task_id));
  }
  // The runner that sees this reason knows the model stopped the task and queues no notification.
  cancellation::cancel_handle_with_reason(record->cancellation, cancellation::CancellationReason::BackgroundRunStopped);

  const std::string description = record->description.value_or("");
  nlohmann::json data = nlohmann::json::object();  // its four keys sort into their required order
  data["command"] = description;
  data["message"] = "Successfully stopped task: " + task_id;
  data["task_id"] = task_id;
  data["task_type"] = runtime::agent::background_task_type_text(registered);
  return tool_result_ok(std::string(kTaskStopToolName),
                        "Successfully stopped task: " + task_id + " (" + description + ")",
                        std::move(data));
}

}  // namespace tarvo::runtime::tools::shell
