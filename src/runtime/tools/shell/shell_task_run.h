#pragma once
// Background shell tasks: the launch that turns a started command into a task, and the watching task
// that follows the command to its end and reports it once through finish_shell_task.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/async/task_fwd.h"
#include "platform/process.h"
#include "runtime/tools/builtin/shell_confinement.h"
#include "runtime/tools/builtin/shell_diagnostics.h"
#include "runtime/tools/builtin/shell_output.h"
#include "runtime/tools/shell/shell_task_finish.h"
#include "runtime/tools/tool_context.h"
#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::tools::shell {

inline constexpr std::string_view kNoConversationDir = "background shell tasks require a conversation directory";

// "b" + the first 8 hex digits of a fresh UUIDv4.
std::string new_shell_task_id();
std::filesystem::path shell_task_transcript_path(const std::filesystem::path& conversation_dir,
                                                 const std::string& task_id);

// Tells the tracker a task started; the destructor tells it the task ended, exactly once.
class RunningTaskRegistration {
 public:
  RunningTaskRegistration(std::shared_ptr<runtime::agent::RunningTaskTracker> tracker, std::string conversation_id,
                          std::string task_id);
  ~RunningTaskRegistration();
  RunningTaskRegistration(const RunningTaskRegistration&) = delete;
  RunningTaskRegistration& operator=(const RunningTaskRegistration&) = delete;

 private:
  std::shared_ptr<runtime::agent::RunningTaskTracker> tracker_;
  std::string conversation_id_;
  std::string task_id_;
};

// A transcript slot content that writes each piece of output as one line of the transcript.
builtin::TranscriptSlot::Append transcript_appender(std::filesystem::path transcript);

struct ShellTaskState {
  std::string command;
  std::string description;
  std::uint64_t timeout_secs = 0;
  std::string task_id;
  std::filesystem::path transcript;
  std::string conversation_id;
  std::string parent_run_id;
  std::string tool_use_id;
  builtin::ShellCallIds ids;
  SharedBackgroundTaskServices services;
  cancellation::CancellationHandle cancellation;
  std::shared_ptr<RunningTaskRegistration> registration;
  builtin::ShellConfinement confinement;  // where the command may write, for the answer to a stopped write
};

// The started process as the PowerShell call hands it over.
struct StartedCommand {
  std::shared_ptr<platform::Child> child;
  platform::PipeReader out, err;
  builtin::ShellConfinement confinement;
};

// Registers the task, writes the opening line, starts the watching task on `executor` and answers at once
// with {command, description, output_file, status, task_id, task_type}.
ToolCallResult launch_background_shell_task(async::Executor executor, std::string command, std::string description,
                                            std::uint64_t timeout_secs, const ToolExecutionContext& context,
                                            SharedBackgroundTaskServices services, StartedCommand started);

// A running foreground command as the PowerShell call hands it over after kAutoBackgroundAfter.
struct HandOver {
  std::string command;
  std::string description;
  std::uint64_t remaining_timeout_secs = 1;
  builtin::ShellCallIds ids;
  cancellation::CancellationHandle call_cancellation;  // the task's handle is its child
  std::filesystem::path conversation_dir;
  SharedBackgroundTaskServices services;
  builtin::ShellConfinement confinement;
};

struct MovedCommand {
  std::string content;
  nlohmann::json data;
};

// Turns the running command into a task in place: the output so far goes to the transcript first, then
// the running reader continues it through the slot, so every byte is written once.
MovedCommand hand_over_to_background(HandOver hand_over, async::Executor executor,
                                     std::shared_ptr<platform::Child> child, builtin::OutputReader reader,
                                     builtin::SharedReaderSnapshot snapshot, builtin::SharedTranscriptSlot slot);

// The watching task: waits for exit, timeout or cancellation, drains the reader, finishes the task.
async::Task<void> watch_background_command(ShellTaskState state, std::shared_ptr<platform::Child> child,
                                           builtin::OutputReader reader, builtin::SharedReaderSnapshot snapshot);

}  // namespace tarvo::runtime::tools::shell
