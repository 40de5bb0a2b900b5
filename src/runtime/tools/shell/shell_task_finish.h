#pragma once
// The end of a background shell task: the first terminal status wins in the task store; the winner writes
// the transcript's final line, reports the status to the front end and, unless the model itself stopped
// the task, queues the task notification the model reads on its next turn.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/async/task_fwd.h"
#include "runtime/agent/async_task_store.h"
#include "runtime/events/event_bus.h"

namespace tarvo::runtime::tools::shell {

inline constexpr const char* kShellTaskLogTarget = "app_lib::runtime::tools::builtin::shell_task";

// The record handed to the status sink; `status` is the event text ("completed", "failed", "cancelled").
struct ShellTaskStatusEvent {
  std::string conversation_id;
  std::string task_id;
  std::string status;
  std::string subject;
  std::optional<std::string> parent_run_id;
};

class TaskStatusSink {
 public:
  virtual ~TaskStatusSink() = default;
  // Must not wait for the front end: the watching task calls it on its way out.
  virtual void send_task_status_event(ShellTaskStatusEvent record) = 0;
};

// The sink the system installs: "task:status-changed" on the bus, emitted from a detached task so a slow
// subscriber never holds up the end of a shell task.
class EventBusTaskStatusSink final : public TaskStatusSink {
 public:
  EventBusTaskStatusSink(events::EventBus bus, async::Executor executor)
      : bus_(std::move(bus)), executor_(std::move(executor)) {}
  void send_task_status_event(ShellTaskStatusEvent record) override;

 private:
  events::EventBus bus_;
  async::Executor executor_;
};

// What the PowerShell tool shares with every background task it starts.
struct BackgroundTaskServices {
  std::shared_ptr<runtime::agent::AsyncTaskStore> task_store;
  std::shared_ptr<runtime::agent::TaskNotificationQueue> notifications;
  std::shared_ptr<runtime::agent::RunningTaskTracker> tracker;  // optional
  std::shared_ptr<TaskStatusSink> status_sink;        // optional
};
using SharedBackgroundTaskServices = std::shared_ptr<const BackgroundTaskServices>;

// "completed" -> Completed, "killed" -> Killed, anything else -> Failed.
runtime::agent::AsyncTaskStatus terminal_status_from_text(std::string_view status);
// "killed" is shown to the front end as "cancelled"; the others unchanged.
std::string event_status_text(std::string_view status);

// The eight-line <task-notification> block; every value goes through escape_xml_text.
std::string render_shell_task_status(std::string_view task_id, std::string_view tool_use_id,
                                     const std::filesystem::path& transcript_path, std::string_view status,
                                     std::string_view summary, std::string_view result);

struct ShellTaskEnd {
  std::string task_id;
  std::filesystem::path transcript_path;
  std::string conversation_id;
  std::optional<std::string> parent_run_id;
  std::string tool_use_id;
  std::string status;  // "completed", "failed" or "killed"
  std::string summary;
  std::string result;
  bool notify = true;
};

// Called once per outcome by the watching task.
void finish_shell_task(const BackgroundTaskServices& services, const ShellTaskEnd& end);

}  // namespace tarvo::runtime::tools::shell
