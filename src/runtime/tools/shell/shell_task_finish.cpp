#include "runtime/tools/shell/shell_task_finish.h"

#include "common/xml_text.h"
#include "logging/logging.h"
#include "runtime/tools/shell/task_transcript.h"

namespace tarvo::runtime::tools::shell {

void EventBusTaskStatusSink::send_task_status_event(ShellTaskStatusEvent record) {
  if (!record.parent_run_id) {
    TLOG_WARN(kShellTaskLogTarget, "[shell background] skip task status event: task {} has no parent run_id",
              record.task_id);
    return;
  }
  events::event::TaskStatusChanged changed{.task_id = record.task_id,
                                   .status = std::move(record.status),
                                   .subject = std::move(record.subject),
                                   .active_form = std::nullopt,
                                   .owner = std::nullopt};
  auto envelope = events::build_runtime_event_envelope(std::move(record.conversation_id), std::move(*record.parent_run_id),
                                               std::move(changed));
  // Not awaited (the task's end goes on), but placed in the run's order now: it cannot overtake the
  // run's earlier events.
  events::post_runtime_event(bus_, std::move(envelope), executor_, [](const Error& error) {
    TLOG_WARN(kShellTaskLogTarget, "[shell background] task status event emit failed: {}", error.message());
  });
}

runtime::agent::AsyncTaskStatus terminal_status_from_text(std::string_view status) {
  if (status == "completed") return runtime::agent::AsyncTaskStatus::Completed;
  if (status == "killed") return runtime::agent::AsyncTaskStatus::Killed;
  return runtime::agent::AsyncTaskStatus::Failed;
}

std::string event_status_text(std::string_view status) {
  if (status == "killed") return "cancelled";
  return std::string(status);
}

std::string render_shell_task_status(std::string_view task_id, std::string_view tool_use_id,
                                     const std::filesystem::path& transcript_path, std::string_view status,
                                     std::string_view summary, std::string_view result) {
  std::string out = "<task-notification>\n";
  out += "  <task-id>" + escape_xml_text(task_id) + "</task-id>\n";
  out += "  <tool-use-id>" + escape_xml_text(tool_use_id) + "</tool-use-id>\n";
  out += "  <output-file>" + escape_xml_text(transcript_path.string()) + "</output-file>\n";
  out += "  <status>" + escape_xml_text(status) + "</status>\n";
  out += "  <summary>" + escape_xml_text(summary) + "</summary>\n";
  out += "  <result>" + escape_xml_text(result) + "</result>\n";
  out += "</task-notification>";
  return out;
}

void finish_shell_task(const BackgroundTaskServices& services, const ShellTaskEnd& end) {
  const auto mapped = terminal_status_from_text(end.status);
  runtime::agent::AsyncTaskStatus current{};
  const auto transition = services.task_store->set_status_if_running(end.task_id, mapped, &current);
  if (transition != runtime::agent::AsyncTaskStore::Transition::Applied) {
    // TaskStop marks the task Killed before the watching task sees the cancellation; that "killed" end
    // still owes the transcript its final line and the front end its event.
    const bool stopped_by_tool = end.status == "killed" &&
                                 transition == runtime::agent::AsyncTaskStore::Transition::AlreadyTerminal &&
                                 current == runtime::agent::AsyncTaskStatus::Killed;
    if (!stopped_by_tool) {
      TLOG_INFO(kShellTaskLogTarget,
                "[shell background {}] ignored late terminal status {}, because task is already terminal or missing",
                end.task_id, end.status);
      return;
    }
  }

  const auto line = end.status == "completed" ? assistant_transcript_line(end.summary)
                                              : error_transcript_line(end.summary);
  if (Status st = append_transcript_line(end.transcript_path, line); !st)
    TLOG_WARN(kShellTaskLogTarget, "[shell background {}] final transcript append failed: {}", end.task_id,
              st.error().message());

  std::string subject = end.summary;
  if (auto record = services.task_store->get(end.task_id); record && record->description)
    subject = *record->description;
  if (services.status_sink)
    services.status_sink->send_task_status_event(ShellTaskStatusEvent{
        end.conversation_id, end.task_id, event_status_text(end.status), std::move(subject), end.parent_run_id});

  if (end.notify && services.notifications)
    services.notifications->enqueue(
        end.task_id,
        render_shell_task_status(end.task_id, end.tool_use_id, end.transcript_path, end.status, end.summary,
                                 end.result),
        end.conversation_id, end.parent_run_id);
}

}  // namespace tarvo::runtime::tools::shell
